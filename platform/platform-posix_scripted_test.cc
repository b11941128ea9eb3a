// The POSIX layer over system calls the test answers: the order of its calls
// and its pauses, by a clock of the test's, in microseconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/posix_calls.h"

namespace platform {
namespace {

Handle Of(int fd) { return Handle{static_cast<std::uintptr_t>(fd) + 1}; }

constexpr long long Ms = 1000000;  // nanoseconds
constexpr int Fd = 7;
// More calls than any wait here needs: a layer that makes them spins, and
// the test ends there.
constexpr int CallBudget = 10000;

int Slept(long long ns);

// The scripted system: each call is written to `trace` and answered by the
// script's function for it. Sleeps move the clock on by what they ask unless
// the script says otherwise; so does a poll that waits.
struct System {
  long long clock = 0;
  std::vector<std::string> trace;
  int calls = 0;
  std::function<ssize_t(std::size_t size)> read = [](std::size_t) { return 0; };
  std::function<ssize_t(const char* data, std::size_t size)> write =
      [](const char*, std::size_t size) { return static_cast<ssize_t>(size); };
  std::function<int(pollfd* entry)> poll = [](pollfd* entry) {
    entry->revents = entry->events;
    return 1;
  };
  // Answer a sleep of `ns` (nanosleep) or `ms` (poll without descriptors).
  std::function<int(long long ns)> nanosleep = [](long long ns) { return Slept(ns); };
  std::function<int(int ms)> sleep_poll = [](int ms) { return Slept(ms * Ms); };
  std::function<int(termios* mode)> terminal_mode = [](termios*) {
    errno = ENOTTY;
    return -1;
  };
  std::function<int(int how, const sigset_t* set, sigset_t* old)> mask = [](int, const sigset_t*,
                                                                            sigset_t* old) {
    sigemptyset(old);
    return 0;
  };
  std::function<int(int number, const struct sigaction* action)> sigaction =
      [](int, const struct sigaction*) { return 0; };
  // The clock reads the script's time, or is refused, or answers success
  // without writing anything (as a sandbox may).
  enum class Clock { Works, Refused, Unwritten } clock_answer = Clock::Works;
  mode_t mode = S_IFIFO;  // what statx and fstat say the descriptor is
  // statx tells the type, or is refused, or answers success without writing
  // anything.
  enum class Status { Works, Refused, Unwritten } status_answer = Status::Works;
  int status_refusal = ENOSYS;  // the errno of a refused statx
  bool fstat_refused = false;   // fstat fails with EPERM
  std::string written;          // every byte the writes took
  int poll_timeout = -2;        // the timeout of the last poll of a descriptor

