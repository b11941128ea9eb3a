// What the 32-bit x86 program needs of its processor: the i686 instructions
// (CMOV) that all of it, the C library's start-up first, is compiled for, and
// SSE2, in which it does its double arithmetic (compiled -msse2
// -mfpmath=sse). The system's AT_HWCAP there is the processor's own CPUID
// leaf 1 EDX, as the kernel saw it; reading it costs no CPUID, which a
// virtual machine answers slowly. Where the vector says nothing, the
// processor is asked with CPUID (one without CPUID is below the i686).
#include "platform/processor_baseline.h"

namespace platform {

const char* MissingI386Feature(const AuxiliaryReport& report, std::uint32_t (*ask)()) {
  constexpr std::uint32_t Cmov = 1U << 15;  // CPUID.1:EDX
  constexpr std::uint32_t Sse2 = 1U << 26;  // CPUID.1:EDX
  const std::uint32_t features =
      report.has_hwcap ? static_cast<std::uint32_t>(report.hwcap) : ask();
  if ((features & Cmov) == 0) return "the i686 instructions (CMOV)";
  if ((features & Sse2) == 0) return "SSE2";
  return nullptr;
}

}  // namespace platform

#ifdef MATRIX_REPORT_PROCESSOR_CHECK
#include <cpuid.h>

namespace platform {
namespace {

// CPUID leaf 1 EDX; 0 where the processor has no CPUID.
std::uint32_t AskCpuid() {
  unsigned int eax = 0;
  unsigned int ebx = 0;
  unsigned int ecx = 0;
  unsigned int edx = 0;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 ? edx : 0;
}

}  // namespace

const char* MissingProcessorFeature(const AuxiliaryReport& report) {
  return MissingI386Feature(report, &AskCpuid);
}

}  // namespace platform
#endif
