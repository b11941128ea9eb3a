# The 64-bit little-endian MIPS Linux program (Debian mips64el, the n64 ABI)
# on the musl C library, with g++-mips64el-linux-gnuabi64 and
# musl-dev:mips64el. Its kernels may use 64 KiB pages.
set(CMAKE_SYSTEM_PROCESSOR mips64)
set(MUSL_GNU_TRIPLE mips64el-linux-gnuabi64)
set(MUSL_TRIPLE mips64el-linux-musl)
set(MUSL_DEBIAN_ARCH mips64el)
set(MUSL_CPU "a MIPS64 Release 2 processor or later")
set(MUSL_QEMU qemu-mips64el-static)
set(MUSL_PAGE_SIZE 65536)
include(${CMAKE_CURRENT_LIST_DIR}/linux-musl.cmake)
