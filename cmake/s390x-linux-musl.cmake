# The IBM Z Linux program (Debian s390x, big-endian) on the musl C library,
# with g++-s390x-linux-gnu and musl-dev:s390x.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(MUSL_GNU_TRIPLE s390x-linux-gnu)
set(MUSL_TRIPLE s390x-linux-musl)
set(MUSL_DEBIAN_ARCH s390x)
set(MUSL_OPTIMIZE_FOR_SIZE ON)
set(MUSL_CPU "a z196 processor or later")
set(MUSL_QEMU qemu-s390x-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-musl.cmake)
