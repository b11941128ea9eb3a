// The platform services on POSIX, behaving as synchronous Windows handles do:
// a handle is a file descriptor, reads and writes block until done, and every
// failure is reported with the Windows code for the same condition.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <ctime>
#include <limits>

#include "platform/platform.h"
#include "platform/posix_calls.h"

namespace platform {

#ifdef MATRIX_REPORT_SCRIPTED_CALLS
posix::Calls posix::calls = {::read,       ::write,           ::send,      ::poll,
                             ::nanosleep,  SystemClock,       TypeStatus,  ::fstat,
                             TerminalMode, ::pthread_sigmask, ::sigaction, ::close};
#endif

namespace {

std::uint32_t LastError = 0;

// How each errno value reads as a Windows error code; anything not listed is
// a general failure. A connection reset by its peer reads as a pipe whose
// other end has gone, a write past the file-size limit as a file too large,
// and a terminal that has hung up (EIO) as a general failure.
struct ErrnoTranslation {
  int errno_value;
  std::uint32_t code;
};
constexpr ErrnoTranslation ErrnoTable[] = {
    {EACCES, ErrorAccessDenied}, {EPERM, ErrorAccessDenied}, {EBADF, ErrorInvalidHandle},
    {ENOSPC, ErrorDiskFull},     {EDQUOT, ErrorDiskFull},    {EFBIG, ErrorFileTooLarge},
    {EPIPE, ErrorNoData},        {ECONNRESET, ErrorNoData},  {EIO, ErrorGenFailure},
};

// The type bits (S_IFMT) of the descriptor's mode into `type`; false, with
// errno set, where they cannot be had. Asked of statx for the type alone, and
// of fstat where statx is refused or answers without writing the type (a
// sandbox's doing, or a system without it).
bool TypeOf(int fd, mode_t* type) {
  FileStatus status{};
  if (POSIX_CALL(TypeStatus)(fd, &status) == 0 && (status.mask & StatusHasType) != 0) {
    *type = status.mode & S_IFMT;
    return true;
  }
  struct stat full {};
  if (POSIX_CALL(fstat)(fd, &full) != 0) return false;
  *type = full.st_mode & S_IFMT;
  return true;
}

// Whether the descriptor is open, as its type tells; where that is refused it
// counts as closed.
bool IsOpen(int fd) {
  mode_t type = 0;
  return TypeOf(fd, &type);
}

// A descriptor that is open but not for the direction asked gives EBADF too;
// Windows calls that a refused access, not a bad handle.
std::uint32_t Translate(int errno_value, int fd) {
  if (errno_value == EBADF && IsOpen(fd)) return ErrorAccessDenied;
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

// How a read or write that moved nothing is to go on.
enum class Answer {
  Ended,        // the end of input: the read succeeds with no bytes
  Failed,       // the call failed, errno says why
  NotYet,       // nothing yet: wait until the descriptor is ready, then try again
  Interrupted,  // a signal came first: try again
};

// The answer of a call that returned -1.
Answer Refused() {
  if (errno == EINTR) return Answer::Interrupted;
  return errno == EAGAIN || errno == EWOULDBLOCK ? Answer::NotYet : Answer::Failed;
}

constexpr int FirstPauseMs = 1;
constexpr int LongestPauseMs = 50;
constexpr long long NanosecondsPerMs = 1000000;
constexpr long long NanosecondsPerSecond = 1000000000;
// How often one way of sleeping may be interrupted in one pause before the
// next way is tried: a signal that interrupts over and over, or a sandbox
// that answers "interrupted" at once, is not waited out.
constexpr int MostInterruptions = 4;

// The monotonic clock in nanoseconds; -1, with errno set, where it cannot be
// read: a refused clock fails as any refused call does, by its errno (EPERM
// and EACCES read as a refused access, anything else as a general failure).
// An answer the system did not write still holds the nanoseconds no clock
// gives, and reads as a clock the system does not have (ENOSYS).
long long Now() {
  timespec now{0, -1};
  if (POSIX_CALL(SystemClock)(CLOCK_MONOTONIC, &now) != 0) return -1;
  if (now.tv_nsec < 0 || now.tv_nsec >= NanosecondsPerSecond) {
    errno = ENOSYS;
    return -1;
  }
  return now.tv_sec * NanosecondsPerSecond + now.tv_nsec;
}

// One try at sleeping `left` nanoseconds: by nanosleep, or by poll without
// descriptors. Its answer is only a hint: the clock says whether it slept.
int SleepOnce(bool by_poll, long long left) {
  if (by_poll) {
    return POSIX_CALL(poll)(nullptr, 0,
                            static_cast<int>((left + NanosecondsPerMs - 1) / NanosecondsPerMs));
  }
  const timespec pause{static_cast<time_t>(left / NanosecondsPerSecond),
                       static_cast<long>(left % NanosecondsPerSecond)};
  return POSIX_CALL(nanosleep)(&pause, nullptr);
}

// Sleeps `ms` milliseconds by the monotonic clock: with nanosleep, and where
// that is refused or comes back early without saying it was interrupted (a
// sandbox may answer it without sleeping), with poll. An interrupted sleep is
// carried on. Returns false, with errno set, when no way takes its time
// (ETIME where the calls said they had slept) or the clock cannot be read:
// the caller fails rather than spin. A clock that answers without moving
// cannot be told from sleeps answered without sleeping, and fails so too,
// at the first pause.
bool Sleep(int ms) {
  long long now = Now();
  const long long end = now + ms * NanosecondsPerMs;
  bool by_poll = false;
  int interruptions = 0;
  while (now >= 0 && now < end) {
    const int answer = SleepOnce(by_poll, end - now);
    const bool interrupted = answer < 0 && errno == EINTR && ++interruptions < MostInterruptions;
    now = Now();
    if (now < 0 || now >= end || interrupted) continue;
    if (by_poll) {
      if (answer >= 0 || errno == EINTR) errno = ETIME;
      return false;
    }
    by_poll = true;
    interruptions = 0;
  }
  return now >= 0;
}

// Paces the retries of a call that makes no progress: the first comes at once,
// each later one after a sleep twice as long as the one before, from 1 ms up
// to 50 ms. A descriptor that keeps saying "ready" and then "not yet", or
// signals that keep interrupting, then cost a few wake-ups a second, not a
// core.
class BackOff {
 public:
  // Returns false, with errno set, when the sleep cannot be had: the caller
  // fails rather than spin.
  bool Pause() {
    const int ms = next_ms_;
    next_ms_ = ms == 0 ? FirstPauseMs : std::min(2 * ms, LongestPauseMs);
    return ms == 0 || Sleep(ms);
  }
  void Reset() { next_ms_ = 0; }

 private:
  int next_ms_ = 0;
};

// The wait of one read or write for its descriptor, so that the caller sees a
// synchronous handle whatever the descriptor is: one that someone else set
// non-blocking, a terminal that returns before input, a file system that
// answers "not yet" at once and forever. It blocks in poll; where poll cannot
// be used at all (refused, or more descriptors than the process may have), or
// says ready when the call then again says "not yet", it sleeps between tries
// instead. A descriptor that said it had hung up or failed and still gives
// nothing has hung up: the wait fails with EIO.
class Waiter {
 public:
  Waiter(int fd, short events) : fd_(fd), events_(events) {}

  // Returns when the call is worth trying again; false, with errno set, when
  // the wait failed.
  bool Wait(Answer answer) {
    if (answer == Answer::Interrupted) return back_off_.Pause();
    if (hung_up_) {
      errno = EIO;
      return false;
    }
    if (ready_ && !back_off_.Pause()) return false;
    pollfd entry{fd_, events_, 0};
    ready_ = POSIX_CALL(poll)(&entry, 1, -1) > 0;
    if (!ready_) return back_off_.Pause();  // interrupted, or poll cannot be used
    hung_up_ = (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    return true;
  }

  // An empty read of unknown meaning: where the last wait said there was
  // input and the read gave none, the input has ended (a device that is
  // always ready and gives nothing, or Ctrl-D pressed while the program
  // waits in poll); otherwise nothing has come yet, and the read waits. So
  // on a canonical terminal, whose blocking read takes the first Ctrl-D as
  // its answer, the second ends the input. A hang-up seen there stays the
  // wait's failure.
  Answer Judge() const { return ready_ && !hung_up_ ? Answer::Ended : Answer::NotYet; }

  // The call moved bytes: a later wait starts afresh.
  void Progressed() {
    ready_ = hung_up_ = false;
    back_off_.Reset();
  }

 private:
  int fd_;
  short events_;
  bool ready_ = false;    // the last poll said the call could go on
  bool hung_up_ = false;  // ... because the descriptor hung up or failed
  BackOff back_off_;
};

// A read of no bytes is the end of input, except on a terminal in
// non-canonical mode with VMIN 0, which returns so at once or after VTIME when
// nothing has come yet. That is no end of input: a console read waits for a
// byte. In canonical mode a read of no bytes is the end of input (Ctrl-D at
// the start of a line). A file, pipe or socket has ended whatever the answer
// to the settings, and so has anything the system says is no terminal
// (ENOTTY, the answer of /dev/null too). Settings that come back empty (no
// control flags, which every terminal has) were never written: a sandbox
// answered the call without making it, and the descriptor counts as no
// terminal. A terminal that has hung up answers EIO, the read's failure.
// Where the settings are refused otherwise on what may be a terminal (a
// character device, or one whose type cannot be told), the mode is not
// known, and the read waits rather than end: the read's wait decides
// (Waiter::Judge). The terminal's settings are only read, never changed.
// The empty read's answer where the settings were refused otherwise than as
// "no terminal".
Answer EmptyReadOfUnknownMode(int fd, int refusal, const Waiter& waiter) {
  mode_t type = 0;
  if (TypeOf(fd, &type) && type != S_IFCHR) return Answer::Ended;
  errno = refusal;
  return refusal == EIO ? Answer::Failed : waiter.Judge();
}

Answer EmptyRead(int fd, const Waiter& waiter) {
  termios mode{};
  if (POSIX_CALL(TerminalMode)(fd, &mode) == 0) {
    return mode.c_cflag != 0 && (mode.c_lflag & ICANON) == 0 && mode.c_cc[VMIN] == 0
               ? Answer::NotYet
               : Answer::Ended;
  }
  const int refusal = errno;
  return refusal == ENOTTY ? Answer::Ended : EmptyReadOfUnknownMode(fd, refusal, waiter);
}

// What the process has done about the signals of failed writes.
enum class WriteSignals {
  Unsettled,  // nothing yet: the first write settles it
  Blocked,    // both blocked
  Ignored,    // the mask refused or not written back: ignored, as far as that goes
};
WriteSignals Signals = WriteSignals::Unsettled;

// Writes that fail must fail with a code rather than end the process by a
// signal: a pipe whose reader is gone raises SIGPIPE, a write past the file
// size limit SIGXFSZ. Both are blocked: one call covers the two, a blocked
// signal is never delivered, and the write still fails with EPIPE or EFBIG.
// The program has one thread and runs no other program, so the thread's mask
// is the whole process's and nothing inherits it. The call writes back the
// mask it replaced, which can never hold SIGKILL: one that still does was
// never written, the call answered without being made. Where the mask is
// refused or so answered (a sandbox's doing), both signals are ignored
// instead, to the same effect on the write; since that may be answered so
// too, such writes go to a socket with MSG_NOSIGNAL and not to a pipe
// without reader (WriteWithoutSignal).
void KeepFailedWritesFromSignalling() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGPIPE);
  sigaddset(&signals, SIGXFSZ);
  sigset_t replaced;
  sigfillset(&replaced);
  if (POSIX_CALL(pthread_sigmask)(SIG_BLOCK, &signals, &replaced) == 0 &&
      sigismember(&replaced, SIGKILL) == 0) {
    Signals = WriteSignals::Blocked;
    return;
  }
  Signals = WriteSignals::Ignored;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  POSIX_CALL(sigaction)(SIGPIPE, &ignore, nullptr);
  POSIX_CALL(sigaction)(SIGXFSZ, &ignore, nullptr);
}

// The most bytes one write takes where the signals may not be blocked: a
// pipe that poll says has room takes that many in whole, without blocking.
constexpr std::size_t WholeWrite = PIPE_BUF;

// One write where the signals may not be blocked, made so that it raises no
// SIGPIPE: a socket is sent to with MSG_NOSIGNAL; anything else is asked of
// poll first, and a pipe without reader fails with EPIPE. A pipe with room
// takes up to PIPE_BUF bytes whole, without waiting, so only a reader that
// leaves between the two calls still raises it. Where poll is refused (its
// own "not yet" included, as a general failure), a pipe, or what cannot be
// told from one, fails with the refusal's code and nothing written; a file
// or terminal, which raises no SIGPIPE, is written, as is anything after an
// interrupted poll. The type tells a socket, so that a sandbox that refuses
// or answers send for itself stops nothing else.
ssize_t WriteWithoutSignal(int fd, const void* data, std::size_t size) {
  mode_t type = 0;
  const bool typed = TypeOf(fd, &type);
  if (typed && type == S_IFSOCK) return POSIX_CALL(send)(fd, data, size, MSG_NOSIGNAL);
  pollfd entry{fd, POLLOUT, 0};
  const int ready = POSIX_CALL(poll)(&entry, 1, -1);
  if (ready > 0 && (entry.revents & (POLLERR | POLLHUP)) == POLLERR) {
    errno = EPIPE;
    return -1;
  }
  if (ready < 0 && errno != EINTR && (!typed || type == S_IFIFO)) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) errno = EIO;
    return -1;
  }
  return POSIX_CALL(write)(fd, data, std::min(size, WholeWrite));
}

}  // namespace

