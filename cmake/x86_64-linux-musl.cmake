# The x86-64 Linux program on the musl C library, with Debian's g++ and
# musl-dev: a static position-independent executable that carries musl, not
# glibc. Runs on the build machine, so its tests run natively.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MUSL_GNU_TRIPLE x86_64-linux-gnu)
set(MUSL_TRIPLE x86_64-linux-musl)
set(MUSL_DEBIAN_ARCH amd64)
set(MUSL_CPU "any x86-64 processor")
set(LIBGCC_PACKAGE libgcc-12-dev)
include(${CMAKE_CURRENT_LIST_DIR}/linux-musl.cmake)
