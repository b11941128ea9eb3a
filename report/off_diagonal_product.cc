#include "report/off_diagonal_product.h"

#include <cfloat>

#include "report/statement_locations.h"

namespace report {

// Arithmetic carried in a wider format from one multiplication to the next
// would give other bits than double arithmetic does; such a build must fail
// here rather than print another product.
static_assert(FLT_EVAL_METHOD == 0, "double arithmetic must round to double at every step");

double ComputeOffDiagonalProduct(const SourceMatrix& matrix) {
  // In row order, counted from 0, the cells on the secondary diagonal are
  // every 19th from the 19th (row 1, column 20) to the 380th (row 20, column
  // 1): 19 cells come before the first, 18 between each two, 19 after the
  // last. The runs are multiplied in turn, so that no cell is tested.
  constexpr int Stride = MatrixOrder - 1;
  constexpr int Cells = MatrixOrder * MatrixOrder;
  constexpr int LastOnDiagonal = Cells - MatrixOrder;
  double product = 1.0;
  const auto multiply = [&](int index) {
    product = static_cast<double>(matrix.CellInRowOrder(index)) * product;
  };
  for (int index = 0; index < Stride; ++index) multiply(index);
  for (int diagonal = Stride; diagonal < LastOnDiagonal; diagonal += Stride) {
#pragma GCC unroll 18
    for (int index = diagonal + 1; index < diagonal + Stride; ++index) multiply(index);
  }
  for (int index = LastOnDiagonal + 1; index < Cells; ++index) multiply(index);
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
