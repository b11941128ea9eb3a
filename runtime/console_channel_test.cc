#include "runtime/console_channel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform_double.h"

namespace runtime {
namespace {

using platform_double::Fake;
using platform_double::ReadStep;
using platform_double::RunUntilExit;
using Sizes = std::vector<std::size_t>;

// The location these tests' checks pass.
constexpr StatementLocation TestSite = 0x7E570001;

class ConsoleChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { platform_double::Reset(); }

  // The stop message for `code` at `location`, as it reaches the device.
  static std::string StopMessage(const char* code, const char* location) {
    return std::string("Runtime error ") + code + " at " + location + "\r\n";
  }

  ConsoleChannel channel;
};

TEST_F(ConsoleChannelTest, RedirectedOutputLeavesInFullBlocksAndAtTheEnd) {
  const std::string line(60, 'x');
  const auto status = RunUntilExit([&] {
    for (int i = 0; i < 5; ++i) {
      channel.WriteText(line);
      channel.EndLine();
      channel.CheckStatement(TestSite);
    }
    channel.EndRun(TestSite);
  });
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(Fake().WriteSizes(), (Sizes{128, 128, 54}));
  std::string expected;
  for (int i = 0; i < 5; ++i) expected += line + "\r\n";
  EXPECT_EQ(Fake().Output(), expected);
}

TEST_F(ConsoleChannelTest, ABufferFilledExactlyIsWrittenAtOnce) {
  channel.WriteText(std::string(127, 'a'));
  EXPECT_TRUE(Fake().writes.empty());
  channel.WriteText("b");
  EXPECT_EQ(Fake().WriteSizes(), (Sizes{128}));

  channel.WriteText(std::string(128, 'c'));
  EXPECT_EQ(Fake().WriteSizes(), (Sizes{128, 128}));

  channel.WriteText(std::string(300, 'd'));
  EXPECT_EQ(Fake().WriteSizes(), (Sizes{128, 128, 128, 128}));
  EXPECT_EQ(Fake().Output(),
            std::string(127, 'a') + "b" + std::string(128, 'c') + std::string(256, 'd'));
  EXPECT_EQ(channel.PendingErrorCode(), 0);
}

TEST_F(ConsoleChannelTest, AFailedBlockLosesItsBytesAndTheRestOfThatWrite) {
  Fake().failing_writes = {{1, platform::ErrorDiskFull}};
  channel.WriteText(std::string(100, 'a'));
  channel.WriteText(std::string(300, 'b'));  // fills a block, fails, drops the other 272
  EXPECT_EQ(Fake().writes.size(), 1u);
  EXPECT_EQ(channel.PendingErrorCode(), 112);

  // The buffer starts empty again after the loss.
  channel.WriteText(std::string(128, 'c'));
  EXPECT_EQ(Fake().Output(), std::string(128, 'c'));
}

TEST_F(ConsoleChannelTest, ConsoleFlushesEveryStatementRedirectedOutputDoesNot) {
  Fake().output_type = platform::FileType::Char;
  channel.WriteText("ab");
  EXPECT_TRUE(Fake().writes.empty());
  channel.FlushIfConsole();
  channel.FlushIfConsole();  // nothing left: no empty write
  channel.CheckStatement(TestSite);
  channel.WriteText("cd");
  channel.EndLine();
  EXPECT_EQ(Fake().WriteSizes(), (Sizes{2, 4}));
  EXPECT_EQ(Fake().Output(), "abcd\r\n");
  channel.CheckStatement(TestSite);
  // A line whose CR LF fills the buffer leaves with that block: its end has
  // nothing left to write, and writes nothing.
  channel.WriteText(std::string(126, 'e'));
  channel.EndLine();
  EXPECT_EQ(Fake().WriteSizes(), (Sizes{2, 4, 128}));
}

// A console statement longer than the buffer leaves as redirected output
// does while it lasts, a block each time the buffer is exactly full, and the
// rest at its end; short appends, long ones and a digit with its text alike.
TEST_F(ConsoleChannelTest, AConsoleStatementThatFillsTheBufferLeavesInBlocks) {
  const struct {
    const char* name;
    std::function<void(ConsoleChannel&)> appends;
    Sizes sizes;
  } rows[] = {
      {"short appends",
       [](ConsoleChannel& c) {
         for (int i = 0; i < 6; ++i) c.WriteText(std::string(24, 'a'));
       },
       {128, 16}},
      {"short appends to exactly full",
       [](ConsoleChannel& c) {
         for (int i = 0; i < 8; ++i) c.WriteText(std::string(16, 'a'));
       },
       {128}},
      {"a long append",
       [](ConsoleChannel& c) { c.WriteText(std::string(300, 'b')); },
       {128, 128, 44}},
      {"short then long",
       [](ConsoleChannel& c) {
         c.WriteText("xy");
         c.WriteText(std::string(200, 'b'));
       },
       {128, 74}},
      {"a digit that fills it",
       [](ConsoleChannel& c) {
         c.WriteText(std::string(127, 'c'));
         c.WriteInteger(5);
         c.WriteText("  ");
       },
       {128, 2}},
      {"a digit and a text that fill it",
       [](ConsoleChannel& c) {
         c.WriteText(std::string(126, 'c'));
         c.WriteInteger(5);
         c.WriteText("  ");
       },
       {128, 1}},
      {"a real that fills it",
       [](ConsoleChannel& c) {
         c.WriteText(std::string(120, 'c'));
         c.WriteReal(1.0);
       },
       {128, 15}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    platform_double::Reset();
    Fake().output_type = platform::FileType::Char;
    ConsoleChannel console;
    std::string expected;
    {
      ConsoleChannel reference;  // the same appends redirected, for the bytes
      platform_double::Reset();
      row.appends(reference);
      const auto status = RunUntilExit([&] { reference.EndRun(TestSite); });
      EXPECT_EQ(status, 0u);
      expected = Fake().Output();
    }
    platform_double::Reset();
    Fake().output_type = platform::FileType::Char;
    row.appends(console);
    console.FlushIfConsole();
    console.CheckStatement(TestSite);
    EXPECT_EQ(Fake().WriteSizes(), row.sizes);
    EXPECT_EQ(Fake().Output(), expected);
    // The next statement starts from an empty buffer.
    console.WriteText("next");
    console.EndLine();
    console.CheckStatement(TestSite);
    EXPECT_EQ(Fake().Output(), expected + "next\r\n");
  }
}

// On a console too, whatever fills the buffer to exactly full is written out
// at once, before the statement's next append: where that write fails, only
// the block is lost, and the next bytes go on into the emptied buffer.
TEST_F(ConsoleChannelTest, AConsoleBufferFilledExactlyIsWrittenAtOnce) {
  const struct {
    const char* name;
    std::function<void(ConsoleChannel&)> fill;
  } rows[] = {
      {"short appends",
       [](ConsoleChannel& c) {
         for (int i = 0; i < 8; ++i) c.WriteText(std::string(16, 'a'));
       }},
      {"a digit and its text",
       [](ConsoleChannel& c) {
         c.WriteText(std::string(126, 'c'));
         c.WriteInteger(5);
         c.WriteText(" ");
       }},
      {"an integer",
       [](ConsoleChannel& c) {
         c.WriteText(std::string(126, 'c'));
         c.WriteInteger(10);
       }},
      {"a real",
       [](ConsoleChannel& c) {
         c.WriteText(std::string(105, 'c'));
         c.WriteReal(1.0);
       }},
  };
  for (const bool fails : {false, true}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (fails ? ", the block's write fails" : ""));
      platform_double::Reset();
      Fake().output_type = platform::FileType::Char;
      if (fails) Fake().failing_writes = {{1, platform::ErrorNoData}};
      ConsoleChannel console;
      row.fill(console);
      EXPECT_EQ(Fake().writes.size(), 1u);
      console.WriteText("next");
      console.FlushIfConsole();
      EXPECT_EQ(Fake().writes.size(), 2u);
      EXPECT_EQ(Fake().Output().substr(fails ? 0 : 128), "next");
      EXPECT_EQ(console.PendingErrorCode(), fails ? 232 : 0);
    }
  }
}

