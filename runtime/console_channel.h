// ConsoleChannel is the program's only input and output: a buffered text
// writer on standard output and a line reader on standard input. The report
// code drives it in statements: a few writes closed by FlushIfConsole or
// EndLine, or one SkipLine, then one CheckStatement (held to it in the test
// builds: runtime/statement_grouping.h). A refused read or write
// raises nothing; it records a code in PendingErrorCode, and the check after
// the statement ends the program with a one-line message and that code as the
// exit status. One instance lives, statically, for the whole run.
#ifndef MATRIX_REPORT_RUNTIME_CONSOLE_CHANNEL_H_
#define MATRIX_REPORT_RUNTIME_CONSOLE_CHANNEL_H_

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/platform.h"
#include "runtime/statement_grouping.h"

namespace runtime {

// The identifier of a check site, shown in the stop message as eight
// hexadecimal digits. Each site passes a constant of its own, so the value is
// an immediate in the code: nothing to relocate, nothing in writable memory.
using StatementLocation = std::uint32_t;

// Codes the channel records itself, beside the operating system's.
inline constexpr std::int32_t FileNotOpenForInput = 104;
inline constexpr std::int32_t FileNotOpenForOutput = 105;

inline constexpr std::uint32_t ChannelBufferSize = 128;
// The longest append that may be stored before its room is checked: the
// buffer has this many bytes beyond a full block.
inline constexpr std::uint32_t ChannelShortAppend = 24;

class ConsoleChannel {
 public:
  // Both sides start closed; the first write opens the output side and the
  // first SkipLine the input side.
  constexpr ConsoleChannel() = default;
  ConsoleChannel(const ConsoleChannel&) = delete;
  ConsoleChannel& operator=(const ConsoleChannel&) = delete;

  // Appends the bytes as they are. A buffer that becomes full is written out
  // at once; if that fails, its bytes and the rest of this write are lost.
  [[gnu::always_inline]] void WriteText(std::string_view text) {
    statement_.Write();
    if (text.size() <= ChannelShortAppend) {
      const std::ptrdiff_t mark = output_mark_;
      std::copy_n(text.data(), text.size(), BlockEnd() + mark);
      Appended(mark, mark + static_cast<std::ptrdiff_t>(text.size()));
    } else {
      AppendInBlocks(text.data(), text.size());
    }
  }
  // Appends the value in decimal, a minus sign first when negative.
  void WriteInteger(std::int32_t value) {
    statement_.Write();
    if (static_cast<std::uint32_t>(value) < 10) {
      const std::ptrdiff_t mark = output_mark_;
      BlockEnd()[mark] = static_cast<char8_t>(u8'0' + value);
      Appended(mark, mark + 1);
    } else {
      AppendInteger(value);
    }
  }
  // Appends the value in decimal, then the text: what WriteInteger and
  // WriteText do one after the other. A single digit and a text of at most
  // three bytes are stored together, four bytes at once (what lies past
  // them counts for nothing), with one check of the room.
  [[gnu::always_inline]] void WriteIntegerThenText(std::int32_t value, std::string_view text) {
    if (static_cast<std::uint32_t>(value) >= 10 || text.size() >= DigitAndTextSize) {
      WriteInteger(value);
      WriteText(text);
      return;
    }
    statement_.Write();
    const std::ptrdiff_t mark = output_mark_;
    // The digits' codes are '0' with the value in the four bits '0' leaves
    // clear, so that the compiler may merge them with the text's bytes.
    DigitAndText bytes{static_cast<char8_t>(u8'0' | value)};
    std::copy_n(text.data(), text.size(), bytes.begin() + 1);
    std::memcpy(BlockEnd() + mark, bytes.data(), bytes.size());
    std::ptrdiff_t end = mark + 1 + static_cast<std::ptrdiff_t>(text.size());
    if (end >= 0) [[unlikely]] {
      end = OverflowAfterDigit(end, text);
    }
    output_mark_ = end;
  }
  // Appends the 23-character scientific form (runtime/number_text.h).
  void WriteReal(double value);
  // Appends CR LF, then does what FlushIfConsole does.
  void EndLine() {
    WriteText("\r\n");
    if (Unwritten()) [[unlikely]] {
      WriteStatementOut();
    }
    statement_.Close("EndLine");
  }
  // On a console, writes the buffered bytes out now; otherwise does nothing.
  void FlushIfConsole() {
    if (Unwritten()) [[unlikely]] {
      WriteStatementOut();
    }
    statement_.Close("FlushIfConsole");
  }

