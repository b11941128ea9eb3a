#include "report/run_sequence.h"

#include "report/off_diagonal_product.h"

namespace report {

void RunSequence(RunData& run) {
  runtime::ConsoleChannel& console = run.channel;

  console.WriteText(HeaderText);
  console.EndLine();
  console.CheckStatement();

  ShowSourceMatrix(console, run.random, run.matrix);

  console.EndLine();
  console.CheckStatement();

  run.off_diagonal_product = ComputeOffDiagonalProduct(run.matrix);
  ShowProduct(console, run.off_diagonal_product);

  console.WriteText(ExitPrompt);
  console.EndLine();
  console.CheckStatement();

  console.SkipLine();
  console.CheckStatement();

  console.EndRun();
}

}  // namespace report
