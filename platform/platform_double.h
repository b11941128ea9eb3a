// A scripted operating system for unit tests. The test sets up the script in
// Fake() (the standard handles, the output's device type, which writes fail,
// what each read delivers), runs code under RunUntilExit, and reads back what
// the code did: every write attempted, the handles given up, the exit status.
#ifndef MATRIX_REPORT_PLATFORM_PLATFORM_DOUBLE_H_
#define MATRIX_REPORT_PLATFORM_PLATFORM_DOUBLE_H_

#include <csetjmp>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace platform_double {

inline constexpr platform::Handle InputHandle{0x10};
inline constexpr platform::Handle OutputHandle{0x20};

// One answer to ReadFile: bytes (more than the read asks for are kept for the
// next read), or a failure with `error` when it is not 0.
struct ReadStep {
  std::string bytes;
  std::uint32_t error = 0;
};

struct WriteCall {
  platform::Handle handle;
  std::string bytes;
  bool succeeded;
};

struct System {
  // The script.
  platform::Handle std_input = InputHandle;
  platform::Handle std_output = OutputHandle;
  platform::FileType output_type = platform::FileType::Disk;
  std::map<int, std::uint32_t> failing_writes;  // WriteFile call number, from 1 -> error code
  std::deque<ReadStep> reads;                   // once used up, reads give end of input

  // What happened.
  std::vector<WriteCall> writes;
  std::vector<std::uint32_t> read_sizes;
  std::vector<std::size_t> writes_before_read;  // for each read, the writes made before it
  std::vector<platform::Handle> closed;
  int file_type_queries = 0;
  std::uint32_t last_error = 0;
  std::optional<std::uint32_t> exit_status;

  // The bytes that reached standard output, in order.
  std::string Output() const;
  // The byte counts of the writes that reached standard output.
  std::vector<std::size_t> WriteSizes() const;
};

// The scripted system every platform call answers from. Reset() gives a new
// one: both handles present, output a disk file, no failures, empty input.
System& Fake();
void Reset();

// Where ExitProcess jumps back to; set only inside RunUntilExit.
extern std::jmp_buf* ExitTarget;

// Runs `body` and returns the exit status it ended the process with, or
// nothing when it returned. `body` must hold no object with a destructor
// across the exit.
template <typename Body>
std::optional<std::uint32_t> RunUntilExit(Body&& body) {
  std::jmp_buf target;
  ExitTarget = &target;
  if (setjmp(target) == 0) {
    body();
    ExitTarget = nullptr;
    return std::nullopt;
  }
  ExitTarget = nullptr;
  return Fake().exit_status;
}

}  // namespace platform_double

#endif  // MATRIX_REPORT_PLATFORM_PLATFORM_DOUBLE_H_
