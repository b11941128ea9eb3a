// The run's product phase: the product of every cell of the source matrix
// off its secondary diagonal (row 1, column 20 down to row 20, column 1), and
// the line that shows it. The main diagonal is not excluded.
#ifndef MATRIX_REPORT_REPORT_OFF_DIAGONAL_PRODUCT_H_
#define MATRIX_REPORT_REPORT_OFF_DIAGONAL_PRODUCT_H_

#include "report/source_matrix.h"
#include "runtime/console_channel.h"

namespace report {

// Multiplies the 380 cells off the secondary diagonal into 1.0 in row order,
// each product rounded to double before the next factor.
double ComputeOffDiagonalProduct(const SourceMatrix& matrix);

// Writes the product in the 23-character scientific form and ends the line.
void ShowProduct(runtime::ConsoleChannel& console, double product);

}  // namespace report

#endif  // MATRIX_REPORT_REPORT_OFF_DIAGONAL_PRODUCT_H_
