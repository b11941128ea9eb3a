// Runs the processor check before anything else of the program's: a
// constructor of the first priority, after the C library's own start-up,
// before the program's other constructors and main.
#include "platform/processor_baseline.h"

#include <unistd.h>

#include <cstddef>

namespace platform {
namespace {

// Writes `text` to standard error; a failure is ignored.
void Say(const char* text) {
  std::size_t length = 0;
  while (text[length] != '\0') ++length;
  if (write(STDERR_FILENO, text, length) < 0) return;
}

// On a processor below the baseline: the line on standard error, in three
// writes that copy nothing (a copy loop may be compiled into instructions
// the processor lacks), and the exit; otherwise nothing.
[[gnu::constructor(101)]] void RequireProcessorBaseline() {
  const char* missing = MissingProcessorFeature();
  if (missing == nullptr) return;
  Say("matrix-report: this processor lacks ");
  Say(missing);
  Say(", which the program needs\n");
  _exit(ProcessorTooOld);
}

}  // namespace
}  // namespace platform
