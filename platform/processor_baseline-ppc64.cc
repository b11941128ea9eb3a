// What the POWER program needs of its processor: POWER8, Power ISA 2.07, the
// level it was compiled for, from AT_HWCAP2.
#include <sys/auxv.h>

#include "platform/processor_baseline.h"

namespace platform {

const char* MissingProcessorFeature() {
  constexpr unsigned long HasIsa207 = 0x80000000UL;  // PPC_FEATURE2_ARCH_2_07
#ifdef _ARCH_PWR8
  if ((getauxval(AT_HWCAP2) & HasIsa207) == 0) return "Power ISA 2.07 (POWER8)";
#endif
  return nullptr;
}

}  // namespace platform
