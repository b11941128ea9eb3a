// The C library calls the POSIX platform layer makes, named through
// POSIX_CALL. The program's build calls the C library directly. The layer's
// scripted test builds the layer once more with MATRIX_REPORT_SCRIPTED_CALLS,
// where each call goes through `calls`, a table the test fills with answers of
// its own, so that a sequence such as read -> EAGAIN -> poll -> partial write
// runs in microseconds, with a clock of the test's.
#ifndef MATRIX_REPORT_PLATFORM_POSIX_CALLS_H_
#define MATRIX_REPORT_PLATFORM_POSIX_CALLS_H_

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>

namespace platform {

// The terminal's settings into `mode`, as the system writes them, with
// nothing of the C library's in between: a call that a sandbox answers
// without making it then leaves `mode` as it was. tcgetattr would copy the
// system's answer from a buffer of its own, whatever that held.
inline int TerminalMode(int fd, termios* mode) {
#ifdef TCGETS
  return ioctl(fd, TCGETS, mode);
#else
  return tcgetattr(fd, mode);
#endif
}

// What statx writes, in the system's layout; the layer reads only the mask of
// the fields written and the mode.
struct FileStatus {
  std::uint32_t mask;
  std::uint32_t block_size;
  std::uint64_t attributes;
  std::uint32_t links;
  std::uint32_t owner;
  std::uint32_t group;
  std::uint16_t mode;
  unsigned char rest[226];
};
static_assert(sizeof(FileStatus) == 256);
// The bit of FileStatus::mask that says the mode's type bits were written.
inline constexpr std::uint32_t StatusHasType = 0x1;

// The type of the file behind `fd` into `status`, asked of the system with
// statx for the type alone: fstat gathers the whole status, which costs a
// freshly started process several times as much. A system without statx
// refuses with ENOSYS, as a sandbox may refuse it; one that answers without
// making the call leaves `status` as it was.
inline int TypeStatus(int fd, FileStatus* status) {
#ifdef SYS_statx
  return syscall(SYS_statx, fd, "", AT_EMPTY_PATH, StatusHasType, status) == 0 ? 0 : -1;
#else
  (void)fd;
  (void)status;
  errno = ENOSYS;
  return -1;
#endif
}

// The clock `id` into `now`, asked of the system itself. The C library would
// first look for the system's in-process clock (the vDSO), code that costs
// the program a kilobyte for a clock it reads only while it waits. A sandbox
// may refuse the call, or answer it without making it: `now` is then left as
// it was.
inline int SystemClock(clockid_t id, timespec* now) {
#ifdef SYS_clock_gettime64
  // A 32-bit machine: the call with 64-bit fields, in the system's layout;
  // a system older than that call (Linux before 5.1) has only the one with
  // the machine's own long.
  struct {
    long long seconds;
    long long nanoseconds;
  } answer{now->tv_sec, now->tv_nsec};
  if (syscall(SYS_clock_gettime64, static_cast<long>(id), &answer) == 0) {
    now->tv_sec = static_cast<time_t>(answer.seconds);
    now->tv_nsec = static_cast<long>(answer.nanoseconds);
    return 0;
  }
  if (errno != ENOSYS) return -1;
  struct {
    long seconds;
    long nanoseconds;
  } old_answer{0, now->tv_nsec};
#ifdef SYS_clock_gettime32
  constexpr long OldClockCall = SYS_clock_gettime32;  // musl's name for it
#else
  constexpr long OldClockCall = SYS_clock_gettime;
#endif
  if (syscall(OldClockCall, static_cast<long>(id), &old_answer) != 0) return -1;
  now->tv_sec = old_answer.seconds;
  now->tv_nsec = old_answer.nanoseconds;
  return 0;
#else
  return syscall(SYS_clock_gettime, static_cast<long>(id), now) != 0 ? -1 : 0;
#endif
}

}  // namespace platform

namespace platform::posix {

#ifdef MATRIX_REPORT_SCRIPTED_CALLS

struct Calls {
  ssize_t (*read)(int, void*, size_t);
  ssize_t (*write)(int, const void*, size_t);
  ssize_t (*send)(int, const void*, size_t, int);
  int (*poll)(pollfd*, nfds_t, int);
  int (*nanosleep)(const timespec*, timespec*);
  int (*SystemClock)(clockid_t, timespec*);
  int (*TypeStatus)(int, FileStatus*);
  int (*fstat)(int, struct stat*);
  int (*TerminalMode)(int, termios*);
  int (*pthread_sigmask)(int, const sigset_t*, sigset_t*);
  int (*sigaction)(int, const struct sigaction*, struct sigaction*);
  int (*close)(int);
};

// The C library's calls until a test replaces them.
extern Calls calls;

#define POSIX_CALL(name) ::platform::posix::calls.name

#else

#define POSIX_CALL(name) name

#endif

}  // namespace platform::posix

#endif  // MATRIX_REPORT_PLATFORM_POSIX_CALLS_H_