  bool Call(const std::string& what) {
    trace.push_back(what);
    if (++calls <= CallBudget) return true;
    std::fprintf(stderr, "%d calls, the last %s: the layer spins\n", calls, what.c_str());
    std::abort();
  }
};

System* sys = nullptr;

int Slept(long long ns) {
  sys->clock += ns;
  return 0;
}

ssize_t Read(int, void*, size_t size) {
  if (!sys->Call("read")) return -1;
  return sys->read(size);
}
ssize_t Write(int, const void* data, size_t size) {
  if (!sys->Call("write " + std::to_string(size))) return -1;
  const ssize_t taken = sys->write(static_cast<const char*>(data), size);
  if (taken > 0) sys->written.append(static_cast<const char*>(data), static_cast<size_t>(taken));
  return taken;
}
ssize_t Send(int, const void* data, size_t size, int flags) {
  if (!sys->Call(flags == MSG_NOSIGNAL ? "send nosignal" : "send")) return -1;
  const ssize_t taken = sys->write(static_cast<const char*>(data), size);
  if (taken > 0) sys->written.append(static_cast<const char*>(data), static_cast<size_t>(taken));
  return taken;
}
int Poll(pollfd* entries, nfds_t count, int timeout) {
  if (count == 0) {
    if (!sys->Call("poll sleep " + std::to_string(timeout))) return -1;
    return sys->sleep_poll(timeout);
  }
  if (!sys->Call("poll")) return -1;
  sys->poll_timeout = timeout;
  return sys->poll(entries);
}
int Nanosleep(const timespec* pause, timespec*) {
  const long long ns = pause->tv_sec * 1000000000LL + pause->tv_nsec;
  if (!sys->Call("sleep " + std::to_string(ns / Ms))) return -1;
  return sys->nanosleep(ns);
}
int ClockGettime(clockid_t, timespec* now) {
  if (sys->clock_answer == System::Clock::Refused) {
    errno = EPERM;
    return -1;
  }
  if (sys->clock_answer == System::Clock::Unwritten) return 0;
  *now = timespec{static_cast<time_t>(sys->clock / 1000000000LL),
                  static_cast<long>(sys->clock % 1000000000LL)};
  return 0;
}
int TypeStatus(int, FileStatus* status) {
  if (!sys->Call("statx")) return -1;
  if (sys->status_answer == System::Status::Refused) {
    errno = sys->status_refusal;
    return -1;
  }
  if (sys->status_answer == System::Status::Works) {
    status->mask = StatusHasType;
    status->mode = static_cast<std::uint16_t>(sys->mode);
  }
  return 0;
}
int Fstat(int, struct stat* status) {
  if (!sys->Call("fstat")) return -1;
  if (sys->fstat_refused) {
    errno = EPERM;
    return -1;
  }
  *status = {};
  status->st_mode = sys->mode;
  return 0;
}
int Tcgets(int, termios* mode) {
  if (!sys->Call("tcgets")) return -1;
  return sys->terminal_mode(mode);
}
int Sigmask(int how, const sigset_t* set, sigset_t* old) {
  if (!sys->Call("sigmask")) return -1;
  return sys->mask(how, set, old);
}
int Sigaction(int number, const struct sigaction* action, struct sigaction*) {
  if (!sys->Call("sigaction " + std::to_string(number))) return -1;
  return sys->sigaction(number, action);
}
int Close(int) { return sys->Call("close") ? 0 : -1; }

// Installs the scripted system for the test's length.
class PlatformPosixScriptedTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = posix::calls;
    sys = &system_;
    posix::calls = {Read,       Write, Send,   Poll,    Nanosleep, ClockGettime,
                    TypeStatus, Fstat, Tcgets, Sigmask, Sigaction, Close};
  }
  void TearDown() override {
    posix::calls = saved_;
    sys = nullptr;
  }

  // The sleeps asked for, in milliseconds, in order.
  std::vector<long long> Sleeps() const {
    std::vector<long long> sleeps;
    for (const std::string& call : system_.trace) {
      if (call.rfind("sleep ", 0) == 0) sleeps.push_back(std::stoll(call.substr(6)));
    }
    return sleeps;
  }
  int Count(const std::string& name) const {
    int count = 0;
    for (const std::string& call : system_.trace) count += call.rfind(name, 0) == 0;
    return count;
  }

  System system_;

 private:
  posix::Calls saved_{};
};

// An input that says "not yet" (or "interrupted") until `arrives`, then gives
// a byte; poll says it is ready at once every time.
std::function<ssize_t(std::size_t)> ByteAt(System& system, long long arrives, int refusal) {
  return [&system, arrives, refusal](std::size_t) -> ssize_t {
    if (system.clock >= arrives) return 1;
    errno = refusal;
    return -1;
  };
}

// The retries of a read that makes no progress come at once, then after
// pauses of 1 ms doubling up to 50 ms; the byte that comes is read within one
// longest pause of its coming, and a second of waiting costs a few dozen tries.
TEST_F(PlatformPosixScriptedTest, PausesGrowFromOneMillisecondToFifty) {
  for (const int refusal : {EAGAIN, EINTR}) {
    SCOPED_TRACE(refusal == EAGAIN ? "EAGAIN" : "EINTR");
    system_ = System{};
    const long long arrives = 1000 * Ms;
    system_.read = ByteAt(system_, arrives, refusal);
    char byte = 0;
    std::uint32_t count = 0;
    EXPECT_TRUE(ReadFile(Of(Fd), &byte, 1, &count));
    EXPECT_EQ(count, 1u);
    const std::vector<long long> sleeps = Sleeps();
    ASSERT_GE(sleeps.size(), 8u);
    EXPECT_EQ(std::vector<long long>(sleeps.begin(), sleeps.begin() + 8),
              (std::vector<long long>{1, 2, 4, 8, 16, 32, 50, 50}));
    EXPECT_LE(system_.clock, arrives + 50 * Ms);
    EXPECT_LE(Count("read"), 40);
  }
}

