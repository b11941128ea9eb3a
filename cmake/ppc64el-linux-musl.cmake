# The 64-bit little-endian POWER Linux program (Debian ppc64el) on the musl C
# library, with g++-powerpc64le-linux-gnu and musl-dev:ppc64el. Its kernels
# may use 64 KiB pages.
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(MUSL_GNU_TRIPLE powerpc64le-linux-gnu)
set(MUSL_TRIPLE powerpc64le-linux-musl)
set(MUSL_DEBIAN_ARCH ppc64el)
set(MUSL_CPU "a POWER8 processor or later")
set(MUSL_QEMU qemu-ppc64le-static)
set(MUSL_PAGE_SIZE 65536)
include(${CMAKE_CURRENT_LIST_DIR}/linux-musl.cmake)
