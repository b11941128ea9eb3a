#include "report/off_diagonal_product.h"

#include <cfloat>

#include "report/statement_locations.h"

namespace report {

// Arithmetic carried in a wider format from one multiplication to the next
// would give other bits than double arithmetic does; such a build must fail
// here rather than print another product.
static_assert(FLT_EVAL_METHOD == 0, "double arithmetic must round to double at every step");

double ComputeOffDiagonalProduct(const SourceMatrix& matrix) {
  double product = 1.0;
  for (int row = 1; row <= MatrixOrder; ++row) {
    for (int column = 1; column <= MatrixOrder; ++column) {
      if (row + column != MatrixOrder + 1)
        product = static_cast<double>(matrix.Cell(row, column)) * product;
    }
  }
  return product;
}

void ShowProduct(runtime::ConsoleChannel& console, double product) {
  console.WriteReal(product);
  console.FlushIfConsole();
  console.CheckStatement(ProductStatement);
  console.EndLine();
  console.CheckStatement(ProductLineEndStatement);
}

}  // namespace report
