# What a package installs: natively the FHS layout, on Windows the flat folder
# of the ZIP. tools/release turns an install tree into the shipped archives.
if(WIN32)
  install(TARGETS matrix-report RUNTIME DESTINATION .)
else()
  install(TARGETS matrix-report RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
