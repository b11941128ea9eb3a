// RunSequence is the program's whole control flow, a single pass: the header,
// the matrix phase, an empty line, the product phase, the prompt, one line of
// input awaited and discarded, and the end of the process.
#ifndef MATRIX_REPORT_REPORT_RUN_SEQUENCE_H_
#define MATRIX_REPORT_REPORT_RUN_SEQUENCE_H_

#include <string_view>

#include "report/source_matrix.h"
#include "runtime/console_channel.h"
#include "runtime/random_source.h"

namespace report {

inline constexpr std::string_view HeaderText = "    Source Matrix...";
inline constexpr std::string_view ExitPrompt = "Press ENTER for EXIT";

// Everything one run owns. The program keeps a single static instance, so
// nothing is allocated while it runs.
struct RunData {
  runtime::ConsoleChannel channel;
  runtime::RandomSource random;
  SourceMatrix matrix;
  double off_diagonal_product = 1.0;
};

// Runs the sequence over `run`, which must be fresh. Never returns: the
// process exits with status 0, or with the code of the first failure.
[[noreturn]] void RunSequence(RunData& run);

}  // namespace report

#endif  // MATRIX_REPORT_REPORT_RUN_SEQUENCE_H_
