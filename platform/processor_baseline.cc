// What every machine's processor check shares: reading the auxiliary vector
// from the initial stack, and the stop with its line. Both may run before
// the C library's start-up, so they call nothing of it, and copy nothing (a
// copy loop may be compiled into instructions the processor lacks).
#include "platform/processor_baseline.h"

#include <elf.h>
#include <poll.h>
#include <sys/syscall.h>

#include <csignal>
#include <cstddef>

namespace platform {
namespace {

// The kernel's signal set: 64 signals on every machine with a check (MIPS,
// which has none, has 128).
constexpr std::size_t KernelSignalSetSize = 8;
using KernelSignalSet = unsigned long[KernelSignalSetSize / sizeof(unsigned long)];

// The kernel's bit of a signal below 32 in its set.
constexpr unsigned long SignalBit(int signal) { return 1UL << (signal - 1); }

// Whether SIGPIPE is now blocked. The mask the call replaced, which it writes
// back, can never hold SIGKILL: one that still does was never written, the
// call answered without being made.
bool BlockSigpipe(SystemCall call) {
  KernelSignalSet adding = {SignalBit(SIGPIPE)};
  KernelSignalSet replaced;
  for (unsigned long& word : replaced) word = ~0UL;
  const long answer = call(SYS_rt_sigprocmask, SIG_BLOCK, reinterpret_cast<long>(&adding),
                           reinterpret_cast<long>(&replaced), KernelSignalSetSize, 0);
  return answer == 0 && (replaced[0] & SignalBit(SIGKILL)) == 0;
}

// Whether poll says standard error takes bytes and is no pipe without reader
// nor anything hung up, which a write might answer with SIGPIPE. A refused
// poll, or one answered without being made, writes no POLLOUT: no.
bool TakesTheLine(SystemCall call) {
  pollfd entry{2, POLLOUT, 0};
  call(SYS_ppoll, reinterpret_cast<long>(&entry), 1, 0, 0, 0);
  return (entry.revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) == POLLOUT;
}

// Writes `text` to standard error, in one call, where it is not empty; a
// failure is ignored.
void Say(SystemCall call, const char* text) {
  std::size_t length = 0;
  while (text[length] != '\0') ++length;
  if (length == 0) return;
  call(SYS_write, 2, reinterpret_cast<long>(text), static_cast<long>(length), 0, 0);
}

}  // namespace

AuxiliaryReport ReadInitialStack(const unsigned long* stack) {
  const unsigned long* entry = stack + 1 + stack[0] + 1;  // past the arguments and their null
  while (*entry != 0) ++entry;
  AuxiliaryReport report;
  for (++entry; entry[0] != AT_NULL; entry += 2) {
    if (entry[0] == AT_HWCAP) {
      report.hwcap = entry[1];
      report.has_hwcap = true;
    } else if (entry[0] == AT_HWCAP2) {
      report.hwcap2 = entry[1];
      report.has_hwcap2 = true;
    } else if (entry[0] == AT_PLATFORM) {
      // NOLINTNEXTLINE(performance-no-int-to-ptr): the vector gives the string by address
      report.platform = reinterpret_cast<const char*>(entry[1]);
    }
  }
  return report;
}

void StopBelowBaseline(const char* missing, const char* advice, SystemCall call) {
  if (BlockSigpipe(call) || TakesTheLine(call)) {
    Say(call, "matrix-report: this processor lacks ");
    Say(call, missing);
    Say(call, ", which the program needs");
    Say(call, advice);
    Say(call, "\n");
  }
  call(SYS_exit_group, ProcessorTooOld, 0, 0, 0, 0);
}

}  // namespace platform
