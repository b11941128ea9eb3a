/*
 * Answers the platform calls from one in-memory system, so a test can script results and inspect
 * what was asked. Each call reads its script from that shared state and records itself there,
 * failed reads and writes included. Failures leave their code for GetLastError, and a process exit
 * becomes a jump back into RunUntilExit.
 */
#include "platform/platform_double.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace platform_double {
namespace {

System& Current() {
  static System system;
  return system;
}

bool Fail(std::uint32_t code) {
  Current().last_error = code;
  return false;
}

// Null and invalid values count as not open even when the script assigns them as standard handles.
// A closed handle stays closed until Reset.
bool IsOpen(platform::Handle handle) {
  const System& system = Current();
  const bool known = handle == system.std_input || handle == system.std_output;
  return known && handle != platform::NullHandle && handle != platform::InvalidHandleValue &&
         std::find(system.closed.begin(), system.closed.end(), handle) == system.closed.end();
}

}  // namespace

std::jmp_buf* ExitTarget = nullptr;

System& Fake() { return Current(); }

// Assigns in place, so references obtained from Fake() stay valid and see the fresh state.
void Reset() { Current() = System{}; }

std::string System::Output() const {
  std::string output;
  for (const WriteCall& call : writes) {
    if (call.succeeded && call.handle == std_output) output += call.bytes;
  }
  return output;
}

std::vector<std::size_t> System::WriteSizes() const {
  std::vector<std::size_t> sizes;
  for (const WriteCall& call : writes) {
    if (call.succeeded && call.handle == std_output) sizes.push_back(call.bytes.size());
  }
  return sizes;
}

}  // namespace platform_double

namespace platform {

using platform_double::Current;
using platform_double::System;

Handle GetStdHandle(StdHandleKind kind) {
  return kind == StdHandleKind::Input ? Current().std_input : Current().std_output;
}

FileType GetFileType(Handle handle) {
  System& system = Current();
  ++system.file_type_queries;
  if (handle != system.std_output || !platform_double::IsOpen(handle)) return FileType::Unknown;
  return system.output_type;
}

bool WriteFile(Handle handle, const void* data, std::uint32_t size) {
  System& system = Current();
  // Failed writes are recorded too, so they also use up a number: with failing_writes {2: 112},
  // the second call fails with 112 and the third succeeds.
  const int call_number = static_cast<int>(system.writes.size()) + 1;
  std::uint32_t code = platform_double::IsOpen(handle) ? 0 : ErrorInvalidHandle;
  // A handle that is not open takes precedence over a scripted failure.
  if (const auto failure = system.failing_writes.find(call_number);
      code == 0 && failure != system.failing_writes.end()) {
    code = failure->second;
  }
  system.writes.push_back({handle, std::string(static_cast<const char*>(data), size), code == 0});
  return code == 0 || platform_double::Fail(code);
}

bool ReadFile(Handle handle, void* buffer, std::uint32_t size, std::uint32_t* received) {
  System& system = Current();
  system.read_sizes.push_back(size);
  system.writes_before_read.push_back(system.writes.size());
  *received = 0;
  if (!platform_double::IsOpen(handle)) return platform_double::Fail(ErrorInvalidHandle);
  if (system.reads.empty()) return true;
  platform_double::ReadStep& step = system.reads.front();
  if (step.error != 0) {
    const std::uint32_t code = step.error;
    system.reads.pop_front();
    return platform_double::Fail(code);
  }
  *received = static_cast<std::uint32_t>(std::min<std::size_t>(size, step.bytes.size()));
  std::memcpy(buffer, step.bytes.data(), *received);
  // What did not fit stays at the front: "abcdef" read with size 4 gives "abcd", then "ef".
  step.bytes.erase(0, *received);
  if (step.bytes.empty()) system.reads.pop_front();
  return true;
}

std::uint32_t GetLastError() { return Current().last_error; }

bool CloseHandle(Handle handle) {
  if (!platform_double::IsOpen(handle)) return platform_double::Fail(ErrorInvalidHandle);
  Current().closed.push_back(handle);
  return true;
}

void ExitProcess(std::uint32_t status) {
  // Stored before the jump, because RunUntilExit reads it after landing. With no target set the
  // process aborts, as this function must not return.
  Current().exit_status = status;
  if (platform_double::ExitTarget == nullptr) std::abort();
  std::longjmp(*platform_double::ExitTarget, 1);
}

}  // namespace platform
