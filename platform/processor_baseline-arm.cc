// What the 32-bit ARM programs need of their processor, as the compiler was
// told: the architecture version (ARMv5TE for armel, ARMv7-A for armhf),
// which the system gives as AT_PLATFORM ("v5l", "v7l", ...); the DSP
// instructions of ARMv5TE; and for the hard-float program VFPv3 (Debian's
// armhf is compiled for VFPv3-D16). Each from AT_HWCAP and AT_PLATFORM; a
// system that gives no platform, or one that names no version, is taken at
// its word for the rest, and one that gives no AT_HWCAP for the features.
#include "platform/processor_baseline.h"

namespace platform {
namespace {

constexpr unsigned long HasEdsp = 1UL << 7;    // HWCAP_EDSP
constexpr unsigned long HasVfpv3 = 1UL << 13;  // HWCAP_VFPv3

// The architecture version AT_PLATFORM names ("v" and its digits), or 0
// where it names none.
int PlatformVersion(const char* platform) {
  if (platform == nullptr || platform[0] != 'v') return 0;
  int version = 0;
  for (const char* digit = platform + 1; *digit >= '0' && *digit <= '9'; ++digit) {
    version = version * 10 + (*digit - '0');
  }
  return version;
}

// Whether the platform names a version below `least`.
bool PlatformBelow(const char* platform, int least) {
  const int version = PlatformVersion(platform);
  return version != 0 && version < least;
}

}  // namespace

const char* MissingArmelFeature(const AuxiliaryReport& report) {
  if (PlatformBelow(report.platform, 5)) return "ARMv5TE";
  if (report.has_hwcap && (report.hwcap & HasEdsp) == 0) return "the DSP instructions of ARMv5TE";
  return nullptr;
}

const char* MissingArmhfFeature(const AuxiliaryReport& report) {
  if (PlatformBelow(report.platform, 7)) return "ARMv7-A";
  if (report.has_hwcap && (report.hwcap & HasVfpv3) == 0) return "VFPv3 floating point";
  return nullptr;
}

#ifdef MATRIX_REPORT_PROCESSOR_CHECK
const char* MissingProcessorFeature(const AuxiliaryReport& report) {
#ifdef __ARM_PCS_VFP
  return MissingArmhfFeature(report);
#else
  return MissingArmelFeature(report);
#endif
}
#endif

}  // namespace platform