// A sandbox may answer nanosleep without sleeping, or refuse it: poll
// without descriptors sleeps instead, and a second of waiting still costs a
// few dozen tries. Where both are answered so, or refused, the read fails
// with a code after a few calls rather than spin.
TEST_F(PlatformPosixScriptedTest, SleepsTheClockDoesNotSeeAreNotTrusted) {
  struct Case {
    const char* name;
    int nanosleep_errno;  // 0: answers "slept" without sleeping
    bool poll_sleeps;
    int poll_errno;      // where it does not sleep; 0: answers at once
    std::uint32_t code;  // 0: the read succeeds
  };
  for (const Case c :
       {Case{"nanosleep answered", 0, true, 0, 0}, Case{"nanosleep refused", EPERM, true, 0, 0},
        Case{"nanosleep interrupted forever", EINTR, true, 0, 0},
        Case{"both answered", 0, false, 0, ErrorGenFailure},
        Case{"nanosleep answered, poll refused", 0, false, EPERM, ErrorAccessDenied},
        Case{"both refused", ENOSYS, false, EPERM, ErrorAccessDenied},
        Case{"both interrupted forever", EINTR, false, EINTR, ErrorGenFailure}}) {
    SCOPED_TRACE(c.name);
    system_ = System{};
    system_.read = ByteAt(system_, 1000 * Ms, EAGAIN);
    system_.nanosleep = [&c](long long) {
      errno = c.nanosleep_errno;
      return c.nanosleep_errno == 0 ? 0 : -1;
    };
    if (!c.poll_sleeps) {
      system_.sleep_poll = [&c](int) {
        errno = c.poll_errno;
        return c.poll_errno == 0 ? 0 : -1;
      };
    }
    char byte = 0;
    std::uint32_t count = 0;
    EXPECT_EQ(ReadFile(Of(Fd), &byte, 1, &count), c.code == 0);
    if (c.code == 0) {
      EXPECT_EQ(count, 1u);
      EXPECT_LE(Count("read"), 40);
    } else {
      EXPECT_EQ(GetLastError(), c.code);
      EXPECT_LE(system_.calls, 20);
    }
  }
}

// A signal that cuts a sleep short: the rest of it is slept.
TEST_F(PlatformPosixScriptedTest, AnInterruptedSleepIsCarriedOn) {
  system_.read = ByteAt(system_, 2 * Ms, EAGAIN);
  bool interrupted = false;
  system_.nanosleep = [&](long long ns) {
    if (interrupted) {
      system_.clock += ns;
      return 0;
    }
    interrupted = true;
    system_.clock += ns / 2;
    errno = EINTR;
    return -1;
  };
  char byte = 0;
  std::uint32_t count = 0;
  EXPECT_TRUE(ReadFile(Of(Fd), &byte, 1, &count));
  EXPECT_EQ(Count("poll sleep"), 0);
  EXPECT_EQ(Count("sleep "), 3);  // 1 ms, cut short and carried on, then 2 ms
  EXPECT_EQ(system_.clock, 3 * Ms);
}

// A clock that is refused fails the wait with the refusal's code, as any
// refused call does; one that says it answered and wrote nothing fails it
// with a general failure, as a clock the system does not have, rather than
// be taken for a time, whatever call failed before it (here poll, refused).
TEST_F(PlatformPosixScriptedTest, AnUnreadableClockFailsTheWait) {
  const struct {
    System::Clock answer;
    bool poll_refused;
    std::uint32_t code;
  } cases[] = {{System::Clock::Refused, false, ErrorAccessDenied},
               {System::Clock::Refused, true, ErrorAccessDenied},
               {System::Clock::Unwritten, false, ErrorGenFailure},
               {System::Clock::Unwritten, true, ErrorGenFailure}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.poll_refused ? "poll refused" : "poll works");
    system_ = System{};
    system_.read = ByteAt(system_, 1000 * Ms, EAGAIN);
    system_.clock_answer = test.answer;
    if (test.poll_refused) {
      system_.poll = [](pollfd*) {
        errno = EPERM;
        return -1;
      };
    }
    char byte = 0;
    std::uint32_t count = 0;
    EXPECT_FALSE(ReadFile(Of(Fd), &byte, 1, &count));
    EXPECT_EQ(GetLastError(), test.code);
    EXPECT_EQ(Count("sleep"), 0);
  }
}