  // Reads and discards standard input through the first LF. End of input
  // (no more bytes, a broken pipe, or a Ctrl-Z, which stays unread) also ends
  // it, and stays met for every later call.
  [[gnu::cold]] void SkipLine();

  // Ends the program through StopWithRunError when a failure is recorded;
  // otherwise returns, `location` being the one the message shows.
  void CheckStatement(StatementLocation location) {
    statement_.Check();
    // Both tests are made and then joined, with no branch between them:
    // where an append's usual path has shown the output plain, the compiler
    // drops the pair, and after a console's write it tests the code first.
    // NOLINTNEXTLINE(readability-implicit-bool-conversion): the join is meant
    if (Held() & (pending_error_code_ != 0)) [[unlikely]] {
      StopAt(location);
    }
  }

  // Writes out the buffer, then "Runtime error CCC at LLLLLLLL" straight to
  // standard output, failures ignored, and exits with the code cut to its low
  // 8 bits (255 where the cut leaves 0, so that a stop never reports success).
  [[noreturn, gnu::cold]] void StopWithRunError(std::int32_t code, StatementLocation location);

  // The normal end: writes out what the buffer holds and exits with status 0.
  // A failure of that last write stops the program like any statement's.
  [[noreturn]] void EndRun(StatementLocation location);

  // The last failure recorded, 0 while there is none.
  std::int32_t PendingErrorCode() const { return pending_error_code_; }

  // Input read from the device that SkipLine has not consumed.
  std::string_view UnreadInput() const {
    return {input_buffer_.data() + input_position_, input_end_ - input_position_};
  }

 private:
  static constexpr std::size_t LongestInteger = 11;  // "-2147483648"
  static_assert(LongestInteger <= ChannelShortAppend);
  // A digit and the text after it, stored at once.
  static constexpr std::size_t DigitAndTextSize = 4;
  static_assert(DigitAndTextSize <= ChannelShortAppend);
  using DigitAndText = std::array<char8_t, DigitAndTextSize>;

