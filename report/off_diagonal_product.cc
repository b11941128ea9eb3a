#include "report/off_diagonal_product.h"

#include <cfloat>

#include "report/statement_locations.h"

namespace report {

// Arithmetic carried in a wider format from one multiplication to the next
// would give other bits than double arithmetic does; such a build must fail
// here rather than print another product.
static_assert(FLT_EVAL_METHOD == 0, "double arithmetic must round to double at every step");

// Marked cold, as code the run takes once, so that it is compiled for size.
// On x86 each cell is then converted straight into a register, without the
// instruction that first clears it so that the conversion need not wait for
// the register's last value: one instruction fewer for each of the 380
// factors. Here that wait costs nothing: the register held the product
// before last, which the chain of multiplications has gone past already.
[[gnu::cold]] double ComputeOffDiagonalProduct(const SourceMatrix& matrix) {
  // In row order, counted from 0, the cells on the secondary diagonal are
  // every 19th from the 19th (row 1, column 20) to the 380th (row 20, column
  // 1). So the product takes the first cell, 21 runs of 18 cells, each run
  // beginning just after a multiple of 19, and the last cell, with no cell
  // tested.
  constexpr int Stride = MatrixOrder - 1;
  constexpr int Cells = MatrixOrder * MatrixOrder;
  constexpr int RunLength = Stride - 1;
  double product = static_cast<double>(matrix.CellInRowOrder(0)) * 1.0;
  for (int run_start = 1; run_start < Cells - 1; run_start += Stride) {
#pragma GCC unroll 18
    for (int index = run_start; index < run_start + RunLength; ++index) {
      product = static_cast<double>(matrix.CellInRowOrder(index)) * product;
    }
  }
  return static_cast<double>(matrix.CellInRowOrder(Cells - 1)) * product;
}

void ShowProduct(runtime::ConsoleChannel& console, double product) {
  console.WriteReal(product);
  console.FlushIfConsole();
  console.CheckStatement(ProductStatement);
  console.EndLine();
  console.CheckStatement(ProductLineEndStatement);
}

}  // namespace report
