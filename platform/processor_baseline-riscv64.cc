// What the RISC-V program needs of its processor: the extensions of RV64GC it
// was compiled for, each a bit of AT_HWCAP, the extension's letter counted
// from A. The base (I) and the compressed instructions (C) are not asked: a
// processor without them stops at the program's first instruction, in the
// C library's start-up, compressed as all the program is.
#include <sys/auxv.h>

#include "platform/processor_baseline.h"

namespace platform {

const char* MissingProcessorFeature() {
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
  const unsigned long features = getauxval(AT_HWCAP);
  for (const Extension& extension : Needed) {
    if ((features & (1UL << (extension.letter - 'A'))) == 0) return extension.name;
  }
  return nullptr;
}

}  // namespace platform
