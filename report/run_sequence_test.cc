#include "report/run_sequence.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform_double.h"
#include "report/statement_locations.h"
#include "tests/fixtures/fixture_texts.h"

namespace report {
namespace {

using platform_double::Fake;
using platform_double::RunUntilExit;

// The location in the stop message that ends `output`, or nothing.
std::optional<std::uint32_t> StopLocation(const std::string& output) {
  constexpr std::string_view Lead = " at ";
  const std::size_t at = output.rfind(Lead);
  if (at == std::string::npos || output.size() != at + Lead.size() + 10 ||
      output.substr(output.size() - 2) != "\r\n") {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(std::strtoul(output.c_str() + at + Lead.size(), nullptr, 16));
}

// On a console every statement is one write: the header is write 1, each
// row's 20 values and its line end the next 21.
constexpr int ValueWrite(int row, int column) { return 1 + (row - 1) * 21 + column; }
constexpr int RowEndWrite(int row) { return 1 + row * 21; }
constexpr int BlankLineWrite = RowEndWrite(20) + 1;
// Where each statement's bytes begin in the transcript, after the header
// line, whose length the fixture gives.
constexpr std::size_t LineEndSize = 2;
const std::size_t HeaderSize = fixture::Transcript().find("\r\n") + LineEndSize;
constexpr std::size_t ValueSize = 3;  // a digit and two spaces
constexpr std::size_t RowSize = 20 * ValueSize + LineEndSize;
std::size_t ValueOffset(int row, int column) {
  return HeaderSize + RowSize * static_cast<std::size_t>(row - 1) +
         ValueSize * static_cast<std::size_t>(column - 1);
}
std::size_t RowEndOffset(int row) { return ValueOffset(row, 1) + 20 * ValueSize; }
const std::size_t BlankLineOffset = HeaderSize + 20 * RowSize;
const std::size_t ProductOffset = BlankLineOffset + LineEndSize;
const std::size_t ProductEndOffset =
    ProductOffset + fixture::TranscriptLine(23).size() - LineEndSize;
const std::size_t PromptOffset = ProductEndOffset + LineEndSize;
// Redirected output goes in blocks: a failed block loses its bytes.
constexpr std::size_t BlocksBefore(int block) {
  return runtime::ChannelBufferSize * static_cast<std::size_t>(block - 1);
}

class RunSequenceTest : public ::testing::Test {
 protected:
  void SetUp() override { platform_double::Reset(); }

  std::optional<std::uint32_t> Run() {
    return RunUntilExit([&] { RunSequence(run); });
  }

  RunData run;
};

TEST_F(RunSequenceTest, RedirectedRunWritesTheTranscriptInBlocksAndEndsAfterTheLine) {
  Fake().reads = {{"typed text\r\n"}};
  EXPECT_EQ(Run(), 0u);
  EXPECT_EQ(Fake().Output(), fixture::Transcript());
  const std::size_t size = fixture::Transcript().size();
  std::vector<std::size_t> blocks(size / runtime::ChannelBufferSize, runtime::ChannelBufferSize);
  blocks.push_back(size % runtime::ChannelBufferSize);
  EXPECT_EQ(Fake().WriteSizes(), blocks);
  EXPECT_EQ(Fake().writes_before_read, (std::vector<std::size_t>{blocks.size() - 1}));
}

TEST_F(RunSequenceTest, OnAConsoleEveryStatementIsOneWriteAndThePromptPrecedesTheWait) {
  Fake().output_type = platform::FileType::Char;
  EXPECT_EQ(Run(), 0u);
  EXPECT_EQ(Fake().Output(), fixture::Transcript());
  EXPECT_EQ(Fake().writes.size(), 425u);
  EXPECT_EQ(Fake().writes.back().bytes, fixture::Transcript().substr(PromptOffset));
  EXPECT_EQ(Fake().writes_before_read, (std::vector<std::size_t>{425}));
}

TEST_F(RunSequenceTest, AFailedReadStopsAfterTheWholeTranscript) {
  Fake().std_input = platform::InvalidHandleValue;
  EXPECT_EQ(Run(), 104u);
  const std::string output = Fake().Output();
  const std::string transcript = fixture::Transcript();
  EXPECT_EQ(output.substr(0, transcript.size()), transcript);
  EXPECT_EQ(output.substr(transcript.size()), fixture::StopMessage(104, "F14F001B"));
}

// Each row fails one write (or the read) and expects the stop at that
// statement: its code as the status, its own location in the message, the
// transcript up to the statement before it (and what the buffer held after a
// lost block), and no read before the wait.
struct StopRow {
  const char* name;
  platform::FileType output;
  int failing_write;  // 0: the read fails instead
  StatementLocation statement;
  std::size_t written;  // bytes of the transcript before the message
  std::size_t reads;
  std::string_view held = "";  // written out at the stop, after a lost block
};

TEST_F(RunSequenceTest, AFailureAtEachStatementStopsThereWithItsOwnLocation) {
  using platform::FileType;
  const StopRow rows[] = {
      {"header", FileType::Char, 1, HeaderStatement, 0, 0},
      {"first value", FileType::Char, ValueWrite(1, 1), ValueStatement, ValueOffset(1, 1), 0},
      {"a value inside the matrix", FileType::Char, ValueWrite(3, 3), ValueStatement,
       ValueOffset(3, 3), 0},
      {"first row's end", FileType::Char, RowEndWrite(1), RowEndStatement, RowEndOffset(1), 0},
      {"last row's end", FileType::Char, RowEndWrite(20), RowEndStatement, RowEndOffset(20), 0},
      {"blank line", FileType::Char, BlankLineWrite, BlankLineStatement, BlankLineOffset, 0},
      {"product", FileType::Char, BlankLineWrite + 1, ProductStatement, ProductOffset, 0},
      {"product's line end", FileType::Char, BlankLineWrite + 2, ProductLineEndStatement,
       ProductEndOffset, 0},
      {"prompt", FileType::Char, BlankLineWrite + 3, PromptStatement, PromptOffset, 0},
      {"the wait's read", FileType::Char, 0, WaitStatement, fixture::Transcript().size(), 1},
      // Redirected, a statement fails when it fills a block: the first is
      // filled by the separator of row 2, column 15, the third by the digit
      // of row 6, column 18, the tenth inside the product.
      {"a block filled by a separator", FileType::Disk, 1, ValueStatement, BlocksBefore(1), 0},
      {"a block filled by a digit", FileType::Disk, 3, ValueStatement, BlocksBefore(3), 0, "  "},
      {"a block filled by the product", FileType::Disk, 10, ProductStatement, BlocksBefore(10), 0},
      {"the last block, at the end of the run", FileType::Disk, 11, EndOfRunStatement,
       BlocksBefore(11), 1},
  };
  const std::string transcript = fixture::Transcript();
  std::set<StatementLocation> locations;
  for (const StopRow& row : rows) {
    SCOPED_TRACE(row.name);
    platform_double::Reset();
    Fake().output_type = row.output;
    if (row.failing_write == 0) {
      Fake().reads = {platform_double::ReadStep{"", platform::ErrorAccessDenied}};
    } else {
      Fake().failing_writes = {{row.failing_write, platform::ErrorDiskFull}};
    }
    RunData fresh;
    const auto status = RunUntilExit([&] { RunSequence(fresh); });
    EXPECT_EQ(status, row.failing_write == 0 ? 5u : 112u);
    const std::string output = Fake().Output();
    const std::string lead = fixture::StopMessageLead(row.failing_write == 0 ? 5 : 112);
    EXPECT_EQ(output.substr(0, row.written), transcript.substr(0, row.written));
    EXPECT_EQ(output.substr(row.written, row.held.size() + lead.size()),
              std::string(row.held) + lead);
    EXPECT_EQ(StopLocation(output), row.statement);
    EXPECT_EQ(Fake().read_sizes.size(), row.reads);
    locations.insert(row.statement);
  }
  EXPECT_EQ(locations.size(), 9u);  // every statement of the run, each its own
}

// A stop message is what users see and report: each statement's location
// reads as it did in earlier versions of the program.
TEST(StatementLocationsTest, EachStatementKeepsTheLocationUsersHaveSeen) {
  const struct {
    StatementLocation location;
    const char* shown;
  } statements[] = {
      {HeaderStatement, "F14F000C"},         {BlankLineStatement, "F14F0011"},
      {PromptStatement, "F14F0018"},         {WaitStatement, "F14F001B"},
      {EndOfRunStatement, "F14F001D"},       {ValueStatement, "61AD000E"},
      {RowEndStatement, "61AD0011"},         {ProductStatement, "95D5001A"},
      {ProductLineEndStatement, "95D5001C"},
  };
  for (const auto& statement : statements) {
    platform_double::Reset();
    runtime::ConsoleChannel console;
    EXPECT_EQ(RunUntilExit([&] { console.StopWithRunError(5, statement.location); }), 5u);
    EXPECT_EQ(Fake().Output(), fixture::StopMessage(5, statement.shown));
  }
}

TEST_F(RunSequenceTest, NoOutputStopsAtTheFirstStatementWithNothingDrawn) {
  Fake().std_output = platform::NullHandle;
  EXPECT_EQ(Run(), 105u);
  EXPECT_TRUE(Fake().Output().empty());
  EXPECT_EQ(run.random.GeneratorState(), 0u);
  EXPECT_TRUE(Fake().read_sizes.empty());
}

}  // namespace
}  // namespace report
