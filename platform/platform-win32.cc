// The platform services on Windows: the real console and process services,
// with a write loop that carries a partial write on to the end, and waits on
// pipe ends in non-waiting mode as a waiting handle would block.
#include <windows.h>

#include <algorithm>
#include <cstddef>

#include "platform/platform.h"
#include "platform/win32_calls.h"

namespace platform {

#ifdef MATRIX_REPORT_SCRIPTED_CALLS
win32::Calls win32::calls = {::GetFileType,
                             ::GetNamedPipeHandleStateA,
                             ::WriteFile,
                             ::ReadFile,
                             ::Sleep,
                             ::WaitForSingleObject,
                             ::QueryPerformanceCounter,
                             ::QueryPerformanceFrequency};
#endif

namespace {

HANDLE Native(Handle handle) {
  return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(handle));
}

bool IsPipe(HANDLE handle) { return WIN32_CALL(GetFileType)(handle) == FILE_TYPE_PIPE; }

// A pipe end in PIPE_NOWAIT mode answers at once: a write moves no bytes while
// the pipe is full, a read fails with ERROR_NO_DATA while it is empty. The
// mode is only read, never changed: the pipe is shared with whoever started
// the program.
bool IsNonWaitingPipe(HANDLE handle) {
  DWORD state = 0;
  return IsPipe(handle) &&
         WIN32_CALL(GetNamedPipeHandleStateA)(handle, &state, nullptr, nullptr, nullptr, nullptr,
                                              0) &&
         (state & PIPE_NOWAIT) != 0;
}

constexpr DWORD FirstPauseMs = 1;
constexpr DWORD LongestPauseMs = 50;

// The performance counter's reading, in its own units; 0 where it cannot be
// read.
LONGLONG Counter() {
  LARGE_INTEGER now{};
  return WIN32_CALL(QueryPerformanceCounter)(&now) ? now.QuadPart : 0;
}

// Whether at least half of `ms` has passed since `start` by the performance
// counter (a sleep may end a little before its time), or the counter cannot
// tell.
bool Slept(LONGLONG start, DWORD ms) {
  LARGE_INTEGER frequency{};
  if (!WIN32_CALL(QueryPerformanceFrequency)(&frequency) || start == 0) return true;
  return (Counter() - start) * 2000 >= LONGLONG{ms} * frequency.QuadPart;
}

// Sleeps `ms` milliseconds: with Sleep, and where that came back before its
// time (something answered it without sleeping), by waiting as long on the
// process's own handle, which is signalled only once the process has ended.
// Returns false, with the last error ERROR_GEN_FAILURE, when neither took its
// time: the caller fails rather than spin.
bool SleepFor(DWORD ms) {
  const LONGLONG start = Counter();
  WIN32_CALL(Sleep)(ms);
  if (Slept(start, ms)) return true;
  WIN32_CALL(WaitForSingleObject)(::GetCurrentProcess(), ms);
  if (Slept(start, ms)) return true;
  ::SetLastError(ErrorGenFailure);
  return false;
}

// Gives the other end of a non-waiting pipe time to make room or send bytes,
// for one read or write: the first pause is 1 ms, each later one twice as long
// as the one before, up to 50 ms, so that a long wait costs a few wake-ups a
// second rather than a share of a core. Progress starts the pacing over.
class PipeWait {
 public:
  // False, with the last error set, when no sleep can be had.
  bool Pause() {
    const DWORD ms = next_ms_;
    next_ms_ = std::min(2 * next_ms_, LongestPauseMs);
    return SleepFor(ms);
  }
  void Progressed() { next_ms_ = FirstPauseMs; }

 private:
  DWORD next_ms_ = FirstPauseMs;
};

}  // namespace

Handle GetStdHandle(StdHandleKind kind) {
  const DWORD which = kind == StdHandleKind::Input ? STD_INPUT_HANDLE : STD_OUTPUT_HANDLE;
  return Handle{reinterpret_cast<std::uintptr_t>(::GetStdHandle(which))};
}

FileType GetFileType(Handle handle) {
  switch (WIN32_CALL(GetFileType)(Native(handle))) {
    case FILE_TYPE_CHAR:
      return FileType::Char;
    case FILE_TYPE_PIPE:
      return FileType::Pipe;
    case FILE_TYPE_DISK:
    case FILE_TYPE_REMOTE:
      return FileType::Disk;
    default:
      return FileType::Unknown;
  }
}

// A waiting pipe never takes no bytes, so a pipe write of no bytes is taken
// for "not yet" on a non-waiting one without asking the mode, which Wine does
// not report for the write end. Any other handle that moves nothing refuses,
// and its answer stands.
bool WriteFile(Handle handle, const void* data, std::uint32_t size) {
  const auto* bytes = static_cast<const std::byte*>(data);
  PipeWait wait;
  std::uint32_t written = 0;
  while (written < size) {
    DWORD moved = 0;
    if (!WIN32_CALL(WriteFile)(Native(handle), bytes + written, size - written, &moved, nullptr)) {
      return false;
    }
    if (moved == 0) {
      if (IsPipe(Native(handle))) {
        if (!wait.Pause()) return false;
        continue;
      }
      ::SetLastError(ErrorWriteFault);  // no progress and no error: give up rather than spin
      return false;
    }
    written += moved;
    wait.Progressed();
  }
  return true;
}

// A waiting pipe never fails a read with ERROR_NO_DATA; a non-waiting one does
// while it is empty, and the read then waits for the other end.
bool ReadFile(Handle handle, void* buffer, std::uint32_t size, std::uint32_t* received) {
  PipeWait wait;
  for (;;) {
    DWORD moved = 0;
    const bool ok = WIN32_CALL(ReadFile)(Native(handle), buffer, size, &moved, nullptr) != 0;
    *received = ok ? moved : 0;
    if (ok || ::GetLastError() != ERROR_NO_DATA) return ok;
    if (!IsNonWaitingPipe(Native(handle))) {
      ::SetLastError(ERROR_NO_DATA);  // the question above may have replaced it
      return false;
    }
    if (!wait.Pause()) {
      *received = 0;
      return false;
    }
  }
}

std::uint32_t GetLastError() { return ::GetLastError(); }

bool CloseHandle(Handle handle) { return ::CloseHandle(Native(handle)) != 0; }

void ExitProcess(std::uint32_t status) { ::ExitProcess(status); }

}  // namespace platform