// poll says "ready", the read says "not yet": the next try waits for a
// pause, and where no pause can be had the read fails instead of trying
// again at once.
TEST_F(PlatformPosixScriptedTest, ReadyThenNotYetWithoutSleepsFails) {
  system_.read = ByteAt(system_, 1000 * Ms, EAGAIN);
  system_.nanosleep = [](long long) {
    errno = EPERM;
    return -1;
  };
  system_.sleep_poll = [](int) {
    errno = EPERM;
    return -1;
  };
  char byte = 0;
  std::uint32_t count = 0;
  EXPECT_FALSE(ReadFile(Of(Fd), &byte, 1, &count));
  EXPECT_EQ(GetLastError(), ErrorAccessDenied);
  EXPECT_EQ(system_.trace, (std::vector<std::string>{"read", "poll", "read", "poll", "read",
                                                     "sleep 1", "poll sleep 1"}));
}

// The answers of the writes, one per call: a count of bytes taken, or
// -errno.
std::function<ssize_t(const char*, std::size_t)> Writes(std::vector<ssize_t> answers) {
  return [answers, at = std::size_t{0}](const char*, std::size_t size) mutable -> ssize_t {
    const ssize_t answer = at < answers.size() ? answers[at++] : static_cast<ssize_t>(size);
    if (answer >= 0) return answer;
    errno = static_cast<int>(-answer);
    return -1;
  };
}

// Partial writes are carried on from where they stopped; after progress a
// "not yet" waits afresh in poll (no pause, and a hang-up seen before
// progress no longer counts), however long the wait before it grew.
TEST_F(PlatformPosixScriptedTest, AWriteCarriesOnAfterProgress) {
  system_.write = Writes({-EAGAIN, -EAGAIN, -EAGAIN, 3, -EAGAIN, -EAGAIN, 4});
  int polls = 0;
  system_.poll = [&](pollfd* entry) {
    entry->revents = static_cast<short>(POLLOUT | (++polls == 3 ? POLLHUP : 0));
    return 1;
  };
  const std::string data = "abcdefghij";
  EXPECT_TRUE(WriteFile(Of(Fd), data.data(), 10));
  EXPECT_EQ(system_.written, "abcdefghij");
  std::vector<std::string> trace;  // the signal set-up of the process's first write aside
  for (const std::string& call : system_.trace) {
    if (call.rfind("sig", 0) != 0 && call.rfind("send", 0) != 0) trace.push_back(call);
  }
  const std::vector<std::string> expected{"write 10", "poll", "write 10", "poll",    "write 10",
                                          "sleep 1",  "poll", "write 10", "write 7", "poll",
                                          "write 7",  "poll", "write 7",  "write 3"};
  EXPECT_EQ(trace, expected);
}

