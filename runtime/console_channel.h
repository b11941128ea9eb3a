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

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/platform.h"
#include "runtime/statement_grouping.h"

namespace runtime {

// The identifier of a check site, shown in the stop message as eight
// hexadecimal digits; each site passes a constant of its own.
using StatementLocation = std::uint32_t;

// Codes the channel records itself, beside the operating system's.
inline constexpr std::int32_t FileNotOpenForInput = 104;
inline constexpr std::int32_t FileNotOpenForOutput = 105;

// The output buffer's size, and the most bytes one input read asks for.
inline constexpr std::uint32_t ChannelBufferSize = 128;

// The channel: its output side, its input side and the failure recorded.
class ConsoleChannel {
 public:
  // Both sides start closed; the first write opens the output side and the
  // first SkipLine the input side.
  constexpr ConsoleChannel() = default;
  ConsoleChannel(const ConsoleChannel&) = delete;
  ConsoleChannel& operator=(const ConsoleChannel&) = delete;

  // Appends the bytes as they are. A buffer that becomes full is written out
  // at once; if that fails, its bytes and the rest of this write are lost.
  void WriteText(std::string_view text) {
    statement_.Write();
    Append(text.data(), text.size());
  }
  // Appends the value in decimal, a minus sign first when negative. A single
  // digit, as every value of the matrix is, is appended as it stands.
  void WriteInteger(std::int32_t value) {
    if (value >= 0 && value <= 9) {
      const char digit = static_cast<char>('0' + value);
      WriteText({&digit, 1});
    } else {
      WriteDigits(value);
    }
  }
  // Appends the 23-character scientific form (runtime/number_text.h).
  void WriteReal(double value);
  // Appends CR LF, then does what FlushIfConsole does.
  void EndLine() {
    WriteText("\r\n");
    EndStatement();
    statement_.Close("EndLine");
  }
  // On a console, writes the buffered bytes out now; otherwise does nothing.
  void FlushIfConsole() {
    EndStatement();
    statement_.Close("FlushIfConsole");
  }

  // Reads and discards standard input through the first LF. End of input
  // (no more bytes, a broken pipe, or a Ctrl-Z, which stays unread) also ends
  // it, and stays met for every later call.
  void SkipLine();

  // Ends the program through StopWithRunError when a failure is recorded;
  // otherwise returns, `location` being the one the message shows.
  void CheckStatement(StatementLocation location) {
    statement_.Check();
    if (pending_error_code_ != 0) StopAt(location);
  }

  // Writes out the buffer, then "Runtime error CCC at LLLLLLLL" straight to
  // standard output, failures ignored, and exits with the code cut to its low
  // 8 bits (255 where the cut leaves 0, so that a stop never reports success).
  [[noreturn]] void StopWithRunError(std::int32_t code, StatementLocation location);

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
  // WriteInteger of a value of more than one character.
  void WriteDigits(std::int32_t value);
  // Appends the bytes: copied where the side is open and they leave room in
  // the buffer, otherwise by AppendInBlocks.
  void Append(const char* bytes, std::size_t size) {
    if (output_open_ && size < ChannelBufferSize - output_fill_) {
      std::memcpy(output_buffer_.data() + output_fill_, bytes, size);
      output_fill_ += static_cast<std::uint32_t>(size);
    } else {
      AppendInBlocks(bytes, size);
    }
  }
  // The end of a statement: a console's bytes are written out, if any.
  void EndStatement() {
    if (console_ && output_fill_ != 0) WriteOut();
  }
  // Opens the output side where needed, then fills the buffer and writes it
  // out as often as the bytes fill it, and keeps the rest.
  void AppendInBlocks(const char* bytes, std::size_t size);
  bool OpenOutput();
  bool OpenInput();
  // Writes the buffered bytes out and empties the buffer; on failure they are
  // lost and the code is recorded.
  bool WriteOut() {
    const std::uint32_t size = output_fill_;
    output_fill_ = 0;
    if (platform::WriteFile(output_, output_buffer_.data(), size)) return true;
    Record(platform::GetLastError());
    return false;
  }
  bool RefillInput();
  [[noreturn]] void StopAt(StatementLocation location);
  void Record(std::int32_t code) { pending_error_code_ = code; }
  void Record(std::uint32_t system_code) { Record(static_cast<std::int32_t>(system_code)); }

  bool output_open_ = false;
  bool console_ = false;  // decided once, when the output side opens
  platform::Handle output_ = platform::NullHandle;
  std::uint32_t output_fill_ = 0;
  std::array<char, ChannelBufferSize> output_buffer_{};

  bool input_open_ = false;
  bool input_ended_ = false;
  platform::Handle input_ = platform::NullHandle;
  std::uint32_t input_position_ = 0;
  std::uint32_t input_end_ = 0;
  std::array<char, ChannelBufferSize> input_buffer_{};

  std::int32_t pending_error_code_ = 0;
  [[no_unique_address]] StatementGuard statement_;
};

}  // namespace runtime

#endif  // MATRIX_REPORT_RUNTIME_CONSOLE_CHANNEL_H_
