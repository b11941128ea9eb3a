/*
 * Takes one RunData through the phases in order, checking each statement under its own location,
 * so that a failed write or read ends the run there.
 */
#include "report/run_sequence.h"

#include "report/off_diagonal_product.h"
#include "report/statement_locations.h"

namespace report {

void RunSequence(RunData& run) {
  runtime::ConsoleChannel& console = run.channel;

  console.WriteText(HeaderText);
  console.EndLine();
  console.CheckStatement(HeaderStatement);

  ShowSourceMatrix(console, run.random, run.matrix);

  console.EndLine();
  console.CheckStatement(BlankLineStatement);

  run.off_diagonal_product = ComputeOffDiagonalProduct(run.matrix);
  ShowProduct(console, run.off_diagonal_product);

  console.WriteText(ExitPrompt);
  console.EndLine();
  console.CheckStatement(PromptStatement);

  console.SkipLine();
  console.CheckStatement(WaitStatement);

  // Redirected output goes in blocks, so the last, partial one is written only here and its
  // failure carries this location.
  console.EndRun(EndOfRunStatement);
}

}  // namespace report