TEST_F(ConsoleChannelTest, TheConsoleFlagIsDecidedOnceWhenOutputOpens) {
  Fake().output_type = platform::FileType::Char;
  channel.WriteText("a");
  Fake().output_type = platform::FileType::Disk;
  channel.FlushIfConsole();
  EXPECT_EQ(Fake().Output(), "a");

  ConsoleChannel redirected;
  platform_double::Reset();
  redirected.WriteText("b");
  Fake().output_type = platform::FileType::Char;
  redirected.EndLine();
  EXPECT_TRUE(Fake().writes.empty());
  EXPECT_EQ(Fake().file_type_queries, 1);

  // Blocks filled later, by long writes and short ones, ask nothing more.
  redirected.CheckStatement(TestSite);
  redirected.WriteText(std::string(300, 'c'));
  for (int i = 0; i < 100; ++i) redirected.WriteText("de");
  EXPECT_EQ(Fake().WriteSizes(), (Sizes{128, 128, 128}));
  EXPECT_EQ(Fake().file_type_queries, 1);
}

TEST_F(ConsoleChannelTest, NumbersAreAppendedInTheirTextForms) {
  const struct {
    std::int32_t value;
    const char* text;
  } integers[] = {
      {0, "0"},
      {7, "7"},
      {-7, "-7"},
      {10, "10"},
      {INT32_MAX, "2147483647"},
      {INT32_MIN, "-2147483648"},
  };
  // Once with room to spare, once with room for exactly the longest text,
  // once right at the end of a block. A block the text fills leaves at once.
  for (const std::size_t lead : {0u, 117u, 120u}) {
    for (const auto& integer : integers) {
      SCOPED_TRACE(std::to_string(lead) + " bytes, then " + integer.text);
      platform_double::Reset();
      ConsoleChannel console;
      const std::string padding(lead, '.');
      Sizes before_end;
      const auto status = RunUntilExit([&] {
        console.WriteText(padding);
        console.WriteInteger(integer.value);
        before_end = Fake().WriteSizes();
        console.EndRun(TestSite);
      });
      EXPECT_EQ(status, 0u);
      EXPECT_EQ(Fake().Output(), padding + integer.text);
      const std::size_t filled = (lead + std::strlen(integer.text)) / ChannelBufferSize;
      EXPECT_EQ(before_end, Sizes(filled, ChannelBufferSize));
    }
  }
  platform_double::Reset();
  EXPECT_EQ(RunUntilExit([&] {
              channel.WriteReal(0.5);
              channel.EndRun(TestSite);
            }),
            0u);
  EXPECT_EQ(Fake().Output(), " 5.00000000000000E-0001");
}

