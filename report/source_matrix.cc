#include "report/source_matrix.h"

#include "report/statement_locations.h"

namespace report {

void ShowSourceMatrix(runtime::ConsoleChannel& console, runtime::RandomSource& random,
                      SourceMatrix& matrix) {
  // The draws are made on a copy, which stays in a register, and the state
  // is written back when the phase ends: a stop ends the process, so no one
  // sees the state it leaves.
  runtime::RandomSource draws = random;
  for (int row = 1; row <= MatrixOrder; ++row) {
#pragma GCC unroll 10
    for (int column = 1; column <= MatrixOrder; ++column) {
      const auto value = static_cast<std::int32_t>(draws.NextBelow(CellValueLimit) + 1);
      matrix.SetCell(row, column, value);
      console.WriteIntegerThenText(value, ValueSeparator);
      console.FlushIfConsole();
      console.CheckStatement(ValueStatement);
    }
    console.EndLine();
    console.CheckStatement(RowEndStatement);
  }
  random = draws;
}

}  // namespace report
