# The 32-bit ARM Linux program with hardware floating point (Debian armhf) on
# the musl C library, with g++-arm-linux-gnueabihf and musl-dev:armhf.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(MUSL_GNU_TRIPLE arm-linux-gnueabihf)
set(MUSL_TRIPLE arm-linux-musleabihf)
set(MUSL_DEBIAN_ARCH armhf)
set(MUSL_CPU "an ARMv7-A processor with VFPv3-D16 floating point (Thumb-2)")
set(MUSL_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-musl.cmake)