// Each row sets up one fault, runs one statement, and expects the stop code
// and what reached standard output.
struct FaultRow {
  const char* name;
  std::function<void()> script;
  bool reads;  // the statement is a SkipLine, else a write
  std::optional<std::uint32_t> status;
  std::string output;
  bool closes_output;
};

TEST_F(ConsoleChannelTest, EveryFailureStopsAtItsStatementsCheck) {
  using platform::FileType;
  const FaultRow rows[] = {
      {"no output handle", [] { Fake().std_output = platform::InvalidHandleValue; }, false, 105, "",
       false},
      {"null output handle", [] { Fake().std_output = platform::NullHandle; }, false, 105, "",
       false},
      {"output of unknown type", [] { Fake().output_type = FileType::Unknown; }, false, 105, "",
       true},
      {"write fails",
       [] {
         Fake().failing_writes = {{1, platform::ErrorDiskFull}};
       },
       false, 112, "Runtime error 112 at ", false},
      {"no input handle", [] { Fake().std_input = platform::InvalidHandleValue; }, true, 104,
       "Runtime error 104 at ", false},
      {"null input handle", [] { Fake().std_input = platform::NullHandle; }, true, 6,
       "Runtime error   6 at ", false},
      {"read fails",
       [] {
         Fake().reads = {ReadStep{"", platform::ErrorAccessDenied}};
       },
       true, 5, "Runtime error   5 at ", false},
      {"read meets a broken pipe",
       [] {
         Fake().reads = {ReadStep{"", platform::ErrorBrokenPipe}};
       },
       true, std::nullopt, "", false},
      {"read meets end of input", [] {}, true, std::nullopt, "", false},
  };
  const std::string block(ChannelBufferSize, 'x');
  for (const FaultRow& row : rows) {
    SCOPED_TRACE(row.name);
    platform_double::Reset();
    row.script();
    ConsoleChannel console;
    const auto status = RunUntilExit([&] {
      if (row.reads) {
        console.SkipLine();
      } else {
        console.WriteText(block);
      }
      console.CheckStatement(TestSite);
    });
    EXPECT_EQ(status, row.status);
    // The location's eight digits follow the part checked here.
    EXPECT_EQ(Fake().Output().substr(0, row.output.size()), row.output);
    EXPECT_EQ(Fake().Output().size(), row.output.empty() ? 0 : row.output.size() + 10);
    EXPECT_EQ(Fake().closed.size(), row.closes_output ? 1u : 0u);
  }
}

