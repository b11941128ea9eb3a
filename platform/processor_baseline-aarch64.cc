// What the arm64 program needs of its processor beyond ARMv8-A itself: the
// floating-point and Advanced SIMD units, which the compiler uses for every
// double, from AT_HWCAP.
#include <sys/auxv.h>

#include "platform/processor_baseline.h"

namespace platform {

const char* MissingProcessorFeature() {
  constexpr unsigned long HasFp = 1UL << 0;     // HWCAP_FP
  constexpr unsigned long HasAsimd = 1UL << 1;  // HWCAP_ASIMD
  const unsigned long features = getauxval(AT_HWCAP);
  if ((features & HasFp) == 0) return "floating point (FP)";
  if ((features & HasAsimd) == 0) return "Advanced SIMD (ASIMD)";
  return nullptr;
}

}  // namespace platform
