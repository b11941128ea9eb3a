// Runs the processor check before anything else of the program's: a
// constructor of the first priority, after the C library's own start-up,
// before the program's other constructors and main.
#include <sys/auxv.h>
#include <unistd.h>

#include <cerrno>

#include "platform/processor_baseline.h"

namespace platform {
namespace {

// One entry of the auxiliary vector, and whether the vector has it: the C
// library answers 0 and ENOENT for one it lacks.
unsigned long Entry(unsigned long type, bool* present) {
  errno = 0;
  const unsigned long value = getauxval(type);
  *present = value != 0 || errno != ENOENT;
  return value;
}

AuxiliaryReport ReadAuxiliaryVector() {
  AuxiliaryReport report;
  report.hwcap = Entry(AT_HWCAP, &report.has_hwcap);
  report.hwcap2 = Entry(AT_HWCAP2, &report.has_hwcap2);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the vector gives the string by address
  report.platform = reinterpret_cast<const char*>(getauxval(AT_PLATFORM));
  return report;
}

// A system call through the C library, its failure as a negative error
// number.
long CallSystem(long number, long a, long b, long c, long d, long e) {
  const long answer = syscall(number, a, b, c, d, e);
  return answer == -1 ? -errno : answer;
}

[[gnu::constructor(101)]] void RequireProcessorBaseline() {
  const char* missing = MissingProcessorFeature(ReadAuxiliaryVector());
  if (missing != nullptr) StopBelowBaseline(missing, "", &CallSystem);
}

}  // namespace
}  // namespace platform
