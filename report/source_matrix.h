// SourceMatrix is the square matrix the program reports on. ShowSourceMatrix,
// the run's matrix phase, fills it from the random source and prints every
// value as soon as it is drawn; the product phase reads it afterwards.
#ifndef MATRIX_REPORT_REPORT_SOURCE_MATRIX_H_
#define MATRIX_REPORT_REPORT_SOURCE_MATRIX_H_

#include <array>
#include <cstdint>
#include <string_view>

#include "runtime/console_channel.h"
#include "runtime/random_source.h"

namespace report {

inline constexpr int MatrixOrder = 20;
inline constexpr std::uint32_t CellValueLimit = 5;  // cells hold 1 to CellValueLimit
inline constexpr std::string_view ValueSeparator = "  ";

// MatrixOrder x MatrixOrder signed 32-bit cells, stored row after row; rows
// and columns are numbered from 1. All cells are 0 until the matrix phase.
class SourceMatrix {
 public:
  constexpr SourceMatrix() = default;

  constexpr std::int32_t Cell(int row, int column) const { return cells_[Index(row, column)]; }
  constexpr void SetCell(int row, int column, std::int32_t value) {
    cells_[Index(row, column)] = value;
  }

 private:
  static constexpr std::size_t Index(int row, int column) {
    return static_cast<std::size_t>(row - 1) * MatrixOrder + static_cast<std::size_t>(column - 1);
  }

  std::array<std::int32_t, std::size_t{MatrixOrder} * MatrixOrder> cells_{};
};

// Draws every cell in row order, each stored and then printed with its
// separator as a statement of its own, and ends each row with a line break.
// A failed write stops the program at that value, the matrix part filled.
void ShowSourceMatrix(runtime::ConsoleChannel& console, runtime::RandomSource& random,
                      SourceMatrix& matrix);

}  // namespace report

#endif  // MATRIX_REPORT_REPORT_SOURCE_MATRIX_H_
