#include "runtime/console_channel.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "runtime/number_text.h"

namespace runtime {
namespace {

constexpr char EndOfInputMark = 26;  // Ctrl-Z

// "Runtime error", the code right-aligned to end at character 17, " at ",
// and the location in upper-case hexadecimal over the template's zeros.
constexpr std::string_view StopMessageTemplate = "Runtime error     at 00000000\r\n";
constexpr std::size_t StopCodeEnd = 17;
constexpr std::size_t StopLocationEnd = 29;

// Writes `value` in `base` right to left, ending just before `end`: at least
// one digit, no fill. Returns where the digits begin.
char* PutDigits(char* end, std::uint32_t value, std::uint32_t base) {
  do {
    *--end = "0123456789ABCDEF"[value % base];
    value /= base;
  } while (value != 0);
  return end;
}

}  // namespace

void ConsoleChannel::WriteDigits(std::int32_t value) {
  std::array<char, 11> text{};  // "-2147483648"
  const auto bits = static_cast<std::uint32_t>(value);
  char* begin = PutDigits(text.data() + text.size(), value < 0 ? 0u - bits : bits, 10);
  if (value < 0) *--begin = '-';
  WriteText({begin, static_cast<std::size_t>(text.data() + text.size() - begin)});
}

void ConsoleChannel::WriteReal(double value) {
  const RealText text = FormatReal(value);
  WriteText({text.data(), text.size()});
}

void ConsoleChannel::SkipLine() {
  statement_.Read();
  if (input_ended_ || !OpenInput()) return;
  // Everything through the first LF goes; a CR needs no case of its own,
  // since the LF after it ends the line in any event.
  for (;;) {
    if (input_position_ == input_end_ && !RefillInput()) return;
    const char next = input_buffer_[input_position_];
    if (next == EndOfInputMark) {
      input_ended_ = true;
      return;
    }
    ++input_position_;
    if (next == '\n') return;
  }
}

void ConsoleChannel::StopAt(StatementLocation location) {
  StopWithRunError(pending_error_code_, location);
}

void ConsoleChannel::StopWithRunError(std::int32_t code, StatementLocation location) {
  std::uint32_t status = static_cast<std::uint32_t>(code) & 0xFFu;
  if (status == 0) status = 255;

  if (output_open_ && output_fill_ > 0) WriteOut();

  std::array<char, StopMessageTemplate.size()> message{};
  std::copy(StopMessageTemplate.begin(), StopMessageTemplate.end(), message.begin());
  PutDigits(message.data() + StopCodeEnd, status, 10);
  PutDigits(message.data() + StopLocationEnd, location, 16);
  platform::WriteFile(platform::GetStdHandle(platform::StdHandleKind::Output), message.data(),
                      static_cast<std::uint32_t>(message.size()));

  platform::ExitProcess(status);
}

void ConsoleChannel::EndRun(StatementLocation location) {
  statement_.End();
  if (output_open_ && output_fill_ > 0 && !WriteOut()) StopAt(location);
  platform::ExitProcess(0);
}

bool ConsoleChannel::OpenOutput() {
  if (output_open_) return true;
  const platform::Handle handle = platform::GetStdHandle(platform::StdHandleKind::Output);
  if (handle == platform::InvalidHandleValue) {
    Record(FileNotOpenForOutput);
    return false;
  }
  const platform::FileType type = platform::GetFileType(handle);
  if (type == platform::FileType::Unknown) {
    platform::CloseHandle(handle);
    Record(FileNotOpenForOutput);
    return false;
  }
  output_ = handle;
  console_ = type == platform::FileType::Char;
  output_open_ = true;
  return true;
}

bool ConsoleChannel::OpenInput() {
  if (input_open_) return true;
  const platform::Handle handle = platform::GetStdHandle(platform::StdHandleKind::Input);
  if (handle == platform::InvalidHandleValue) {
    Record(FileNotOpenForInput);
    return false;
  }
  input_ = handle;
  input_open_ = true;
  return true;
}

void ConsoleChannel::AppendInBlocks(const char* bytes, std::size_t size) {
  if (!OpenOutput()) return;
  // Whatever fills the buffer to exactly full is written out at once.
  while (size >= ChannelBufferSize - output_fill_) {
    const std::size_t room = ChannelBufferSize - output_fill_;
    std::memcpy(output_buffer_.data() + output_fill_, bytes, room);
    bytes += room;
    size -= room;
    output_fill_ = ChannelBufferSize;
    if (!WriteOut()) return;
  }
  std::memcpy(output_buffer_.data() + output_fill_, bytes, size);
  output_fill_ += static_cast<std::uint32_t>(size);
}

// Reads the next block of input. Returns false at end of input (no bytes, or
// a broken pipe, neither a failure) and when the read fails (code recorded).
bool ConsoleChannel::RefillInput() {
  std::uint32_t received = 0;
  if (!platform::ReadFile(input_, input_buffer_.data(), ChannelBufferSize, &received)) {
    const std::uint32_t code = platform::GetLastError();
    if (code == platform::ErrorBrokenPipe) {
      input_ended_ = true;
    } else {
      Record(code);
    }
    return false;
  }
  if (received == 0) {
    input_ended_ = true;
    return false;
  }
  input_position_ = 0;
  input_end_ = received;
  return true;
}

}  // namespace runtime