// Whether the descriptor is open is not asked, which would cost a system call
// on every run: a closed one behaves as a null handle does at its first use.
Handle GetStdHandle(StdHandleKind kind) {
  return HandleOf(kind == StdHandleKind::Input ? STDIN_FILENO : STDOUT_FILENO);
}

FileType GetFileType(Handle handle) {
  mode_t type = 0;
  if (!TypeOf(Descriptor(handle), &type)) return FileType::Unknown;
  switch (type) {
    case S_IFCHR:
      return FileType::Char;
    case S_IFREG:
    case S_IFBLK:
    case S_IFDIR:
      return FileType::Disk;
    case S_IFIFO:
    case S_IFSOCK:
      return FileType::Pipe;
    default:
      return FileType::Unknown;
  }
}

namespace {

// One try at writing the bytes, by the way the signals were settled.
ssize_t WriteOnce(int fd, const std::byte* bytes, std::uint32_t size) {
  return Signals == WriteSignals::Blocked ? POSIX_CALL(write)(fd, bytes, size)
                                          : WriteWithoutSignal(fd, bytes, size);
}

// The rest of a write whose first try moved `moved` (or failed, -1) and did
// not finish it: the tries go on, waiting where the descriptor is not ready,
// until all `size` bytes are out or the write fails.
bool GoOnWriting(int fd, const std::byte* bytes, std::uint32_t size, ssize_t moved) {
  Waiter waiter(fd, POLLOUT);
  std::uint32_t written = 0;
  for (;;) {
    if (moved > 0) {
      written += static_cast<std::uint32_t>(moved);
      waiter.Progressed();
      if (written >= size) return true;
    } else {
      if (moved == 0) return Fail(ErrorWriteFault);
      const Answer answer = Refused();
      if (answer == Answer::Failed || !waiter.Wait(answer)) return Fail(Translate(errno, fd));
    }
    moved = WriteOnce(fd, bytes + written, size - written);
  }
}

// The first write of a run, which settles the signals, and every write where
// they could not be blocked.
bool WriteUnblocked(int fd, const std::byte* bytes, std::uint32_t size) {
  if (Signals == WriteSignals::Unsettled) KeepFailedWritesFromSignalling();
  const ssize_t moved = WriteOnce(fd, bytes, size);
  return moved == static_cast<ssize_t>(size) || GoOnWriting(fd, bytes, size, moved);
}

}  // namespace

