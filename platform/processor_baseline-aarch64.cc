// What the arm64 program needs of its processor beyond ARMv8-A itself: the
// floating-point and Advanced SIMD units, which the compiler uses for every
// double, from AT_HWCAP.
#include "platform/processor_baseline.h"

namespace platform {

const char* MissingAarch64Feature(const AuxiliaryReport& report) {
  constexpr unsigned long HasFp = 1UL << 0;     // HWCAP_FP
  constexpr unsigned long HasAsimd = 1UL << 1;  // HWCAP_ASIMD
  if (!report.has_hwcap) return nullptr;
  if ((report.hwcap & HasFp) == 0) return "floating point (FP)";
  if ((report.hwcap & HasAsimd) == 0) return "Advanced SIMD (ASIMD)";
  return nullptr;
}

#ifdef MATRIX_REPORT_PROCESSOR_CHECK
const char* MissingProcessorFeature(const AuxiliaryReport& report) {
  return MissingAarch64Feature(report);
}
#endif

}  // namespace platform
