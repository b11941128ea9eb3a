#include "report/off_diagonal_product.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform_double.h"
#include "tests/fixtures/fixture_texts.h"

namespace report {
namespace {

using platform_double::Fake;

SourceMatrix Filled(std::int32_t value) {
  SourceMatrix matrix;
  for (int row = 1; row <= MatrixOrder; ++row) {
    for (int column = 1; column <= MatrixOrder; ++column) matrix.SetCell(row, column, value);
  }
  return matrix;
}

// The program's own matrix, drawn as the matrix phase draws it.
SourceMatrix ProgramMatrix() {
  platform_double::Reset();
  runtime::ConsoleChannel console;
  runtime::RandomSource random;
  SourceMatrix matrix;
  ShowSourceMatrix(console, random, matrix);
  return matrix;
}

TEST(OffDiagonalProductTest, MatrixOfOnesGivesExactlyOne) {
  EXPECT_EQ(ComputeOffDiagonalProduct(Filled(1)), 1.0);
}

TEST(OffDiagonalProductTest, OnlyTheSecondaryDiagonalIsLeftOut) {
  const double base = ComputeOffDiagonalProduct(ProgramMatrix());
  SourceMatrix changed = ProgramMatrix();
  for (int row = 1; row <= MatrixOrder; ++row) {
    changed.SetCell(row, MatrixOrder + 1 - row, changed.Cell(row, MatrixOrder + 1 - row) % 5 + 1);
  }
  EXPECT_EQ(ComputeOffDiagonalProduct(changed), base);

  changed.SetCell(7, 7, changed.Cell(7, 7) % 5 + 1);  // main diagonal
  EXPECT_NE(ComputeOffDiagonalProduct(changed), base);
}

// Each cell off the diagonal enters the product once, each on it never: a
// single 2 among ones gives 2, or 1 on the diagonal.
TEST(OffDiagonalProductTest, EveryCellOffTheDiagonalCountsOnce) {
  for (int row = 1; row <= MatrixOrder; ++row) {
    for (int column = 1; column <= MatrixOrder; ++column) {
      SourceMatrix matrix = Filled(1);
      matrix.SetCell(row, column, 2);
      EXPECT_EQ(ComputeOffDiagonalProduct(matrix), row + column == MatrixOrder + 1 ? 1.0 : 2.0)
          << "row " << row << ", column " << column;
    }
  }
}

TEST(OffDiagonalProductTest, AllFivesStayFinite) {
  const double product = ComputeOffDiagonalProduct(Filled(5));
  EXPECT_TRUE(std::isfinite(product));
  EXPECT_NEAR(product / 4.06e265, 1.0, 0.01);  // 5^380
}

// The bits were derived apart from this program, with exact fractions
// rounded to double after every multiplication.
TEST(OffDiagonalProductTest, ProgramMatrixGivesTheKnownBits) {
  const double product = ComputeOffDiagonalProduct(ProgramMatrix());
  EXPECT_EQ(std::bit_cast<std::uint64_t>(product), 0x5FF05F073157111Full);
}

TEST(OffDiagonalProductTest, ShowProductWritesOneLine) {
  const double product = ComputeOffDiagonalProduct(ProgramMatrix());
  platform_double::Reset();
  Fake().output_type = platform::FileType::Char;
  runtime::ConsoleChannel console;
  ShowProduct(console, product);
  const std::string line = fixture::TranscriptLine(23);  // the product's
  EXPECT_EQ(Fake().Output(), line);
  EXPECT_EQ(Fake().WriteSizes(), (std::vector<std::size_t>{line.size() - 2, 2}));
}

}  // namespace
}  // namespace report
