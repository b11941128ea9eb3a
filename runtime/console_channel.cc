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

// The digits go straight into the buffer, whose room beyond a full block
// holds the longest.
void ConsoleChannel::AppendInteger(std::int32_t value) {
  std::array<char, LongestInteger> text{};
  const auto bits = static_cast<std::uint32_t>(value);
  char* begin = PutDigits(text.end(), value < 0 ? 0u - bits : bits, 10);
  if (value < 0) *--begin = '-';
  const std::ptrdiff_t mark = output_mark_;
  const std::ptrdiff_t size = text.end() - begin;
  std::memcpy(BlockEnd() + mark, begin, static_cast<std::size_t>(size));
  Appended(mark, mark + size);
}

// Where output_mark_ stands after a digit and a text stored after it, up to
// `end`, past a full buffer, when they do not simply stand on in a console's
// buffer. Where the digit leaves room in plain output, the text fills the
// buffer: one append of the two does what the two apart do. Otherwise the
// two appends go apart, so that a failed write of the digit's block loses
// the digit alone and the text goes on into the emptied buffer.
std::ptrdiff_t ConsoleChannel::OverflowAfterDigitRarely(std::ptrdiff_t end, std::string_view text) {
  const std::size_t to = FillOf(end);
  const std::size_t from = to - text.size() - 1;
  output_mark_ = MarkOf(from);
  if (from + 1 < ChannelBufferSize) return MarkOf(Overflow(from, to));
  output_mark_ = MarkOf(Overflow(from, from + 1));
  AppendInBlocks(text.data(), text.size());
  return output_mark_;
}

void ConsoleChannel::WriteReal(double value) {
  statement_.Write();
  static_assert(RealTextSize <= ChannelShortAppend);
  const RealText text = FormatReal(value);
  const std::ptrdiff_t mark = output_mark_;
  std::memcpy(BlockEnd() + mark, text.data(), text.size());
  Appended(mark, mark + std::ptrdiff_t{RealTextSize});
}

void ConsoleChannel::SetFill(std::size_t fill) {
  if (console_) {  // console_ implies open
    output_mark_ = static_cast<std::ptrdiff_t>(fill);
  } else if (Plain()) {
    SetOutputFill(fill);
  } else {
    held_fill_ = fill;
    output_mark_ = 0;
  }
}

void ConsoleChannel::Record(std::int32_t code) {
  const std::size_t fill = Fill();
  pending_error_code_ = code;
  SetFill(fill);
}

void ConsoleChannel::RecordWriteFailure() { Record(platform::GetLastError()); }

// Returns where the fill stands after the last append, whose bytes lie
// from `from` to `end`, past a full buffer. On a console they lie where
// they belong, after the statement's earlier bytes; a buffer they fill is
// written out and what lies beyond moved to its start, or lost with it when
// the write fails. Plain output has filled its buffer, which goes the same
// way. Output not yet open is opened first, the bytes then being the first
// of its buffer, or dropped when it cannot be. Held output took the bytes
// past the full mark: they are appended to the held fill.
std::size_t ConsoleChannel::OverflowRarely(std::size_t from, std::size_t end) {
  if (console_ || from < ChannelBufferSize) {
    if (!WriteOut(ChannelBufferSize)) return OutputFill();
  } else if (output_open_) {
    // The blocks are filled and written out below the full mark, clear of
    // the bytes.
    AppendInBlocks(reinterpret_cast<const char*>(BlockEnd()), end - ChannelBufferSize);
    return OutputFill();
  } else if (!OpenOutput()) {
    return ChannelBufferSize;
  } else if (console_) {
    return end;
  }
  // All the room beyond is copied, a fixed size the compiler copies inline;
  // what lies past the bytes is never read.
  char8_t* const base = Base();
  std::memcpy(base, base + ChannelBufferSize, ChannelShortAppend);
  return end - ChannelBufferSize;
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

  if (output_open_ && Fill() > 0) WriteOut(Fill());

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
  if (output_open_ && Fill() > 0 && !WriteOut(Fill())) StopAt(location);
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
  SetFill(0);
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
  std::size_t fill = Fill();
  char8_t* const base = Base();
  while (size >= ChannelBufferSize - fill) {
    const std::size_t room = ChannelBufferSize - fill;
    std::memcpy(base + fill, bytes, room);
    bytes += room;
    size -= room;
    if (!WriteOut(ChannelBufferSize)) return;
    fill = 0;
  }
  std::memcpy(base + fill, bytes, size);
  SetFill(fill + size);
}

// Writes the first `size` bytes of the buffer out and empties it; on failure
// its bytes are lost and the code is recorded.
bool ConsoleChannel::WriteOut(std::size_t size) {
  const bool ok = platform::WriteFile(output_, Base(), static_cast<std::uint32_t>(size));
  if (!ok) {
    Record(platform::GetLastError());
  } else if (!Held()) {  // plain output stays plain
    SetOutputFill(0);
    return true;
  }
  SetFill(0);
  return ok;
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
