# The 64-bit RISC-V Linux program (Debian riscv64) on the musl C library, with
# g++-riscv64-linux-gnu. Debian has no musl-dev for riscv64: tools/build-musl
# builds it from Debian's musl source package into MUSL_ROOT (by default
# build/musl/riscv64 of this source tree).
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(MUSL_GNU_TRIPLE riscv64-linux-gnu)
set(MUSL_TRIPLE riscv64-linux-musl)
set(MUSL_DEBIAN_ARCH riscv64)
set(MUSL_CPU "an RV64GC processor (RV64IMAFDC)")
set(MUSL_QEMU qemu-riscv64-static)
if(NOT MUSL_ROOT)
  get_filename_component(MUSL_ROOT ${CMAKE_CURRENT_LIST_DIR}/../build/musl/riscv64 ABSOLUTE)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/linux-musl.cmake)
