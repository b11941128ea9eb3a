// The program's entry point on the machines whose C library's start-up
// already needs more of the processor than the least one the check can tell
// (Thumb-2 on armhf, CMOV on i386): the check runs first, on the initial
// stack, with system calls of its own, in instructions every processor of
// the family runs (the build compiles it so); then the C library's own entry
// point, _start, on the stack as the kernel left it.
#include "platform/processor_baseline.h"

namespace platform {
namespace {

#if defined(__arm__)
// What else runs where the program does not: for the hard-float program, the
// armel one, for ARMv5TE.
#ifdef __ARM_PCS_VFP
constexpr char Advice[] = "; the armel program runs on it";
#else
constexpr char Advice[] = "";
#endif

long CallSystem(long number, long a, long b, long c, long d, long e) {
  register long call asm("r7") = number;
  register long r0 asm("r0") = a;
  register long r1 asm("r1") = b;
  register long r2 asm("r2") = c;
  register long r3 asm("r3") = d;
  register long r4 asm("r4") = e;
  asm volatile("svc #0" : "+r"(r0) : "r"(call), "r"(r1), "r"(r2), "r"(r3), "r"(r4) : "memory");
  return r0;
}

// The stack as the kernel left it kept in r4, and r0 (where a dynamic
// loader passes its finalizer) in r5, which the check keeps too; the check on
// a stack aligned as the procedure call standard wants; then the C library's
// entry point, in ARM or Thumb code as it was compiled (BL becomes BLX for
// Thumb; _start clears the link register).
asm(R"(
  .text
  .arm
  .globl MatrixReportStart
  .type MatrixReportStart, %function
MatrixReportStart:
  mov r4, sp
  mov r5, r0
  bic r0, r4, #7
  mov sp, r0
  mov r0, r4
  bl MatrixReportCheckBeforeStart
  mov sp, r4
  mov r0, r5
  bl _start
  .size MatrixReportStart, . - MatrixReportStart
)");
#elif defined(__i386__)
constexpr char Advice[] = "";

long CallSystem(long number, long a, long b, long c, long d, long e) {
  long answer = number;
  asm volatile("int $0x80" : "+a"(answer) : "b"(a), "c"(b), "d"(c), "S"(d), "D"(e) : "memory");
  return answer;
}

// The stack as the kernel left it kept in %ebp, and %edx (where a dynamic
// loader passes its finalizer) in %esi, which the check keeps too; the check
// on a stack aligned to 16 bytes, as the ABI wants at a call; then the C
// library's entry point, which clears %ebp.
asm(R"(
  .text
  .globl MatrixReportStart
  .type MatrixReportStart, @function
MatrixReportStart:
  mov %esp, %ebp
  mov %edx, %esi
  and $-16, %esp
  sub $12, %esp
  push %ebp
  call MatrixReportCheckBeforeStart
  mov %ebp, %esp
  mov %esi, %edx
  jmp _start
  .size MatrixReportStart, . - MatrixReportStart
)");
#else
#error "no entry point before the C library's start-up for this machine"
#endif

}  // namespace
}  // namespace platform

// Called by the entry point with the initial stack; returns where the
// processor has what the program needs.
extern "C" void MatrixReportCheckBeforeStart(const unsigned long* stack) {
  using namespace platform;
  const char* missing = MissingProcessorFeature(ReadInitialStack(stack));
  if (missing != nullptr) StopBelowBaseline(missing, Advice, &CallSystem);
}
