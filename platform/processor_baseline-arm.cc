// What the 32-bit ARM programs need of their processor, as the compiler was
// told: the architecture version (ARMv5TE for armel, ARMv7-A for armhf),
// which the system gives as AT_PLATFORM ("v5l", "v7l", ...); the DSP
// instructions of ARMv5TE; and for the hard-float program VFPv3 (Debian's
// armhf is compiled for VFPv3-D16). Each from AT_HWCAP and AT_PLATFORM; a
// system that gives no platform is taken at its word for the rest.
#include <sys/auxv.h>

#include <cstdint>

#include "platform/processor_baseline.h"

namespace platform {
namespace {

constexpr unsigned long HasEdsp = 1UL << 7;    // HWCAP_EDSP
constexpr unsigned long HasVfpv3 = 1UL << 13;  // HWCAP_VFPv3

// The architecture version AT_PLATFORM names, or 0 where it names none.
int PlatformVersion() {
  const auto* platform = reinterpret_cast<const char*>(getauxval(AT_PLATFORM));
  if (platform == nullptr || platform[0] != 'v') return 0;
  int version = 0;
  for (const char* digit = platform + 1; *digit >= '0' && *digit <= '9'; ++digit) {
    version = version * 10 + (*digit - '0');
  }
  return version;
}

}  // namespace

const char* MissingProcessorFeature() {
  const int version = PlatformVersion();
  if (version != 0 && version < __ARM_ARCH) {
#if __ARM_ARCH >= 7
    return "ARMv7-A";
#else
    return "ARMv5TE";
#endif
  }
  // Read only by the checks this machine's options compile in.
  // cppcheck-suppress unreadVariable
  const unsigned long features = getauxval(AT_HWCAP);
#ifdef __ARM_FEATURE_DSP
  if ((features & HasEdsp) == 0) return "the DSP instructions of ARMv5TE";
#endif
#ifdef __ARM_PCS_VFP
  if ((features & HasVfpv3) == 0) return "VFPv3 floating point";
#endif
  return nullptr;
}

}  // namespace platform