// What the first try of a write did is what the write goes on from: the
// rest of the bytes after part of them, the failure of a try that moved
// nothing or failed, the bytes the system took so far kept either way.
TEST_F(PlatformPosixScriptedTest, AWriteGoesOnFromItsFirstTry) {
  const struct {
    const char* name;
    std::vector<ssize_t> answers;
    bool succeeds;
    std::uint32_t error;
    std::size_t taken;  // by the system, in all
    std::vector<std::string> writes;
  } rows[] = {
      {"all at once", {}, true, 0, 10, {"write 10"}},
      {"part, then the rest", {4}, true, 0, 10, {"write 10", "write 6"}},
      {"part, then nothing", {4, 0}, false, ErrorWriteFault, 4, {"write 10", "write 6"}},
      {"nothing", {0}, false, ErrorWriteFault, 0, {"write 10"}},
      {"a failure", {-ENOSPC}, false, ErrorDiskFull, 0, {"write 10"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    system_.trace.clear();
    system_.written.clear();
    system_.write = Writes(row.answers);
    EXPECT_EQ(WriteFile(Of(Fd), "abcdefghij", 10), row.succeeds);
    if (!row.succeeds) {
      EXPECT_EQ(GetLastError(), row.error);
    }
    EXPECT_EQ(system_.written, std::string("abcdefghij").substr(0, row.taken));
    std::vector<std::string> writes;  // the signal set-up of the process's first write aside
    for (const std::string& call : system_.trace) {
      if (call.rfind("sig", 0) != 0 && call.rfind("send", 0) != 0) writes.push_back(call);
    }
    EXPECT_EQ(writes, row.writes);
  }
}

// Fills the stack below the caller with set bits, so that a variable the
// next call leaves unset holds them.
[[gnu::noinline]] void SpoilTheStack() {
  volatile unsigned char spoilt[16384];
  for (std::size_t at = 0; at < sizeof spoilt; ++at) spoilt[at] = 0xff;
}

// What the first write does about the signals, in a process of its own (the
// layer does it once): 0 when the checks held.
int FirstWriteSignals(System& system, int (*sigmask)(int, const sigset_t*, sigset_t*),
                      const std::vector<std::string>& expected_trace) {
  posix::calls = {Read,       Write, Send,   Poll,    Nanosleep, ClockGettime,
                  TypeStatus, Fstat, Tcgets, sigmask, Sigaction, Close};
  static sigset_t asked;
  static int how = -1;
  system.mask = [](int h, const sigset_t* set, sigset_t* old) {
    how = h;
    asked = *set;
    if (old != nullptr) sigemptyset(old);
    return 0;
  };
  SpoilTheStack();
  if (!WriteFile(Of(Fd), "ab", 2) || !WriteFile(Of(Fd), "cd", 2)) return 1;
  if (system.trace != expected_trace) {
    for (const std::string& call : system.trace) std::fprintf(stderr, "%s\n", call.c_str());
    return 2;
  }
  // The C library's set operations cover the system's signals only.
  for (int number = 1; number < SIGRTMAX; ++number) {
    if (sigismember(&asked, number) != (number == SIGPIPE || number == SIGXFSZ)) return 3;
  }
  return how == SIG_BLOCK ? 0 : 4;
}

// The mask asked for holds SIGPIPE and SIGXFSZ and nothing else; a mask the
// call said it set but whose old value never came back, or a refused one, is
// followed by ignoring both signals, and writes go to a socket with
// MSG_NOSIGNAL (here none: the write follows). Either way once, by the first
// of two writes.
TEST_F(PlatformPosixScriptedTest, TheSignalSetUpIsChecked) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(FirstWriteSignals(system_, Sigmask, {"sigmask", "write 2", "write 2"})),
              testing::ExitedWithCode(0), "");
  // Answered without writing the old mask back.
  const auto answered = [](int how, const sigset_t* set, sigset_t* old) {
    sys->Call("sigmask");
    sys->mask(how, set, nullptr);
    (void)old;
    return 0;
  };
  const std::vector<std::string> fallback{"sigmask", "sigaction 13", "sigaction 25",
                                          "statx",   "poll",         "write 2",
                                          "statx",   "poll",         "write 2"};
  EXPECT_EXIT(_exit(FirstWriteSignals(system_, answered, fallback)), testing::ExitedWithCode(0),
              "");
  const auto refused = [](int how, const sigset_t* set, sigset_t*) {
    sys->Call("sigmask");
    sys->mask(how, set, nullptr);
    errno = EPERM;
    return -1;
  };
  EXPECT_EXIT(_exit(FirstWriteSignals(system_, refused, fallback)), testing::ExitedWithCode(0), "");
}

