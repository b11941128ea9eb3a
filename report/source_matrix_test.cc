/*
 * Runs the matrix phase against the platform double, which records writes and fails those a test
 * picks. The tests pin the drawn values, the printed bytes, the split into console writes and what
 * a failed write leaves behind. Each starts from a reset double, a fresh random source and a
 * zeroed matrix, so the draws repeat exactly.
 */
#include "report/source_matrix.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform_double.h"
#include "report/statement_locations.h"
#include "tests/fixtures/fixture_texts.h"

namespace report {
namespace {

using platform_double::Fake;

std::vector<int> Row(const SourceMatrix& matrix, int row) {
  std::vector<int> values;
  for (int column = 1; column <= MatrixOrder; ++column) values.push_back(matrix.Cell(row, column));
  return values;
}

class SourceMatrixTest : public ::testing::Test {
 protected:
  void SetUp() override { platform_double::Reset(); }

  runtime::ConsoleChannel console;
  runtime::RandomSource random;
  SourceMatrix matrix;
};

TEST_F(SourceMatrixTest, FillsTheFixedMatrixAndPrintsItRowByRow) {
  platform_double::RunUntilExit([&] {
    ShowSourceMatrix(console, random, matrix);
    // Redirected output is written in blocks; ending the run writes out the last, partly filled
    // one, so the whole text can be compared.
    console.EndRun(EndOfRunStatement);
  });

  EXPECT_EQ(Row(matrix, 1),
            (std::vector<int>{1, 1, 5, 2, 2, 4, 2, 1, 2, 3, 1, 3, 1, 5, 1, 2, 5, 2, 4, 2}));
  EXPECT_EQ(Row(matrix, 20),
            (std::vector<int>{4, 5, 3, 1, 4, 1, 5, 4, 5, 3, 1, 2, 3, 5, 1, 3, 5, 5, 5, 4}));
  const std::string output = Fake().Output();
  for (int row = 1; row <= MatrixOrder; ++row) {
    std::string line;
    for (int column = 1; column <= MatrixOrder; ++column) {
      const int value = matrix.Cell(row, column);
      ASSERT_GE(value, 1);
      ASSERT_LE(value, 5);
      line += std::to_string(value) + "  ";
    }
    // A row takes 62 bytes: 20 values of 3 bytes each, then the 2-byte line end.
    EXPECT_EQ(output.substr(static_cast<std::size_t>(row - 1) * 62, 62), line + "\r\n");
  }
  EXPECT_EQ(output.size(), 20 * 62u);

  runtime::RandomSource after400;  // exactly 400 draws were made
  for (int i = 0; i < 400; ++i) after400.NextBelow(CellValueLimit);
  EXPECT_EQ(random.GeneratorState(), after400.GeneratorState());
}

TEST_F(SourceMatrixTest, OnAConsoleEveryValueIsAStatementOfItsOwn) {
  Fake().output_type = platform::FileType::Char;
  ShowSourceMatrix(console, random, matrix);
  const std::vector<std::size_t> sizes = Fake().WriteSizes();
  ASSERT_EQ(sizes.size(), 420u);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // Indexes count from 0, so 20, 41 and so on are line ends.
    EXPECT_EQ(sizes[i], i % 21 == 20 ? 2u : 3u) << i;
  }
}

TEST_F(SourceMatrixTest, AFailedValueStopsThePhaseThere) {
  Fake().output_type = platform::FileType::Char;
  // Writes 1 to 21 are row 1 and its line end, 22 to 42 row 2; write 45 is
  // the value of row 3, column 3.
  Fake().failing_writes = {{45, platform::ErrorDiskFull}};
  const auto status =
      platform_double::RunUntilExit([&] { ShowSourceMatrix(console, random, matrix); });
  EXPECT_EQ(status, 112u);
  // The cell is stored before it is printed, so the 3 stays in the matrix though its write failed;
  // the next cell was never drawn.
  EXPECT_EQ(matrix.Cell(3, 3), 3);
  EXPECT_EQ(matrix.Cell(3, 4), 0);
  EXPECT_EQ(matrix.Cell(20, 20), 0);
  // Rows 1 and 2, the two values before the failed one, then the message.
  const std::string output = Fake().Output();
  EXPECT_EQ(output.substr(2 * 62), "1  1  " + fixture::StopMessage(112, "61AD000E"));
}

}  // namespace
}  // namespace report
