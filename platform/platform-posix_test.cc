#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "platform/posix_calls.h"

namespace platform {
namespace {

Handle Of(int fd) { return Handle{static_cast<std::uintptr_t>(fd) + 1}; }

// Gives `number` its default action and unblocks it, as a fresh process has
// it: the test process may inherit the layer's mask from earlier tests.
void Restore(int number) {
  signal(number, SIG_DFL);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, number);
  sigprocmask(SIG_UNBLOCK, &signals, nullptr);
}

// Starts a process that writes "late" into the pipe's write end `fd` after
// `microseconds`, and closes this process's copy of that end.
pid_t WriteLate(int fd, useconds_t microseconds) {
  const pid_t writer = fork();
  if (writer == 0) {
    usleep(microseconds);
    _exit(write(fd, "late", 4) == 4 ? 0 : 1);
  }
  close(fd);
  return writer;
}

// Moves `fd` onto standard output for the test's length, and back.
class StandardOutputAs {
 public:
  explicit StandardOutputAs(int fd) : saved_(dup(STDOUT_FILENO)) { dup2(fd, STDOUT_FILENO); }
  StandardOutputAs(const StandardOutputAs&) = delete;
  StandardOutputAs& operator=(const StandardOutputAs&) = delete;
  ~StandardOutputAs() {
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

TEST(PlatformPosixTest, DeviceTypesFollowTheDescriptor) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int sockets[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  const int null_device = open("/dev/null", O_WRONLY);
  const int file = open("/proc/self/exe", O_RDONLY);
  const int directory = open("/", O_RDONLY);

  EXPECT_EQ(GetFileType(Of(null_device)), FileType::Char);
  EXPECT_EQ(GetFileType(Of(file)), FileType::Disk);
  EXPECT_EQ(GetFileType(Of(directory)), FileType::Disk);
  EXPECT_EQ(GetFileType(Of(fds[0])), FileType::Pipe);
  EXPECT_EQ(GetFileType(Of(sockets[0])), FileType::Pipe);
  EXPECT_EQ(GetFileType(NullHandle), FileType::Unknown);
  EXPECT_EQ(GetFileType(InvalidHandleValue), FileType::Unknown);
  for (const int fd : {fds[0], fds[1], sockets[0], sockets[1], null_device, file, directory}) {
    close(fd);
  }
  EXPECT_EQ(GetFileType(Of(file)), FileType::Unknown);
}

TEST(PlatformPosixTest, StandardHandlesAreTheDescriptors) {
  EXPECT_EQ(GetStdHandle(StdHandleKind::Input), Of(STDIN_FILENO));
  EXPECT_EQ(GetStdHandle(StdHandleKind::Output), Of(STDOUT_FILENO));
}

// A closed standard descriptor answers as a null handle does.
TEST(PlatformPosixTest, AClosedStandardDescriptorActsAsANullHandle) {
  const int saved = dup(STDOUT_FILENO);
  close(STDOUT_FILENO);
  const Handle output = GetStdHandle(StdHandleKind::Output);
  const FileType type = GetFileType(output);
  std::uint32_t count = 0;
  const bool written = WriteFile(output, "x", 1);
  const std::uint32_t write_error = GetLastError();
  char byte = 0;
  const bool read = ReadFile(output, &byte, 1, &count);
  const std::uint32_t read_error = GetLastError();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  EXPECT_EQ(type, FileType::Unknown);
  EXPECT_FALSE(written);
  EXPECT_EQ(write_error, ErrorInvalidHandle);
  EXPECT_FALSE(read);
  EXPECT_EQ(read_error, ErrorInvalidHandle);
}

TEST(PlatformPosixTest, WritesAndReadsMoveEveryByte) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string data(60000, 'q');  // more than one pipe buffer write may take
  const pid_t reader = fork();
  if (reader == 0) {
    close(fds[1]);
    char chunk[4096];
    std::uint32_t count = 0;
    std::size_t total = 0;
    while (ReadFile(Of(fds[0]), chunk, sizeof chunk, &count) && count > 0) total += count;
    _exit(total == 60000 ? 0 : 1);
  }
  close(fds[0]);
  EXPECT_TRUE(WriteFile(Of(fds[1]), data.data(), static_cast<std::uint32_t>(data.size())));
  close(fds[1]);
  int status = 0;
  waitpid(reader, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(PlatformPosixTest, FailuresReportWindowsCodes) {
  std::uint32_t count = 0;
  char byte = 'x';

  const int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  EXPECT_FALSE(WriteFile(Of(full), &byte, 1));
  EXPECT_EQ(GetLastError(), ErrorDiskFull);

  const int read_only = open("/dev/null", O_RDONLY);
  EXPECT_FALSE(WriteFile(Of(read_only), &byte, 1));
  EXPECT_EQ(GetLastError(), ErrorAccessDenied);

  EXPECT_FALSE(ReadFile(NullHandle, &byte, 1, &count));
  EXPECT_EQ(GetLastError(), ErrorInvalidHandle);
  EXPECT_EQ(count, 0u);

  const int directory = open("/", O_RDONLY);
  EXPECT_FALSE(ReadFile(Of(directory), &byte, 1, &count));
  EXPECT_EQ(GetLastError(), ErrorGenFailure);

  EXPECT_TRUE(CloseHandle(Of(full)));
  EXPECT_FALSE(CloseHandle(Of(full)));
  EXPECT_EQ(GetLastError(), ErrorInvalidHandle);
  close(read_only);
  close(directory);
}

// A write of no bytes is asked of the system like any other, the process's
// first as every later one: it fails on a descriptor not open for writing
// and succeeds on a device that takes writes. Returns 0 when both do so at
// either.
int WriteNoBytes() {
  const int null = open("/dev/null", O_WRONLY);
  const int read_only = open("/dev/null", O_RDONLY);
  if (null < 0 || read_only < 0) return 3;
  for (int round = 0; round < 2; ++round) {
    if (WriteFile(Of(read_only), "", 0) || GetLastError() != ErrorAccessDenied) return 1;
    if (!WriteFile(Of(null), "", 0)) return 2;
  }
  return 0;
}

// In a process of its own, re-executed, so that its first write is the
// process's.
TEST(PlatformPosixTest, AWriteOfNoBytesIsAnsweredByTheSystem) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(WriteNoBytes()), ::testing::ExitedWithCode(0), "");
}

// Runs in a process of its own, re-executed, so that the layer meets the
// default SIGPIPE action on its first write.
TEST(PlatformPosixTest, APipeWithoutReaderFailsInsteadOfSignalling) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Restore(SIGPIPE);
        int fds[2];
        if (pipe(fds) != 0) _exit(2);
        close(fds[0]);
        const bool written = WriteFile(Of(fds[1]), "abc", 3);
        _exit(!written && GetLastError() == ErrorNoData ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(PlatformPosixTest, EndOfInputReadsZeroBytes) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "ab", 2), 2);
  close(fds[1]);
  char buffer[128];
  std::uint32_t count = 0;
  EXPECT_TRUE(ReadFile(Of(fds[0]), buffer, sizeof buffer, &count));
  EXPECT_EQ(count, 2u);
  EXPECT_TRUE(ReadFile(Of(fds[0]), buffer, sizeof buffer, &count));
  EXPECT_EQ(count, 0u);
  close(fds[0]);
}

