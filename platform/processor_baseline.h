// The check, at start, that the processor has what the program was compiled
// for. A processor below that would end the program with SIGILL somewhere in
// its run, after part of its output; the check ends it before any output,
// with one line on standard error that names what is missing, and the exit
// status ProcessorTooOld. It reads what the system reports of the processor
// in the auxiliary vector (or, where the vector says nothing, what the
// processor itself reports), without a system call, in a few dozen
// instructions.
//
// Each machine's check is a function of what was reported, in
// processor_baseline-<check>.cc, which machines.txt names for the machine;
// the program's build defines MATRIX_REPORT_PROCESSOR_CHECK, and the file then
// defines MissingProcessorFeature for that machine, which either a
// constructor runs after the C library's start-up
// (processor_baseline-after-start.cc) or the program's entry point before it
// (processor_baseline-before-start.cc). The unit test calls every machine's
// function with reports of its own.
#ifndef MATRIX_REPORT_PLATFORM_PROCESSOR_BASELINE_H_
#define MATRIX_REPORT_PLATFORM_PROCESSOR_BASELINE_H_

#include <cstdint>

namespace platform {

// The exit status of a run on a processor below the program's baseline: the
// Windows code for a program made for another machine
// (ERROR_EXE_MACHINE_TYPE_MISMATCH).
inline constexpr int ProcessorTooOld = 216;

// What the auxiliary vector says of the processor: each entry, 0 (nullptr)
// where the vector lacks it, and whether it has the two feature words at all.
struct AuxiliaryReport {
  unsigned long hwcap = 0;         // AT_HWCAP
  unsigned long hwcap2 = 0;        // AT_HWCAP2
  const char* platform = nullptr;  // AT_PLATFORM
  bool has_hwcap = false;
  bool has_hwcap2 = false;
};

// The report of the vector on the process's initial stack, as the kernel
// lays it out at the entry point: the argument count, the arguments, a null,
// the environment, a null, then the vector's (type, value) pairs up to
// AT_NULL.
AuxiliaryReport ReadInitialStack(const unsigned long* stack);

// A system call, its number and five arguments (those it does not take are
// ignored): the answer, a negative error number where it failed.
using SystemCall = long (*)(long number, long a, long b, long c, long d, long e);

// Ends the process with ProcessorTooOld, after the line that names what is
// `missing` (then `advice`, "" or what else runs there) on standard error,
// where that line cannot end the process by SIGPIPE: with that signal blocked
// where the mask is written, else where poll says standard error takes it;
// otherwise with no line. Every call goes through `call`; returns only where
// the exit does not end the process (a test's script).
void StopBelowBaseline(const char* missing, const char* advice, SystemCall call);

// The checks, by machine: nullptr where the report shows everything the
// machine's program was compiled for; otherwise the name of the first thing
// missing, as the line shows it. Where the vector lacks the feature words,
// the processor is asked where it can tell (`ask`), and otherwise nothing
// is refused.
const char* MissingArmelFeature(const AuxiliaryReport& report);
const char* MissingArmhfFeature(const AuxiliaryReport& report);
const char* MissingAarch64Feature(const AuxiliaryReport& report);
const char* MissingPpc64Feature(const AuxiliaryReport& report);
const char* MissingRiscv64Feature(const AuxiliaryReport& report);
// `ask`: the processor's facility list (STFLE's first doubleword, facility 0
// the most significant bit), asked only where AT_HWCAP does not rule STFLE out.
const char* MissingS390xFeature(const AuxiliaryReport& report, std::uint64_t (*ask)());
// `ask`: the processor's CPUID leaf 1 EDX, asked only where AT_HWCAP is absent.
const char* MissingI386Feature(const AuxiliaryReport& report, std::uint32_t (*ask)());

// This machine's check, in its program's build.
const char* MissingProcessorFeature(const AuxiliaryReport& report);

}  // namespace platform

#endif  // MATRIX_REPORT_PLATFORM_PROCESSOR_BASELINE_H_