// Where the signals may not be blocked, a pipe without reader (poll: an
// error, no hang-up) is not written to: the write fails as it would with the
// signal blocked. A hung-up terminal (an error and a hang-up) is written to,
// and a socket is sent to with MSG_NOSIGNAL.
TEST_F(PlatformPosixScriptedTest, WithoutTheMaskAPipeWithoutReaderIsNotWrittenTo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        system_.mask = [](int, const sigset_t*, sigset_t*) {
          errno = EPERM;
          return -1;
        };
        system_.mode = S_IFSOCK;
        const bool ok = WriteFile(Of(Fd), "ab", 2);
        _exit(ok && system_.written == "ab" && system_.trace.back() == "send nosignal" &&
                      std::count(system_.trace.begin(), system_.trace.end(), "write 2") == 0
                  ? 0
                  : 1);
      },
      testing::ExitedWithCode(0), "");
  const auto run = [this](short revents) {
    System& system = system_;
    system.mask = [](int, const sigset_t*, sigset_t*) {
      errno = EPERM;
      return -1;
    };
    system.poll = [revents](pollfd* entry) {
      entry->revents = revents;
      return 1;
    };
    system.write = Writes({-EIO});
    const bool ok = WriteFile(Of(Fd), "ab", 2);
    const std::uint32_t code = GetLastError();
    const bool wrote =
        std::find(system.trace.begin(), system.trace.end(), "write 2") != system.trace.end();
    return !ok && (revents == POLLERR ? !wrote && code == ErrorNoData
                                      : wrote && code == ErrorGenFailure)
               ? 0
               : 1;
  };
  EXPECT_EXIT(_exit(run(POLLERR)), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(_exit(run(POLLERR | POLLHUP | POLLOUT)), testing::ExitedWithCode(0), "");
}

// Where the signals may not be blocked, a write waits in poll until the
// descriptor takes its bytes, so that the write itself cannot block (a pipe
// whose reader leaves while a write waits would raise SIGPIPE); each write
// asks for at most PIPE_BUF bytes, which a pipe with room takes in whole.
int WriteWithoutTheMask(System& system) {
  system.mask = [](int, const sigset_t*, sigset_t*) {
    errno = EPERM;
    return -1;
  };
  const std::string data(PIPE_BUF + 100, 'x');
  if (!WriteFile(Of(Fd), data.data(), static_cast<std::uint32_t>(data.size()))) return 1;
  std::vector<std::string> calls;
  for (const std::string& call : system.trace) {
    if (call.rfind("sig", 0) != 0) calls.push_back(call);
  }
  const std::vector<std::string> expected{"statx", "poll", "write " + std::to_string(PIPE_BUF),
                                          "statx", "poll", "write 100"};
  if (calls != expected) return 2;
  return system.written == data && system.poll_timeout == -1 ? 0 : 3;
}

TEST_F(PlatformPosixScriptedTest, WithoutTheMaskAWriteWaitsInPollFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(WriteWithoutTheMask(system_)), testing::ExitedWithCode(0), "");
}

// Where the signals may not be blocked and poll is refused, a pipe, or what
// cannot be told from one, is not written to: its write could wait for a
// reader that leaves and raise SIGPIPE. The write fails with the refusal's
// code; a poll's own "not yet" is a refusal too. A file or a terminal is
// written as it is, and so is a pipe after an interrupted poll.
// One row: the descriptor, the poll's refusal and the write's failure code
// (0 where it writes).
struct RefusedPollCase {
  mode_t mode;
  bool typed;  // statx and fstat tell the type
  int refusal;
  std::uint32_t code;
};

int WriteWithoutMaskOrPoll(System& system, const RefusedPollCase& row) {
  system.mask = [](int, const sigset_t*, sigset_t*) {
    errno = EPERM;
    return -1;
  };
  system.mode = row.mode;
  if (!row.typed) {
    system.status_answer = System::Status::Refused;
    system.fstat_refused = true;
  }
  system.poll = [refusal = row.refusal](pollfd*) {
    errno = refusal;
    return -1;
  };
  const bool ok = WriteFile(Of(Fd), "ab", 2);
  if (row.code == 0) return ok && system.written == "ab" ? 0 : 1;
  const bool wrote =
      std::any_of(system.trace.begin(), system.trace.end(),
                  [](const std::string& call) { return call.rfind("write", 0) == 0; });
  return !ok && GetLastError() == row.code && !wrote ? 0 : 2;
}

