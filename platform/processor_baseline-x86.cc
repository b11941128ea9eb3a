// What the 32-bit x86 program needs of its processor: SSE2, in which it does
// its double arithmetic (compiled -msse2 -mfpmath=sse), beyond the i686
// everything else is compiled for. The system's AT_HWCAP there is the
// processor's own CPUID leaf 1 EDX, as the kernel saw it; reading it costs no
// CPUID, which a virtual machine answers slowly. Nothing of SSE runs before
// the check: the C library's start-up is compiled without it, and the check
// is a test of one bit.
#include <sys/auxv.h>

#include <cstdint>

#include "platform/processor_baseline.h"

namespace platform {

const char* MissingProcessorFeature() {
  constexpr std::uint32_t Sse2 = 1U << 26;  // CPUID.1:EDX
#ifdef __SSE2__
  if ((getauxval(AT_HWCAP) & Sse2) == 0) return "SSE2";
#endif
  return nullptr;
}

}  // namespace platform
