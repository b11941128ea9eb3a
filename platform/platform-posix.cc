// The platform services on POSIX, behaving as synchronous Windows handles do:
// a handle is a file descriptor, reads and writes block until done, and every
// failure is reported with the Windows code for the same condition.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <limits>

#include "platform/platform.h"

namespace platform {
namespace {

std::uint32_t LastError = 0;

// How each errno value reads as a Windows error code; anything not listed is
// a general failure. A connection reset by its peer reads as a pipe whose
// other end has gone, and a write past the file-size limit as a file too
// large.
struct ErrnoTranslation {
  int errno_value;
  std::uint32_t code;
};
constexpr ErrnoTranslation ErrnoTable[] = {
    {EACCES, ErrorAccessDenied}, {EPERM, ErrorAccessDenied}, {EBADF, ErrorInvalidHandle},
    {ENOSPC, ErrorDiskFull},     {EDQUOT, ErrorDiskFull},    {EFBIG, ErrorFileTooLarge},
    {EPIPE, ErrorNoData},        {ECONNRESET, ErrorNoData},
};

// A descriptor that is open but not for the direction asked gives EBADF too;
// Windows calls that a refused access, not a bad handle.
std::uint32_t Translate(int errno_value, int fd) {
  if (errno_value == EBADF && fcntl(fd, F_GETFL) != -1) return ErrorAccessDenied;
  for (const ErrnoTranslation& row : ErrnoTable) {
    if (row.errno_value == errno_value) return row.code;
  }
  return ErrorGenFailure;
}

bool Fail(std::uint32_t code) {
  LastError = code;
  return false;
}

// Handles carry the descriptor plus one, so that descriptor 0 is not the null
// handle. Anything that names no descriptor gives -1.
int Descriptor(Handle handle) {
  const auto value = static_cast<std::uintptr_t>(handle);
  if (value == 0 || value > static_cast<std::uintptr_t>(std::numeric_limits<int>::max())) {
    return -1;
  }
  return static_cast<int>(value - 1);
}

Handle HandleOf(int fd) { return Handle{static_cast<std::uintptr_t>(fd) + 1}; }

// Waits until the descriptor is ready for `events`, or has hung up or failed,
// which the next read or write then reports. Returns the events that came, or
// 0 with errno set when the wait itself fails: that is the caller's failure,
// never a reason to try again.
short WaitUntilReady(int fd, short events) {
  pollfd entry{fd, events, 0};
  for (;;) {
    if (poll(&entry, 1, -1) > 0) return entry.revents;
    if (errno != EINTR) return 0;
  }
}

// Whether a failed read or write is to be tried again: after an interruption,
// and once a descriptor that someone else set non-blocking is ready again, so
// that the caller sees a synchronous handle. errno holds the failure for the
// caller when not.
bool Retryable(int fd, short events) {
  if (errno == EINTR) return true;
  return (errno == EAGAIN || errno == EWOULDBLOCK) && WaitUntilReady(fd, events) != 0;
}

// A terminal in non-canonical mode with VMIN 0 returns from a read with no
// bytes when none has come yet, at once or after VTIME. That is no end of
// input: a console read waits for a byte. In canonical mode a read of no bytes
// is the end of input (Ctrl-D at the start of a line). The terminal's settings
// are only read, never changed.
bool ReadsReturnBeforeInput(int fd) {
  termios mode{};
  return tcgetattr(fd, &mode) == 0 && (mode.c_lflag & ICANON) == 0 && mode.c_cc[VMIN] == 0;
}

// Writes that fail must fail with a code rather than end the process by a
// signal: a pipe whose reader is gone raises SIGPIPE, a write past the file
// size limit SIGXFSZ. Both are blocked, not ignored: one call covers the two,
// a blocked signal is never delivered, and the write still fails with EPIPE or
// EFBIG. The program has one thread and runs no other program, so the
// thread's mask is the whole process's and nothing inherits it.
void BlockSignalsOfFailedWrites() {
  static bool blocked = false;
  if (blocked) return;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGPIPE);
  sigaddset(&signals, SIGXFSZ);
  blocked = pthread_sigmask(SIG_BLOCK, &signals, nullptr) == 0;
}

}  // namespace

// Whether the descriptor is open is not asked, which would cost a system call
// on every run: a closed one behaves as a null handle does at its first use.
Handle GetStdHandle(StdHandleKind kind) {
  return HandleOf(kind == StdHandleKind::Input ? STDIN_FILENO : STDOUT_FILENO);
}

FileType GetFileType(Handle handle) {
  struct stat status {};
  if (fstat(Descriptor(handle), &status) != 0) return FileType::Unknown;
  if (S_ISCHR(status.st_mode)) return FileType::Char;
  if (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode) || S_ISDIR(status.st_mode)) {
    return FileType::Disk;
  }
  if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) return FileType::Pipe;
  return FileType::Unknown;
}

bool WriteFile(Handle handle, const void* data, std::uint32_t size, std::uint32_t* written) {
  BlockSignalsOfFailedWrites();
  const int fd = Descriptor(handle);
  const auto* bytes = static_cast<const std::byte*>(data);
  *written = 0;
  while (*written < size) {
    const ssize_t moved = write(fd, bytes + *written, size - *written);
    if (moved > 0) {
      *written += static_cast<std::uint32_t>(moved);
    } else if (moved == 0) {
      return Fail(ErrorWriteFault);
    } else if (!Retryable(fd, POLLOUT)) {
      return Fail(Translate(errno, fd));
    }
  }
  return true;
}

bool ReadFile(Handle handle, void* buffer, std::uint32_t size, std::uint32_t* received) {
  const int fd = Descriptor(handle);
  *received = 0;
  bool hung_up = false;  // a terminal that said so gives its last answer next
  for (;;) {
    const ssize_t moved = ::read(fd, buffer, size);
    if (moved > 0 || (moved == 0 && (hung_up || !ReadsReturnBeforeInput(fd)))) {
      *received = static_cast<std::uint32_t>(moved);
      return true;
    }
    if (moved == 0) {
      const short events = WaitUntilReady(fd, POLLIN);
      if (events == 0) return Fail(Translate(errno, fd));
      hung_up = (events & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    } else if (!Retryable(fd, POLLIN)) {
      return Fail(Translate(errno, fd));
    }
  }
}

std::uint32_t GetLastError() { return LastError; }

bool CloseHandle(Handle handle) {
  const int fd = Descriptor(handle);
  if (close(fd) != 0) return Fail(Translate(errno, fd));
  return true;
}

void ExitProcess(std::uint32_t status) { _exit(static_cast<int>(status)); }

}  // namespace platform
