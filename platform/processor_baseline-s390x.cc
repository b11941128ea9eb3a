// What the IBM Z program needs of its processor: the z196 (architecture
// level 9) it was compiled for, whose instructions come with facility 45
// (distinct operands, high word, interlocked access, load/store on
// condition, population count). The processor lists its facilities with
// STFLE, which AT_HWCAP says it has.
#include <sys/auxv.h>

#include <cstdint>

#include "platform/processor_baseline.h"

namespace platform {
namespace {

constexpr unsigned long HasFacilityList = 1UL << 2;  // HWCAP_S390_STFLE
constexpr int Z196Facility = 45;

// The first 64 facility bits, facility 0 the most significant; 0 where the
// processor cannot list them.
std::uint64_t Facilities() {
  if ((getauxval(AT_HWCAP) & HasFacilityList) == 0) return 0;
  // cppcheck-suppress constVariable ; the instruction writes it
  std::uint64_t list[1] = {0};
  register unsigned long last asm("0") = 0;  // the list's doublewords less one
  asm volatile(".insn s,0xb2b00000,%0" : "=Q"(list), "+d"(last) : : "cc", "memory");
  return list[0];
}

}  // namespace

const char* MissingProcessorFeature() {
#if __ARCH__ >= 9
  if (((Facilities() >> (63 - Z196Facility)) & 1) == 0) return "the z196 facilities (facility 45)";
#endif
  return nullptr;
}

}  // namespace platform
