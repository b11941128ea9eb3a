#include "report/run_sequence.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform_double.h"

namespace report {
namespace {

using platform_double::Fake;
using platform_double::RunUntilExit;

// The transcript derived apart from the program (tests/fixtures).
std::string ExpectedTranscript() {
  std::ifstream file(MATRIX_REPORT_FIXTURES "/transcript.txt", std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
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
  EXPECT_EQ(Fake().Output(), ExpectedTranscript());
  std::vector<std::size_t> blocks(10, 128);
  blocks.push_back(31);
  EXPECT_EQ(Fake().WriteSizes(), blocks);
  EXPECT_EQ(Fake().writes_before_read, (std::vector<std::size_t>{10}));
}

TEST_F(RunSequenceTest, OnAConsoleEveryStatementIsOneWriteAndThePromptPrecedesTheWait) {
  Fake().output_type = platform::FileType::Char;
  EXPECT_EQ(Run(), 0u);
  EXPECT_EQ(Fake().Output(), ExpectedTranscript());
  EXPECT_EQ(Fake().writes.size(), 425u);
  EXPECT_EQ(Fake().writes.back().bytes, "Press ENTER for EXIT\r\n");
  EXPECT_EQ(Fake().writes_before_read, (std::vector<std::size_t>{425}));
}

TEST_F(RunSequenceTest, AFailedReadStopsAfterTheWholeTranscript) {
  Fake().std_input = platform::InvalidHandleValue;
  EXPECT_EQ(Run(), 104u);
  const std::string output = Fake().Output();
  const std::string transcript = ExpectedTranscript();
  EXPECT_EQ(output.substr(0, transcript.size()), transcript);
  EXPECT_EQ(output.substr(transcript.size(), 21), "Runtime error 104 at ");
  EXPECT_EQ(output.size(), transcript.size() + 31);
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
