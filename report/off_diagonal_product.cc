#include "report/off_diagonal_product.h"

#include <cfloat>

#include "report/statement_locations.h"

namespace report {

// Arithmetic carried in a wider format from one multiplication to the next
// would give other bits than double arithmetic does; such a build must fail
// here rather than print another product.
static_assert(FLT_EVAL_METHOD == 0, "double arithmetic must round to double at every step");

// Compiled for size, as code the run takes once: each cell is then converted
// straight into the register the last product but one left, without first
// clearing it, one instruction fewer for each of the 380 factors. The
// register is free by then, so the conversion waits for nothing the chain
// of multiplications does not wait for already.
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
