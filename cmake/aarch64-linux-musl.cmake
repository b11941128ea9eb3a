# The aarch64 Linux program on the musl C library, with Debian's
# g++-aarch64-linux-gnu and musl-dev:arm64: a static position-independent
# executable. Its tests run it under qemu-user (qemu-user-static).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(MUSL_TRIPLE aarch64-linux-musl)
# The Debian packages whose code the program carries, for its notices.
set(MUSL_DEBIAN_ARCH arm64)
set(LIBGCC_PACKAGE libgcc-12-dev-arm64-cross)
include(${CMAKE_CURRENT_LIST_DIR}/linux-musl.cmake)

find_program(QEMU_AARCH64 qemu-aarch64-static)
if(QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_AARCH64})
endif()
