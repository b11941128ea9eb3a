/*
 * Draws, stores and prints each cell in one pass, so draw order, cell order and output order
 * agree.
 */
#include "report/source_matrix.h"

#include "report/statement_locations.h"

namespace report {

void ShowSourceMatrix(runtime::ConsoleChannel& console, runtime::RandomSource& random,
                      SourceMatrix& matrix) {
  for (int row = 1; row <= MatrixOrder; ++row) {
    for (int column = 1; column <= MatrixOrder; ++column) {
      const auto value = static_cast<std::int32_t>(random.NextBelow(CellValueLimit) + 1);
      matrix.SetCell(row, column, value);
      console.WriteInteger(value);
      console.WriteText(ValueSeparator);
      // Flushing first lets the check below meet a failed console write at this very value.
      console.FlushIfConsole();
      console.CheckStatement(ValueStatement);
    }
    console.EndLine();
    console.CheckStatement(RowEndStatement);
  }
}

}  // namespace report