TEST(PlatformPosixTest, NonBlockingDescriptorsStillBehaveSynchronously) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  const pid_t writer = WriteLate(fds[1], 50000);
  char buffer[16];
  std::uint32_t count = 0;
  EXPECT_TRUE(ReadFile(Of(fds[0]), buffer, sizeof buffer, &count));
  EXPECT_EQ(std::string(buffer, count), "late");
  waitpid(writer, nullptr, 0);
  close(fds[0]);
}

// A terminal pair whose far end types `typed` after a pause, from a process
// of its own, or hangs up, now or after a pause.
class Terminal {
 public:
  Terminal() { openpty(&master_, &slave_, nullptr, nullptr, nullptr); }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  ~Terminal() {
    if (typist_ > 0) waitpid(typist_, nullptr, 0);
    if (hang_up_.joinable()) hang_up_.join();
    if (master_ >= 0) close(master_);
    close(slave_);
  }
  void SetMode(bool canonical, cc_t min, cc_t time) {
    termios mode{};
    tcgetattr(slave_, &mode);
    mode.c_lflag = canonical ? mode.c_lflag | ICANON : mode.c_lflag & ~tcflag_t{ICANON};
    mode.c_cc[VMIN] = min;
    mode.c_cc[VTIME] = time;
    tcsetattr(slave_, TCSANOW, &mode);
  }
  void SetNonBlocking() { fcntl(slave_, F_SETFL, fcntl(slave_, F_GETFL) | O_NONBLOCK); }
  void TypeLater(const std::string& typed) {
    typist_ = fork();
    if (typist_ == 0) {
      usleep(200000);
      _exit(write(master_, typed.data(), typed.size()) == static_cast<ssize_t>(typed.size()) ? 0
                                                                                             : 1);
    }
  }
  void HangUp() {
    close(master_);
    master_ = -1;
  }
  void HangUpLater() {
    hang_up_ = std::thread([this] {
      usleep(200000);
      HangUp();
    });
  }
  Handle Reader() const { return Of(slave_); }

 private:
  int master_ = -1;
  int slave_ = -1;
  pid_t typist_ = -1;
  std::thread hang_up_;
};

