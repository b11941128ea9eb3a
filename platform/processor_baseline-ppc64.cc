// What the POWER program needs of its processor: POWER8, Power ISA 2.07, the
// level it was compiled for, from AT_HWCAP2.
#include "platform/processor_baseline.h"

namespace platform {

const char* MissingPpc64Feature(const AuxiliaryReport& report) {
  constexpr unsigned long HasIsa207 = 0x80000000UL;  // PPC_FEATURE2_ARCH_2_07
  if (report.has_hwcap2 && (report.hwcap2 & HasIsa207) == 0) return "Power ISA 2.07 (POWER8)";
  return nullptr;
}

// Checked where the program is compiled for POWER8, as Debian's compiler does.
#if defined(MATRIX_REPORT_PROCESSOR_CHECK) && defined(_ARCH_PWR8)
const char* MissingProcessorFeature(const AuxiliaryReport& report) {
  return MissingPpc64Feature(report);
}
#elif defined(MATRIX_REPORT_PROCESSOR_CHECK)
const char* MissingProcessorFeature(const AuxiliaryReport& /*report*/) { return nullptr; }
#endif

}  // namespace platform