TEST_F(ConsoleChannelTest, ClosedOutputRetriesOpeningAndRecordsNothingOnFlush) {
  Fake().std_output = platform::InvalidHandleValue;
  channel.FlushIfConsole();
  EXPECT_EQ(channel.PendingErrorCode(), 0);
  channel.WriteText("lost");
  EXPECT_EQ(channel.PendingErrorCode(), 105);

  // A later write opens the side once the handle is there.
  Fake().std_output = platform_double::OutputHandle;
  channel.WriteText("kept");
  EXPECT_EQ(RunUntilExit([&] { channel.EndRun(TestSite); }), 0u);
  EXPECT_EQ(Fake().Output(), "kept");
}

TEST_F(ConsoleChannelTest, StopMessageFillsTheTemplate) {
  const struct {
    std::int32_t code;
    StatementLocation location;
    std::uint32_t status;
    const char* message;
  } cases[] = {
      {5, 0x1234ABCD, 5, "Runtime error   5 at 1234ABCD\r\n"},
      {105, 0xAB, 105, "Runtime error 105 at 000000AB\r\n"},
      {1450, 0, 170, "Runtime error 170 at 00000000\r\n"},  // low 8 bits only
      {-1, 0xFFFFFFFF, 255, "Runtime error 255 at FFFFFFFF\r\n"},
      // A code whose low 8 bits are 0 must not end the run as a success.
      {256, 0x10, 255, "Runtime error 255 at 00000010\r\n"},
      {0, 0x10, 255, "Runtime error 255 at 00000010\r\n"},
  };
  for (const auto& c : cases) {
    platform_double::Reset();
    ConsoleChannel console;
    EXPECT_EQ(RunUntilExit([&] { console.StopWithRunError(c.code, c.location); }), c.status);
    EXPECT_EQ(Fake().Output(), c.message);
  }
}

TEST_F(ConsoleChannelTest, StopWritesTheBufferOutBeforeTheMessage) {
  channel.WriteText("partial");
  EXPECT_EQ(RunUntilExit([&] { channel.StopWithRunError(2, 0x10); }), 2u);
  EXPECT_EQ(Fake().Output(), "partial" + StopMessage("  2", "00000010"));
}

TEST_F(ConsoleChannelTest, StopIgnoresAFailureOfTheBufferedBytes) {
  Fake().failing_writes = {{1, platform::ErrorNoData}};
  channel.WriteText("partial");
  EXPECT_EQ(RunUntilExit([&] { channel.StopWithRunError(2, 0x10); }), 2u);
  EXPECT_EQ(Fake().Output(), StopMessage("  2", "00000010"));
}

TEST_F(ConsoleChannelTest, CheckStatementStopsAtTheLocationItIsGiven) {
  EXPECT_EQ(RunUntilExit([&] { channel.CheckStatement(TestSite); }), std::nullopt);

  Fake().std_output = platform::InvalidHandleValue;
  channel.WriteText("x");
  Fake().std_output = platform_double::OutputHandle;
  EXPECT_EQ(RunUntilExit([&] { channel.CheckStatement(0x0BADF00D); }), 105u);
  EXPECT_EQ(Fake().Output(), StopMessage("105", "0BADF00D"));
}

// A statement closed and not checked lets no write, read or end of the run
// pass in the test builds, whatever closed it.
TEST_F(ConsoleChannelTest, AClosedStatementMustBeCheckedBeforeTheNextCall) {
  // The unit tests link the build that holds statements; without it this
  // test, and every check the other tests make of the report's statements,
  // would prove nothing.
  ASSERT_TRUE(HoldsStatements) << "the unit tests must link the code built to hold statements";
  const struct {
    const char* closed_by;
    void (*close)(ConsoleChannel&);
    const char* next;
    void (*call)(ConsoleChannel&);
  } rows[] = {
      {"EndLine", [](ConsoleChannel& c) { c.EndLine(); }, "a write",
       [](ConsoleChannel& c) { c.WriteText("x"); }},
      {"FlushIfConsole", [](ConsoleChannel& c) { c.FlushIfConsole(); }, "a write",
       [](ConsoleChannel& c) { c.WriteInteger(1); }},
      {"SkipLine", [](ConsoleChannel& c) { c.SkipLine(); }, "a write",
       [](ConsoleChannel& c) { c.WriteReal(1.0); }},
      {"EndLine", [](ConsoleChannel& c) { c.EndLine(); }, "a write",
       [](ConsoleChannel& c) { c.EndLine(); }},
      {"EndLine", [](ConsoleChannel& c) { c.EndLine(); }, "a read",
       [](ConsoleChannel& c) { c.SkipLine(); }},
      {"SkipLine", [](ConsoleChannel& c) { c.SkipLine(); }, "a read",
       [](ConsoleChannel& c) { c.SkipLine(); }},
      {"SkipLine", [](ConsoleChannel& c) { c.SkipLine(); }, "the end of the run",
       [](ConsoleChannel& c) { c.EndRun(TestSite); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.closed_by) + ", then " + row.next);
    const std::string message = std::string("ConsoleChannel: ") + row.next +
                                " follows a statement closed by " + row.closed_by +
                                " that no CheckStatement checked";
    EXPECT_DEATH(
        {
          channel.WriteText("a");
          row.close(channel);
          row.call(channel);
        },
        message);
  }
}

