# The 32-bit x86 Linux program (Debian i386) on the musl C library, with
# g++-i686-linux-gnu and musl-dev:i386. Double arithmetic in SSE2 registers
# rounds to double at every step, as on every other machine; x87 registers
# would carry extra precision. So the program needs SSE2, above Debian's i686.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(MUSL_GNU_TRIPLE i686-linux-gnu)
set(MUSL_TRIPLE i386-linux-musl)
set(MUSL_DEBIAN_ARCH i386)
set(MUSL_OPTIMIZE_FOR_SIZE ON)
set(MUSL_CPU "an x86 processor with SSE2 (Pentium 4, Athlon 64 or later)")
set(MUSL_QEMU qemu-i386-static)
set(MUSL_MACHINE_FLAGS "-msse2 -mfpmath=sse")
include(${CMAKE_CURRENT_LIST_DIR}/linux-musl.cmake)
