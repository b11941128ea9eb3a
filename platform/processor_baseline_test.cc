// Every machine's processor check over reports of the test's own, the
// reading of the initial stack, and the stop over scripted system calls.
#include "platform/processor_baseline.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/fixtures/fixture_texts.h"

namespace platform {
namespace {

// Setting has_hwcap even for a word of 0 keeps "reported, but empty" apart from AuxiliaryReport{},
// where nothing was reported: the arm64 check names FP for the first and returns nullptr for the
// second. hwcap2 stays absent, so Hwcap(0) is also the POWER row in which the vector says nothing.
AuxiliaryReport Hwcap(unsigned long hwcap, const char* platform = nullptr) {
  AuxiliaryReport report;
  report.hwcap = hwcap;
  report.has_hwcap = true;
  report.platform = platform;
  return report;
}

AuxiliaryReport Hwcap2(unsigned long hwcap2) {
  AuxiliaryReport report;
  report.hwcap2 = hwcap2;
  report.has_hwcap2 = true;
  return report;
}

// What the processor answers when a check asks it, and how often it was.
std::uint64_t ProcessorAnswer = 0;
// The asking functions only add to this count, and rows of the table ask too, so a test that reads
// it must set it to 0 first.
int Asked = 0;
std::uint64_t AskFacilities() {
  ++Asked;
  return ProcessorAnswer;
}
// The cast keeps the low 32 bits, the width of EDX: an answer of ~0ULL arrives as 0xFFFFFFFF, with
// CMOV and SSE2 both set.
std::uint32_t AskCpuid() {
  ++Asked;
  return static_cast<std::uint32_t>(ProcessorAnswer);
}

// Binds the asking function, so that a check with two parameters fits the one-parameter pointer in
// CheckCase.
const char* S390x(const AuxiliaryReport& report) {
  return MissingS390xFeature(report, &AskFacilities);
}
const char* I386(const AuxiliaryReport& report) { return MissingI386Feature(report, &AskCpuid); }

struct CheckCase {
  const char* what;
  const char* (*check)(const AuxiliaryReport&);
  AuxiliaryReport report;
  // Matters only to the S390x and I386 rows, as the other checks take no asking function. Where
  // the vector already rules a feature out, the row gives ~0ULL here, so a check that wrongly
  // asked the processor would find everything present and fail the row.
  std::uint64_t processor;  // what the processor answers when asked
  const char* missing;      // nullptr: runs
};

constexpr unsigned long Edsp = 1UL << 7;
constexpr unsigned long Vfpv3 = 1UL << 13;
constexpr unsigned long Stfle = 1UL << 2;
// STFLE counts facilities from the most significant bit, so facility 45 is bit 63 - 45 = 18
// counted from the least significant, 0x40000.
constexpr std::uint64_t Z196 = 1ULL << (63 - 45);
constexpr unsigned long Cmov = 1UL << 15;
constexpr unsigned long Sse2 = 1UL << 26;
constexpr unsigned long Isa207 = 0x80000000UL;
constexpr unsigned long Imafd = (1UL << ('I' - 'A')) | (1UL << ('M' - 'A')) | (1UL << ('A' - 'A')) |
                                (1UL << ('F' - 'A')) | (1UL << ('D' - 'A')) | (1UL << ('C' - 'A'));
// These names are compared with the checks' answers as text, so a change of wording in a check has
// to be made here too.
constexpr const char* Armv7 = "ARMv7-A";
constexpr const char* Vfp = "VFPv3 floating point";
constexpr const char* Armv5 = "ARMv5TE";
constexpr const char* Dsp = "the DSP instructions of ARMv5TE";
constexpr const char* Facility45 = "the z196 facilities (facility 45)";

// For each feature a check names, a report lacking just that one; a report
// of just the features needed; odd and missing platforms; and a vector that
// says nothing, where the processor is asked if the machine can.
const CheckCase CheckCases[] = {
    {"armhf, all", MissingArmhfFeature, Hwcap(Vfpv3, "v7l"), 0, nullptr},
    {"armhf, ARMv8", MissingArmhfFeature, Hwcap(Vfpv3, "v8l"), 0, nullptr},
    {"armhf, ARMv6", MissingArmhfFeature, Hwcap(~0UL, "v6l"), 0, Armv7},
    {"armhf, ARMv5", MissingArmhfFeature, Hwcap(~0UL, "v5l"), 0, Armv7},
    {"armhf, no VFPv3", MissingArmhfFeature, Hwcap(~Vfpv3, "v7l"), 0, Vfp},
    {"armhf, two digits", MissingArmhfFeature, Hwcap(Vfpv3, "v12l"), 0, nullptr},
    {"armhf, no platform", MissingArmhfFeature, Hwcap(Vfpv3), 0, nullptr},
    {"armhf, no platform nor VFPv3", MissingArmhfFeature, Hwcap(~Vfpv3), 0, Vfp},
    {"armhf, empty platform", MissingArmhfFeature, Hwcap(Vfpv3, ""), 0, nullptr},
    {"armhf, a v alone", MissingArmhfFeature, Hwcap(Vfpv3, "v"), 0, nullptr},
    {"armhf, no digits", MissingArmhfFeature, Hwcap(Vfpv3, "vl"), 0, nullptr},
    {"armhf, another word", MissingArmhfFeature, Hwcap(Vfpv3, "arm6"), 0, nullptr},
    {"armhf, nothing said", MissingArmhfFeature, AuxiliaryReport{}, 0, nullptr},
    {"armhf, only the platform", MissingArmhfFeature, AuxiliaryReport{0, 0, "v6l", false, false}, 0,
     Armv7},
    {"armel, all", MissingArmelFeature, Hwcap(Edsp, "v5l"), 0, nullptr},
    {"armel, ARMv7", MissingArmelFeature, Hwcap(Edsp, "v7l"), 0, nullptr},
    {"armel, ARMv4", MissingArmelFeature, Hwcap(~0UL, "v4l"), 0, Armv5},
    {"armel, no DSP", MissingArmelFeature, Hwcap(~Edsp, "v5l"), 0, Dsp},
    {"armel, two digits", MissingArmelFeature, Hwcap(Edsp, "v12l"), 0, nullptr},
    {"armel, no platform", MissingArmelFeature, Hwcap(Edsp), 0, nullptr},
    {"armel, another word", MissingArmelFeature, Hwcap(Edsp, "x4"), 0, nullptr},
    {"armel, nothing said", MissingArmelFeature, AuxiliaryReport{}, 0, nullptr},
    {"arm64, all", MissingAarch64Feature, Hwcap(0b11), 0, nullptr},
    {"arm64, no FP", MissingAarch64Feature, Hwcap(~0b01UL), 0, "floating point (FP)"},
    {"arm64, no ASIMD", MissingAarch64Feature, Hwcap(~0b10UL), 0, "Advanced SIMD (ASIMD)"},
    {"arm64, nothing said", MissingAarch64Feature, AuxiliaryReport{}, 0, nullptr},
    {"ppc64el, all", MissingPpc64Feature, Hwcap2(Isa207), 0, nullptr},
    {"ppc64el, no ISA 2.07", MissingPpc64Feature, Hwcap2(~Isa207), 0, "Power ISA 2.07 (POWER8)"},
    {"ppc64el, nothing said", MissingPpc64Feature, Hwcap(0), 0, nullptr},
    {"riscv64, all", MissingRiscv64Feature, Hwcap(Imafd), 0, nullptr},
    {"riscv64, no M", MissingRiscv64Feature, Hwcap(Imafd & ~(1UL << ('M' - 'A'))), 0,
     "the M extension (multiplication)"},
    {"riscv64, no A", MissingRiscv64Feature, Hwcap(Imafd & ~1UL), 0, "the A extension (atomics)"},
    {"riscv64, no F", MissingRiscv64Feature, Hwcap(Imafd & ~(1UL << ('F' - 'A'))), 0,
     "the F extension (single floating point)"},
    {"riscv64, no D", MissingRiscv64Feature, Hwcap(Imafd & ~(1UL << ('D' - 'A'))), 0,
     "the D extension (double floating point)"},
    {"riscv64, nothing said", MissingRiscv64Feature, AuxiliaryReport{}, 0, nullptr},
    {"s390x, all", S390x, Hwcap(Stfle), Z196, nullptr},
    {"s390x, no facility 45", S390x, Hwcap(~0UL), ~Z196, Facility45},
    {"s390x, no STFLE", S390x, Hwcap(~Stfle), ~0ULL, Facility45},
    {"s390x, nothing said", S390x, AuxiliaryReport{}, Z196, nullptr},
    {"s390x, nothing said, no facility 45", S390x, AuxiliaryReport{}, ~Z196, Facility45},
    {"i386, all", I386, Hwcap(Cmov | Sse2), 0, nullptr},
    {"i386, no CMOV", I386, Hwcap(~Cmov), ~0ULL, "the i686 instructions (CMOV)"},
    {"i386, no SSE2", I386, Hwcap(~Sse2), ~0ULL, "SSE2"},
    {"i386, nothing said", I386, AuxiliaryReport{}, Cmov | Sse2, nullptr},
    {"i386, nothing said, no SSE2", I386, AuxiliaryReport{}, ~Sse2, "SSE2"},
};

TEST(ProcessorCheck, NamesWhatEachReportLacks) {
  for (const CheckCase& test : CheckCases) {
    // Set before the check runs, since the asking functions read it while the check is under way.
    ProcessorAnswer = test.processor;
    const char* missing = test.check(test.report);
    // Compared as strings, because EXPECT_EQ on two char pointers would compare addresses. A null
    // pointer becomes "(runs)" first, as a std::string cannot be made from nullptr.
    EXPECT_EQ(std::string(missing == nullptr ? "(runs)" : missing),
              std::string(test.missing == nullptr ? "(runs)" : test.missing))
        << test.what;
  }
}

// The processor is asked only where the vector leaves it open.
TEST(ProcessorCheck, AsksTheProcessorOnlyWhereTheVectorSaysNothing) {
  Asked = 0;
  ProcessorAnswer = ~0ULL;
  // Both reports carry AT_HWCAP and lack a needed bit, so each check refuses from the vector
  // alone, although the processor's answer has every bit set.
  EXPECT_NE(I386(Hwcap(~Sse2)), nullptr);
  EXPECT_NE(S390x(Hwcap(~Stfle)), nullptr);
  EXPECT_EQ(Asked, 0);
  // With no AT_HWCAP each check has to ask, once apiece, which makes the count 2.
  EXPECT_EQ(I386(AuxiliaryReport{}), nullptr);
  EXPECT_EQ(S390x(AuxiliaryReport{}), nullptr);
  EXPECT_EQ(Asked, 2);
}

// An initial stack: two arguments, `variables` of the environment, then the
// vector.
std::vector<unsigned long> InitialStack(int variables, std::vector<unsigned long> vector) {
  // Static, because the stack holds the strings by address and is used after this function has
  // returned.
  static const char* const Words[] = {"matrix-report", "x", "HOME=/"};
  // The argument count, two argument pointers and their null: ReadInitialStack skips 1 + 2 + 1
  // words and so lands on index 4, the first variable or, with none, the null that ends the
  // environment.
  std::vector<unsigned long> stack = {2, reinterpret_cast<unsigned long>(Words[0]),
                                      reinterpret_cast<unsigned long>(Words[1]), 0};
  stack.insert(stack.end(), static_cast<std::size_t>(variables),
               reinterpret_cast<unsigned long>(Words[2]));
  stack.push_back(0);
  // The words must come in (type, value) pairs, since the reader steps by two. The AT_NULL pair
  // added after them is what stops it; without that it would read past the end of the vector.
  stack.insert(stack.end(), vector.begin(), vector.end());
  stack.insert(stack.end(), {AT_NULL, 0});
  return stack;
}

TEST(ProcessorCheck, ReadsTheVectorOnTheInitialStack) {
  static const char Platform[] = "v7l";
  const auto platform = reinterpret_cast<unsigned long>(Platform);
  // The entries that matter stand between others and with AT_HWCAP2 after AT_PLATFORM, so the
  // reader must go by type and not by position.
  const auto full = InitialStack(
      2, {AT_PAGESZ, 4096, AT_HWCAP, 0x1234, AT_PLATFORM, platform, AT_HWCAP2, 0x88, AT_RANDOM, 1});
  const AuxiliaryReport report = ReadInitialStack(full.data());
  EXPECT_TRUE(report.has_hwcap);
  EXPECT_EQ(report.hwcap, 0x1234UL);
  EXPECT_TRUE(report.has_hwcap2);
  EXPECT_EQ(report.hwcap2, 0x88UL);
  // Compares addresses, not text: the reader hands on the pointer it found in the vector and
  // copies nothing.
  EXPECT_EQ(report.platform, Platform);

  // AT_HWCAP is present with the value 0, so has_hwcap must come from finding the entry and not
  // from its value.
  const auto bare = InitialStack(1, {AT_PAGESZ, 4096, AT_HWCAP, 0});
  const AuxiliaryReport zero = ReadInitialStack(bare.data());
  EXPECT_TRUE(zero.has_hwcap);
  EXPECT_FALSE(zero.has_hwcap2);
  EXPECT_EQ(zero.platform, nullptr);

  const auto none = InitialStack(0, {AT_PAGESZ, 4096});
  EXPECT_FALSE(ReadInitialStack(none.data()).has_hwcap);
}

// The stop's system calls, scripted: how the mask and the poll are
// answered, and what was written and with what status the process ended.
struct Script {
  // Written clears the old mask's first word, as a call really made would overwrite it. Faked
  // answers 0 but leaves that word all ones, so the SIGKILL bit is still set and BlockSigpipe
  // takes the signal as not blocked. Refused and Missing answer with the errors EPERM and ENOSYS.
  enum class Mask { Written, Faked, Refused, Missing } mask;
  long poll_answer;  // ppoll's answer
  short revents;     // what it writes back where it answers 1
};
Script Current{};
std::string Written;
std::vector<long> Calls;
// Set to -1 before each case, a value the stop does not use, so that a missing exit call shows.
int Status = -1;

long ScriptedCall(long number, long a, long /*b*/, long c, long /*d*/, long /*e*/) {
  Calls.push_back(number);
  if (number == SYS_rt_sigprocmask) {
    if (Current.mask == Script::Mask::Refused) return -EPERM;
    if (Current.mask == Script::Mask::Missing) return -ENOSYS;
    if (Current.mask == Script::Mask::Written) *reinterpret_cast<unsigned long*>(c) = 0;
    return 0;
  }
  if (number == SYS_ppoll) {
    if (Current.poll_answer > 0) reinterpret_cast<pollfd*>(a)->revents = Current.revents;
    return Current.poll_answer;
  }
  if (number == SYS_write) {
    EXPECT_EQ(a, 2);
    // Say makes no call for an empty text, so an advice of "" must not appear here as a write of
    // length 0.
    EXPECT_GT(c, 0) << "a write of no bytes";
    return c;
  }
  // Records the status and returns, so StopBelowBaseline comes back to the test instead of ending
  // the process.
  if (number == SYS_exit_group) Status = static_cast<int>(a);
  return 0;
}

// What the scripted writes wrote: each write call's text is read from the
// calls themselves.
long RecordingCall(long number, long a, long b, long c, long d, long e) {
  if (number == SYS_write)
    Written.append(reinterpret_cast<const char*>(b), static_cast<std::size_t>(c));
  return ScriptedCall(number, a, b, c, d, e);
}

TEST(ProcessorCheck, StopsWithTheLineOnlyWhereNoSignalCanEndIt) {
  using Mask = Script::Mask;
  struct StopCase {
    const char* what;
    Script script;
    bool line;
  };
  // In the first case poll would be refused, yet the line is written: once SIGPIPE is blocked,
  // poll is not asked. In the others the mask fails and poll alone decides. POLLOUT | POLLERR is
  // not enough, because the masked events must equal POLLOUT exactly.
  const StopCase cases[] = {
      {"the mask written", {Mask::Written, -EPERM, 0}, true},
      {"the mask faked, poll says it takes the line", {Mask::Faked, 1, POLLOUT}, true},
      {"the mask refused, a pipe without reader", {Mask::Refused, 1, POLLOUT | POLLERR}, false},
      {"the mask missing, a hung-up socket", {Mask::Missing, 1, POLLOUT | POLLHUP}, false},
      {"the mask faked, poll refused", {Mask::Faked, -EPERM, 0}, false},
      {"the mask refused, poll missing", {Mask::Refused, -ENOSYS, 0}, false},
      {"the mask refused, poll faked", {Mask::Refused, 0, 0}, false},
      {"the mask refused, poll faked with an answer", {Mask::Refused, 1, 0}, false},
  };
  for (const StopCase& test : cases) {
    for (const char* advice : {"", "; or else"}) {
      Current = test.script;
      Written.clear();
      Calls.clear();
      Status = -1;
      StopBelowBaseline("SSE2", advice, &RecordingCall);
      // The line arrives in several writes, joined by RecordingCall: five with an advice, four
      // without.
      EXPECT_EQ(Written, test.line ? fixture::ProcessorLine("SSE2", advice) : std::string())
          << test.what;
      EXPECT_EQ(Status, ProcessorTooOld) << test.what;
      // An ASSERT, as back() on an empty vector is undefined.
      ASSERT_FALSE(Calls.empty());
      EXPECT_EQ(Calls.back(), SYS_exit_group) << test.what;
    }
  }
}

// The mask asked for blocks SIGPIPE, in the kernel's own set.
TEST(ProcessorCheck, BlocksSigpipeInTheKernelsSet) {
  // Static, because only a lambda without captures converts to the plain function pointer
  // SystemCall; it can still use static locals.
  static unsigned long asked = 0;
  static long size = 0;
  const SystemCall call = [](long number, long a, long b, long c, long d, long /*e*/) -> long {
    if (number == SYS_rt_sigprocmask) {
      EXPECT_EQ(a, SIG_BLOCK);
      // Read during the call, since the set is a local of BlockSigpipe and gone once that returns.
      asked = *reinterpret_cast<const unsigned long*>(b);
      *reinterpret_cast<unsigned long*>(c) = 0;
      size = d;
    }
    return 0;
  };
  StopBelowBaseline("SSE2", "", call);
  // Signal n is bit n - 1 in the kernel's set: SIGPIPE, 13, gives 1 << 12 = 0x1000. The size is in
  // bytes, 8 for 64 signals.
  EXPECT_EQ(asked, 1UL << (SIGPIPE - 1));
  EXPECT_EQ(size, 8);
}

}  // namespace
}  // namespace platform