TEST_F(PlatformPosixScriptedTest, WithoutTheMaskARefusedPollFailsAPipeAndWritesAFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const RefusedPollCase rows[] = {
      {S_IFIFO, true, EPERM, ErrorAccessDenied},
      {S_IFIFO, true, ENOSYS, ErrorGenFailure},
      {S_IFIFO, true, EAGAIN, ErrorGenFailure},
      {S_IFIFO, false, EPERM, ErrorAccessDenied},
      {S_IFIFO, true, EINTR, 0},
      {S_IFREG, true, EPERM, 0},
      {S_IFCHR, true, ENOSYS, 0},
  };
  for (const RefusedPollCase& row : rows) {
    SCOPED_TRACE(std::to_string(row.mode) + (row.typed ? ", typed, " : ", untyped, ") +
                 std::to_string(row.refusal));
    EXPECT_EXIT(_exit(WriteWithoutMaskOrPoll(system_, row)), testing::ExitedWithCode(0), "");
  }
}

// The type is asked of statx alone; fstat is asked only where statx is
// refused or answers without writing the type, and the type is then fstat's.
TEST_F(PlatformPosixScriptedTest, TheTypeIsAskedOfFstatOnlyWhereStatxFails) {
  const struct {
    System::Status answer;
    std::vector<std::string> trace;
  } cases[] = {{System::Status::Works, {"statx"}},
               {System::Status::Refused, {"statx", "fstat"}},
               {System::Status::Unwritten, {"statx", "fstat"}}};
  for (const auto& test : cases) {
    for (const auto& [mode, type] :
         {std::pair{mode_t{S_IFCHR}, FileType::Char}, std::pair{mode_t{S_IFREG}, FileType::Disk},
          std::pair{mode_t{S_IFSOCK}, FileType::Pipe}}) {
      system_ = System{};
      system_.status_answer = test.answer;
      system_.mode = mode;
      EXPECT_EQ(GetFileType(Of(Fd)), type);
      EXPECT_EQ(system_.trace, test.trace);
    }
  }
}

// The settings of a terminal: a call answered without writing them leaves
// them empty, and the read of no bytes is then the end of input; a terminal
// in VMIN 0 mode waits for its byte.
TEST_F(PlatformPosixScriptedTest, ATerminalQueryThatAnswersNothingIsNoTerminal) {
  char byte = 0;
  std::uint32_t count = 1;
  system_.terminal_mode = [](termios*) { return 0; };
  EXPECT_TRUE(ReadFile(Of(Fd), &byte, 1, &count));
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(system_.trace, (std::vector<std::string>{"read", "tcgets"}));

  system_ = System{};
  system_.terminal_mode = [](termios* mode) {
    mode->c_cflag = CS8 | CREAD;
    mode->c_cc[VMIN] = 0;
    return 0;
  };
  bool typed = false;
  system_.read = [&](std::size_t) -> ssize_t { return typed ? 1 : (typed = true, 0); };
  EXPECT_TRUE(ReadFile(Of(Fd), &byte, 1, &count));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(system_.trace, (std::vector<std::string>{"read", "tcgets", "poll", "read"}));
}

