// Runs the processor check before anything else of the program's: a
// constructor of the first priority, after the C library's own start-up,
// before the program's other constructors and main.
#include "platform/processor_baseline.h"

#include <unistd.h>

#include <csignal>
#include <cstddef>

namespace platform {
namespace {

// Writes `text` to standard error; a failure is ignored.
void Say(const char* text) {
  std::size_t length = 0;
  while (text[length] != '\0') ++length;
  if (write(STDERR_FILENO, text, length) < 0) return;
}

// SIGPIPE ignored, so that standard error a pipe without reader fails the
// write rather than end the process; a refusal is ignored. Kept apart, so
// that the usual path sets up no frame for it.
[[gnu::noinline, gnu::cold]] void KeepTheLineFromSignalling() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
}

// On a processor below the baseline: the line on standard error, in three
// writes that copy nothing (a copy loop may be compiled into instructions
// the processor lacks), and the exit; otherwise nothing.
[[gnu::constructor(101)]] void RequireProcessorBaseline() {
  const char* missing = MissingProcessorFeature();
  if (missing == nullptr) return;
  KeepTheLineFromSignalling();
  Say("matrix-report: this processor lacks ");
  Say(missing);
  Say(", which the program needs\n");
  _exit(ProcessorTooOld);
}

}  // namespace
}  // namespace platform
