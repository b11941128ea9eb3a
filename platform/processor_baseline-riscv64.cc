// What the RISC-V program needs of its processor: the extensions of RV64GC it
// was compiled for, each a bit of AT_HWCAP, the extension's letter counted
// from A. The base (I) and the compressed instructions (C) are not asked: a
// processor without them stops at the program's first instruction, in the
// C library's start-up, compressed as all the program is.
#include "platform/processor_baseline.h"

namespace platform {

const char* MissingRiscv64Feature(const AuxiliaryReport& report) {
  struct Extension {
    char letter;
    const char* name;
  };
  static constexpr Extension Needed[] = {
      {'M', "the M extension (multiplication)"},
      {'A', "the A extension (atomics)"},
      {'F', "the F extension (single floating point)"},
      {'D', "the D extension (double floating point)"},
  };
  if (!report.has_hwcap) return nullptr;
  for (const Extension& extension : Needed) {
    if ((report.hwcap & (1UL << (extension.letter - 'A'))) == 0) return extension.name;
  }
  return nullptr;
}

#ifdef MATRIX_REPORT_PROCESSOR_CHECK
const char* MissingProcessorFeature(const AuxiliaryReport& report) {
  return MissingRiscv64Feature(report);
}
#endif

}  // namespace platform
