// The check, at start, that the processor has what the program was compiled
// for. A processor below that would end the program with SIGILL somewhere in
// its run, after part of its output; the check ends it before any output,
// with one line on standard error that names what is missing, and the exit
// status ProcessorTooOld. It reads what the system reports of the processor
// in the auxiliary vector (or what the processor itself reports), without a
// system call, in a few dozen instructions.
//
// The build links it on the machines where the compiled-for processor can be
// told so, with the one processor_baseline-<machine>.cc that says what that
// machine's program needs. x86-64 needs nothing beyond every x86-64
// processor; a MIPS processor reports no ISA revision, so the mips64el
// program goes without the check.
#ifndef MATRIX_REPORT_PLATFORM_PROCESSOR_BASELINE_H_
#define MATRIX_REPORT_PLATFORM_PROCESSOR_BASELINE_H_

namespace platform {

// The exit status of a run on a processor below the program's baseline: the
// Windows code for a program made for another machine
// (ERROR_EXE_MACHINE_TYPE_MISMATCH).
inline constexpr int ProcessorTooOld = 216;

// nullptr where the processor has everything the program was compiled for;
// otherwise the name of the first thing it lacks, as the line shows it.
const char* MissingProcessorFeature();

}  // namespace platform

#endif  // MATRIX_REPORT_PLATFORM_PROCESSOR_BASELINE_H_
