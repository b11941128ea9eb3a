# The 32-bit ARM Linux program with software floating point (Debian armel) on
# the musl C library, with g++-arm-linux-gnueabi and musl-dev:armel.
set(CMAKE_SYSTEM_PROCESSOR armv5tel)
set(MUSL_GNU_TRIPLE arm-linux-gnueabi)
set(MUSL_TRIPLE arm-linux-musleabi)
set(MUSL_DEBIAN_ARCH armel)
set(MUSL_OPTIMIZE_FOR_SIZE ON)
set(MUSL_CPU "an ARMv5TE processor or later (no floating-point unit needed)")
set(MUSL_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-musl.cmake)
