# The aarch64 (arm64) Linux program on the musl C library, with Debian's
# g++-aarch64-linux-gnu and musl-dev:arm64; tested under qemu-user. Its
# kernels may use 64 KiB pages.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(MUSL_GNU_TRIPLE aarch64-linux-gnu)
set(MUSL_TRIPLE aarch64-linux-musl)
set(MUSL_DEBIAN_ARCH arm64)
set(MUSL_CPU "any ARMv8-A processor")
set(MUSL_QEMU qemu-aarch64-static)
set(MUSL_PAGE_SIZE 65536)
include(${CMAKE_CURRENT_LIST_DIR}/linux-musl.cmake)