// A non-canonical terminal with VMIN 0 returns from read() with nothing when
// nothing has come yet; the layer waits for the byte instead.
TEST(PlatformPosixTest, TerminalReadsWaitForInputInEveryMode) {
  struct Mode {
    bool canonical;
    cc_t min;
    cc_t time;
  };
  for (const Mode mode : {Mode{false, 0, 0}, Mode{false, 0, 1}, Mode{false, 1, 0},
                          Mode{false, 1, 1}, Mode{true, 1, 0}}) {
    SCOPED_TRACE(testing::Message() << "icanon " << mode.canonical << " min " << int{mode.min}
                                    << " time " << int{mode.time});
    Terminal terminal;
    terminal.SetMode(mode.canonical, mode.min, mode.time);
    terminal.TypeLater("x\n");
    char buffer[128];
    std::uint32_t count = 0;
    EXPECT_TRUE(ReadFile(terminal.Reader(), buffer, sizeof buffer, &count));
    EXPECT_GT(count, 0u);
    EXPECT_EQ(buffer[0], 'x');
  }
}

// A terminal whose far end has gone fails the read with the code of EIO, in
// every mode, whether it went before the read or while the read waited in
// read() or in poll(): never an end of input.
TEST(PlatformPosixTest, AHungUpTerminalFailsTheReadInEveryMode) {
  struct Mode {
    bool canonical;
    cc_t min;
    cc_t time;
    bool nonblocking;
  };
  for (const Mode mode :
       {Mode{true, 1, 0, false}, Mode{false, 1, 0, false}, Mode{false, 0, 0, false},
        Mode{false, 0, 5, false}, Mode{true, 1, 0, true}, Mode{false, 1, 0, true},
        Mode{false, 0, 0, true}}) {
    for (const bool before : {true, false}) {
      SCOPED_TRACE(testing::Message() << "icanon " << mode.canonical << " min " << int{mode.min}
                                      << " time " << int{mode.time} << " non-blocking "
                                      << mode.nonblocking << (before ? ", before" : ", during"));
      Terminal terminal;
      terminal.SetMode(mode.canonical, mode.min, mode.time);
      if (mode.nonblocking) terminal.SetNonBlocking();
      if (before) {
        terminal.HangUp();
      } else {
        terminal.HangUpLater();
      }
      char buffer[128];
      std::uint32_t count = 1;
      EXPECT_FALSE(ReadFile(terminal.Reader(), buffer, sizeof buffer, &count));
      EXPECT_EQ(GetLastError(), ErrorGenFailure);
      EXPECT_EQ(count, 0u);
    }
  }
}

TEST(PlatformPosixTest, CtrlDOnACanonicalTerminalIsTheEndOfInput) {
  Terminal terminal;
  terminal.SetMode(true, 1, 0);
  terminal.TypeLater("\x04");
  char buffer[128];
  std::uint32_t count = 1;
  EXPECT_TRUE(ReadFile(terminal.Reader(), buffer, sizeof buffer, &count));
  EXPECT_EQ(count, 0u);
}

// Writes past a 1 KiB file-size limit with the signal at its default action;
// returns 0 when the write failed with the file-too-large code instead.
int WritePastTheFileSizeLimit() {
  Restore(SIGXFSZ);
  FILE* file = tmpfile();
  const rlimit limit{1024, 1024};
  if (file == nullptr || setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
  const std::string data(2048, 'q');
  const bool written = WriteFile(Of(fileno(file)), data.data(), 2048);
  struct stat status {};
  return !written && GetLastError() == ErrorFileTooLarge && fstat(fileno(file), &status) == 0 &&
                 status.st_size == 1024
             ? 0
             : 1;
}

// poll() refuses more descriptors than RLIMIT_NOFILE allows, so with a limit
// of 0 the wait on an empty non-blocking pipe cannot block in it; returns 0
// when the read still waited for the bytes that come later.
int ReadWhenPollCannotBeUsed() {
  int fds[2];
  const rlimit limit{0, 0};
  if (pipe(fds) != 0 || fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0 ||
      setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return 2;
  }
  WriteLate(fds[1], 300000);
  char buffer[16];
  std::uint32_t count = 0;
  const bool read = ReadFile(Of(fds[0]), buffer, sizeof buffer, &count);
  return read && std::string(buffer, count) == "late" ? 0 : 1;
}

// Each runs in a process of its own, re-executed, since it changes a limit
// or a signal's action for the whole process.
TEST(PlatformPosixTest, AWritePastTheFileSizeLimitFailsInsteadOfSignalling) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(WritePastTheFileSizeLimit()), ::testing::ExitedWithCode(0), "");
}

TEST(PlatformPosixTest, AReadWaitsWherePollCannotBeUsed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(ReadWhenPollCannotBeUsed()), ::testing::ExitedWithCode(0), "");
}

// The system's clock call, as the layer makes it: a reading of the monotonic
// clock, and a failure with the system's errno (here for a clock the system
// does not have) that leaves the answer unread.
TEST(PlatformPosixTest, TheClockCallReportsTheSystemsAnswer) {
  timespec now{0, -1};
  ASSERT_EQ(SystemClock(CLOCK_MONOTONIC, &now), 0);
  EXPECT_GE(now.tv_nsec, 0);
  EXPECT_LT(now.tv_nsec, 1000000000L);
  timespec none{0, -1};
  errno = 0;
  EXPECT_EQ(SystemClock(static_cast<clockid_t>(0x7fff), &none), -1);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
}  // namespace platform