// A write whose signals are blocked, the usual case, is one call, and one
// that moves every byte at once makes no wait's set-up. The first write of a
// run settles the signals first. A write of no bytes has the system's answer:
// on Linux a pipe without reader takes it, but where the signals could not be
// blocked poll, asked first, fails it there. The channel makes none.
bool WriteFile(Handle handle, const void* data, std::uint32_t size) {
  const int fd = Descriptor(handle);
  const auto* bytes = static_cast<const std::byte*>(data);
  if (Signals != WriteSignals::Blocked) return WriteUnblocked(fd, bytes, size);
  const ssize_t moved = POSIX_CALL(write)(fd, bytes, size);
  return moved == static_cast<ssize_t>(size) || GoOnWriting(fd, bytes, size, moved);
}

bool ReadFile(Handle handle, void* buffer, std::uint32_t size, std::uint32_t* received) {
  const int fd = Descriptor(handle);
  Waiter waiter(fd, POLLIN);
  *received = 0;
  for (;;) {
    const ssize_t moved = POSIX_CALL(read)(fd, buffer, size);
    if (moved > 0) {
      *received = static_cast<std::uint32_t>(moved);
      return true;
    }
    const Answer answer = moved == 0 ? EmptyRead(fd, waiter) : Refused();
    if (answer == Answer::Ended) return true;
    if (answer == Answer::Failed || !waiter.Wait(answer)) return Fail(Translate(errno, fd));
  }
}

std::uint32_t GetLastError() { return LastError; }

bool CloseHandle(Handle handle) {
  const int fd = Descriptor(handle);
  if (POSIX_CALL(close)(fd) != 0) return Fail(Translate(errno, fd));
  return true;
}

void ExitProcess(std::uint32_t status) { _exit(static_cast<int>(status)); }

}  // namespace platform