// Settings refused otherwise than as "no terminal" (ENOTTY) on a character
// device: a read of no bytes waits in poll; no bytes again after poll said
// there was input is the end of input (as /dev/null, or Ctrl-D pressed
// during the wait); a byte that comes is read; a hang-up, or the settings
// refused with EIO as a hung-up terminal answers, fails the read with EIO's
// code. Whatever statx and fstat say of the type.
TEST_F(PlatformPosixScriptedTest, ATerminalOfUnknownModeWaits) {
  struct Case {
    const char* name;
    int refusal;
    System::Status status;
    bool fstat_refused;
    bool typed;           // a byte comes during the wait
    short revents;        // what the wait's poll says
    std::uint32_t code;   // 0: the read succeeds
    std::uint32_t count;  // of the bytes read
    std::vector<std::string> trace;
  };
  const std::vector<std::string> ended{"read", "tcgets", "statx", "poll",
                                       "read", "tcgets", "statx"};
  const std::vector<std::string> ended_by_fstat{"read", "tcgets", "statx", "fstat", "poll",
                                                "read", "tcgets", "statx", "fstat"};
  for (const Case& c : {
           Case{"EPERM, nothing comes", EPERM, System::Status::Works, false, false, POLLIN, 0, 0,
                ended},
           Case{"EPERM, statx missing", EPERM, System::Status::Refused, false, false, POLLIN, 0, 0,
                ended_by_fstat},
           Case{"EACCES, a byte comes",
                EACCES,
                System::Status::Works,
                false,
                true,
                POLLIN,
                0,
                1,
                {"read", "tcgets", "statx", "poll", "read"}},
           Case{"EPERM, hung up",
                EPERM,
                System::Status::Refused,
                false,
                false,
                POLLIN | POLLHUP,
                ErrorGenFailure,
                0,
                {}},
           Case{"EIO",
                EIO,
                System::Status::Refused,
                false,
                false,
                POLLIN,
                ErrorGenFailure,
                0,
                {"read", "tcgets", "statx", "fstat"}},
           Case{"EIO, the type refused",
                EIO,
                System::Status::Refused,
                true,
                false,
                POLLIN,
                ErrorGenFailure,
                0,
                {"read", "tcgets", "statx", "fstat"}},
       }) {
    SCOPED_TRACE(c.name);
    system_ = System{};
    system_.mode = S_IFCHR;
    system_.status_answer = c.status;
    system_.fstat_refused = c.fstat_refused;
    system_.terminal_mode = [&c](termios*) {
      errno = c.refusal;
      return -1;
    };
    bool waited = false;
    system_.poll = [&](pollfd* entry) {
      waited = true;
      entry->revents = c.revents;
      return 1;
    };
    system_.read = [&](std::size_t) -> ssize_t { return c.typed && waited ? 1 : 0; };
    char byte = 0;
    std::uint32_t count = 9;
    EXPECT_EQ(ReadFile(Of(Fd), &byte, 1, &count), c.code == 0);
    if (c.code == 0) {
      EXPECT_EQ(count, c.count);
    } else {
      EXPECT_EQ(GetLastError(), c.code);
    }
    if (!c.trace.empty()) {
      EXPECT_EQ(system_.trace, c.trace);
    }
  }
}

// A pause whose nanosleep and poll both answer at once, without sleeping,
// fails the wait with a general failure, whatever errno an earlier call
// left: here the EPERM of the statx refused when the output's type was
// asked, before a VMIN 0 terminal gives nothing.
TEST_F(PlatformPosixScriptedTest, SleepsAnsweredUnsleptFailAsAGeneralFailure) {
  system_.mode = S_IFCHR;
  system_.status_answer = System::Status::Refused;
  system_.status_refusal = EPERM;
  system_.terminal_mode = [](termios* mode) {
    mode->c_cflag = CS8 | CREAD;
    mode->c_cc[VMIN] = 0;
    return 0;
  };
  system_.nanosleep = [](long long) { return 0; };
  system_.sleep_poll = [](int) { return 0; };
  ASSERT_EQ(GetFileType(Of(STDOUT_FILENO)), FileType::Char);  // by fstat
  char byte = 0;
  std::uint32_t count = 0;
  EXPECT_FALSE(ReadFile(Of(Fd), &byte, 1, &count));
  EXPECT_EQ(GetLastError(), ErrorGenFailure);
  EXPECT_EQ(Count("poll sleep"), 1);
}

// A poll that answers at once that nothing is ready says nothing of the
// input: a terminal whose settings are refused and that gives nothing is
// waited on, paced by sleeps, until its byte comes, and not taken as ended.
TEST_F(PlatformPosixScriptedTest, APollAnsweredAtOnceWithNothingReadyIsNoEndOfInput) {
  system_.mode = S_IFCHR;
  system_.terminal_mode = [](termios*) {
    errno = EPERM;
    return -1;
  };
  system_.poll = [](pollfd* entry) {
    entry->revents = 0;
    return 0;
  };
  constexpr long long typed = 1000 * Ms;
  system_.read = [this](std::size_t) -> ssize_t { return system_.clock >= typed ? 1 : 0; };
  char byte = 0;
  std::uint32_t count = 0;
  EXPECT_TRUE(ReadFile(Of(Fd), &byte, 1, &count));
  EXPECT_EQ(count, 1u);
  EXPECT_GE(system_.clock, typed);
  EXPECT_LE(Count("read"), 40);
}

}  // namespace
}  // namespace platform
