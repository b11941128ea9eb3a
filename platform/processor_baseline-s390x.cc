// What the IBM Z program needs of its processor: the z196 (architecture
// level 9) it was compiled for, whose instructions come with facility 45
// (distinct operands, high word, interlocked access, load/store on
// condition, population count). The processor lists its facilities with
// STFLE, which AT_HWCAP says it has; where the vector says nothing, the
// processor is asked anyway (one without STFLE stops there, as it would
// in the program).
#include "platform/processor_baseline.h"

namespace platform {

const char* MissingS390xFeature(const AuxiliaryReport& report, std::uint64_t (*ask)()) {
  constexpr unsigned long HasFacilityList = 1UL << 2;  // HWCAP_S390_STFLE
  constexpr int Z196Facility = 45;
  const bool listed = !report.has_hwcap || (report.hwcap & HasFacilityList) != 0;
  const std::uint64_t facilities = listed ? ask() : 0;
  if (((facilities >> (63 - Z196Facility)) & 1) == 0) return "the z196 facilities (facility 45)";
  return nullptr;
}

// Checked where the program is compiled for the z196 or later, as Debian's
// compiler does.
#if defined(MATRIX_REPORT_PROCESSOR_CHECK) && __ARCH__ >= 9
namespace {

// The first 64 facility bits, as STFLE stores them.
std::uint64_t ListFacilities() {
  // cppcheck-suppress constVariable ; the instruction writes it
  std::uint64_t list[1] = {0};
  register unsigned long last asm("0") = 0;  // the list's doublewords less one
  asm volatile(".insn s,0xb2b00000,%0" : "=Q"(list), "+d"(last) : : "cc", "memory");
  return list[0];
}

}  // namespace

const char* MissingProcessorFeature(const AuxiliaryReport& report) {
  return MissingS390xFeature(report, &ListFacilities);
}
#elif defined(MATRIX_REPORT_PROCESSOR_CHECK)
const char* MissingProcessorFeature(const AuxiliaryReport& /*report*/) { return nullptr; }
#endif

}  // namespace platform