TEST_F(ConsoleChannelTest, NormalEndWritesTheRestAndExitsZero) {
  channel.WriteText("rest");
  EXPECT_EQ(RunUntilExit([&] { channel.EndRun(TestSite); }), 0u);
  EXPECT_EQ(Fake().Output(), "rest");
}

// A normal end whose last block fails would report lost output as success;
// it stops with the write's code instead.
TEST_F(ConsoleChannelTest, NormalEndStopsWhenTheLastBlockFails) {
  Fake().failing_writes = {{1, platform::ErrorNoData}};
  channel.WriteText("rest");
  EXPECT_EQ(RunUntilExit([&] { channel.EndRun(TestSite); }), 232u);
  EXPECT_EQ(Fake().writes.size(), 2u);
  EXPECT_EQ(Fake().Output().substr(0, 21), "Runtime error 232 at ");
}

// Each row scripts the reads, calls SkipLine `skips` times, each a statement
// checked before the next, and counts the reads made: a line's rest left
// unread is consumed by the next SkipLine without a new read. `unread` is
// what the last read delivered that no SkipLine consumed.
struct SkipRow {
  const char* name;
  std::vector<ReadStep> input;
  int skips;
  std::size_t reads;
  std::int32_t pending;
  std::string unread;
};

// What SkipLine has left unread; more than a buffer's worth, which only a
// read position past the input's end could give, shows as its count.
std::string Unread(const ConsoleChannel& console) {
  const std::string_view unread = console.UnreadInput();
  if (unread.size() > ChannelBufferSize) return std::to_string(unread.size()) + " bytes";
  return std::string(unread);
}

TEST_F(ConsoleChannelTest, SkipLineDiscardsThroughTheFirstLineFeed) {
  const SkipRow rows[] = {
      {"LF", {{"abc\ndef\n"}, {"x\n"}}, 2, 1, 0, ""},
      {"CR LF leaves the next line unread", {{"abc\r\ndef\ngh"}, {"x\n"}}, 2, 1, 0, "gh"},
      {"CR alone does not end the line", {{"a\rb\n"}, {"x\n"}}, 2, 2, 0, ""},
      {"CR and LF split across reads", {{"abc\r"}, {"\nrest\n"}, {"x\n"}}, 3, 3, 0, ""},
      {"line longer than a block", {{std::string(300, 'y') + "\nz\n"}, {"x\n"}}, 2, 3, 0, ""},
      {"Ctrl-Z ends input and stays unread", {{"ab\x1a\n"}, {"x\n"}}, 3, 1, 0, "\x1a\n"},
      {"Ctrl-Z right after CR", {{"ab\r\x1a"}, {"x\n"}}, 2, 1, 0, "\x1a"},
      {"end of input stays met", {}, 3, 1, 0, ""},
      {"end of input mid-line", {{"abc"}}, 2, 2, 0, ""},
      // The buffer's old bytes are not read again once a read gives none.
      {"end of input after whole lines", {{"\nab\n"}, {""}, {"x\n"}}, 4, 2, 0, ""},
      {"broken pipe is end of input", {{"", platform::ErrorBrokenPipe}, {"x\n"}}, 2, 1, 0, ""},
      {"a failed read is recorded", {{"", platform::ErrorAccessDenied}}, 1, 1, 5, ""},
  };
  for (const SkipRow& row : rows) {
    SCOPED_TRACE(row.name);
    platform_double::Reset();
    Fake().reads.assign(row.input.begin(), row.input.end());
    ConsoleChannel console;
    for (int i = 0; i < row.skips; ++i) {
      if (i > 0) console.CheckStatement(TestSite);
      console.SkipLine();
    }
    EXPECT_EQ(Fake().read_sizes.size(), row.reads);
    EXPECT_EQ(console.PendingErrorCode(), row.pending);
    EXPECT_EQ(Unread(console), row.unread);
    for (const std::uint32_t size : Fake().read_sizes) EXPECT_EQ(size, ChannelBufferSize);
  }
}

}  // namespace
}  // namespace runtime