  // Tells the compiler what the channel's own state guarantees, so that the
  // code does not test it again. The unit tests' build checks it and aborts
  // where it fails; the program's build takes it as given.
  [[gnu::always_inline]] static void Known(bool fact) {
    if constexpr (HoldsStatements) {
      if (!fact) std::abort();
    } else if (!fact) {
      __builtin_unreachable();
    }
  }
  // Whether the output is held or a console's (see output_mark_): only then
  // has the end of a statement anything to do. After an append's usual path
  // on plain output the compiler knows the answer is no.
  bool Held() const { return output_mark_ >= 0; }
  // Whether a console's buffer holds bytes; held output keeps output_mark_
  // at 0.
  bool Unwritten() const { return output_mark_ > 0; }
  bool Plain() const { return output_open_ && !console_ && pending_error_code_ == 0; }
  std::size_t Fill() const {
    if (!Held()) return OutputFill();
    return console_ ? static_cast<std::size_t>(output_mark_) : held_fill_;
  }
  // output_mark_ as a place in the buffer, and back.
  static std::size_t FillOf(std::ptrdiff_t mark) {
    return static_cast<std::size_t>(mark + std::ptrdiff_t{ChannelBufferSize});
  }
  static std::ptrdiff_t MarkOf(std::size_t fill) {
    return static_cast<std::ptrdiff_t>(fill) - std::ptrdiff_t{ChannelBufferSize};
  }
  std::size_t OutputFill() const { return FillOf(output_mark_); }
  void SetOutputFill(std::size_t fill) { output_mark_ = MarkOf(fill); }
  char8_t* BlockEnd() { return output_buffer_.data() + ChannelBufferSize; }
  // Where the buffered bytes begin: past the block end on a console, at the
  // start otherwise (see output_mark_).
  char8_t* Base() { return console_ ? BlockEnd() : output_buffer_.data(); }
  [[gnu::noinline]] void SetFill(std::size_t fill);
  // A console's statement is written out in one call from where its bytes
  // stand, and the buffer emptied; when the write fails they are lost and
  // the code recorded. Called only where output_mark_ is above 0: on a
  // console, bytes to write; held output keeps its mark at 0.
  [[gnu::always_inline]] void WriteStatementOut() {
    const auto size = static_cast<std::uint32_t>(output_mark_);
    output_mark_ = 0;
    if (!platform::WriteFile(output_, BlockEnd(), size)) [[unlikely]] {
      RecordWriteFailure();
    }
  }
  [[gnu::noinline, gnu::cold]] void RecordWriteFailure();
  [[gnu::cold]] bool OpenOutput();
  [[gnu::cold]] bool OpenInput();
  // A short append stores its bytes first, at most ChannelShortAppend past
  // `from`, where output_mark_ stood, then moves it to `end`: the sign of
  // `end` finds the rare case, a full buffer or held output, for Overflow to
  // settle. That path stores `from` again before the call, so that every
  // path stores output_mark_ before anything may read it: the compiler drops
  // the store between two appends of a statement.
  void Appended(std::ptrdiff_t from, std::ptrdiff_t end) {
    if (end >= 0) [[unlikely]] {
      output_mark_ = from;
      end = MarkOf(Overflow(FillOf(from), FillOf(end)));
    }
    output_mark_ = end;
  }
  // On a console whose buffer the bytes leave short of full, they are where
  // they belong already, its usual case.
  [[gnu::noinline]] std::size_t Overflow(std::size_t from, std::size_t end) {
    if (console_ && end < std::size_t{2} * ChannelBufferSize) return end;
    return OverflowRarely(from, end);
  }
  std::size_t OverflowRarely(std::size_t from, std::size_t end);
  [[gnu::cold]] void AppendInBlocks(const char* bytes, std::size_t size);
  [[gnu::cold]] void AppendInteger(std::int32_t value);
  // Where output_mark_ stands after a digit and a text stored after it, up
  // to `end`, past a full buffer. On a console whose buffer they leave short
  // of full they are where they belong already, its usual case, and the
  // buffer holds them: the statement's end need not ask.
  [[gnu::always_inline]] std::ptrdiff_t OverflowAfterDigit(std::ptrdiff_t end,
                                                           std::string_view text) {
    if (console_ && end < std::ptrdiff_t{ChannelBufferSize}) {
      Known(end > 0);  // a console's mark is never below 0
      return end;
    }
    return OverflowAfterDigitRarely(end, text);
  }
  [[gnu::cold]] std::ptrdiff_t OverflowAfterDigitRarely(std::ptrdiff_t end, std::string_view text);
  [[noreturn, gnu::cold]] void StopAt(StatementLocation location);
  bool WriteOut(std::size_t size);
  [[gnu::cold]] bool RefillInput();
  [[gnu::noinline]] void Record(std::int32_t code);
  void Record(std::uint32_t system_code) { Record(static_cast<std::int32_t>(system_code)); }

  // Where the next short append stores its bytes, counted from the end of a
  // full block, so that the sign of the sum after an append tells whether
  // the block is full. While the output is plain (open, not a console, no
  // failure recorded) that is the fill less ChannelBufferSize, below 0. On
  // an open console it is the fill itself, the buffer beginning at the block
  // end: every append takes the out-of-line path, which has only to find
  // the bytes where they were stored, and the end of a statement writes them
  // out from there. Otherwise the output is held: output_mark_ stays at 0,
  // the fill is in held_fill_, and every append and every statement's end
  // takes the out-of-line path, which opens the output and stops after a
  // failure. The buffer holds char8_t, which
  // unlike char aliases nothing else, and on 64-bit machines the mark is of
  // a type the report's own data does not share (on 32-bit ones it has the
  // cells' type): the compiler keeps it in a register through a statement's
  // appends.
  std::ptrdiff_t output_mark_ = 0;
  std::size_t held_fill_ = 0;
  bool console_ = false;
  bool output_open_ = false;
  [[no_unique_address]] StatementGuard statement_;
  std::int32_t pending_error_code_ = 0;
  platform::Handle output_ = platform::NullHandle;
  // A block, then on a console a block beyond it, then the room a short
  // append may store past either.
  std::array<char8_t, 2 * ChannelBufferSize + ChannelShortAppend> output_buffer_{};

  bool input_open_ = false;
  bool input_ended_ = false;
  platform::Handle input_ = platform::NullHandle;
  std::uint32_t input_position_ = 0;
  std::uint32_t input_end_ = 0;
  std::array<char, ChannelBufferSize> input_buffer_{};
};

}  // namespace runtime

#endif  // MATRIX_REPORT_RUNTIME_CONSOLE_CHANNEL_H_
