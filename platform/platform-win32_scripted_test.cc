// The Win32 layer over Windows calls the test answers: partial writes, full
// and empty non-waiting pipes, zero-byte writes and sleeps that do not sleep,
// by a clock of the test's, in microseconds.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/win32_calls.h"

namespace platform {
namespace {

HANDLE const Native = reinterpret_cast<HANDLE>(std::uintptr_t{0x44});
Handle const Scripted{0x44};
// More calls than any wait here needs: a layer that makes them spins, and
// the test ends there.
constexpr int CallBudget = 10000;

// The scripted system: each call is written to `trace` and answered by the
// script's function for it. The clock counts microseconds; Sleep and the
// wait move it on by what they ask unless the script says otherwise.
struct System {
  LONGLONG clock = 1;
  std::vector<std::string> trace;
  int calls = 0;
  DWORD type = FILE_TYPE_PIPE;
  DWORD pipe_state = 0;  // what GetNamedPipeHandleStateA reports
  // One answer per write: the bytes taken, or -error; after the list, all.
  std::vector<long> writes;
  std::size_t next_write = 0;
  std::string written;
  // The bytes the read gives, or -error (ERROR_NO_DATA: nothing yet).
  std::function<long()> read = [] { return 1L; };
  bool sleep_sleeps = true;
  bool wait_sleeps = true;

  void Call(const std::string& what) {
    trace.push_back(what);
    if (++calls <= CallBudget) return;
    std::fprintf(stderr, "%d calls, the last %s: the layer spins\n", calls, what.c_str());
    std::abort();
  }
};

System* sys = nullptr;

DWORD WINAPI GetFileTypeScripted(HANDLE) {
  sys->Call("GetFileType");
  return sys->type;
}
BOOL WINAPI GetNamedPipeHandleStateScripted(HANDLE, LPDWORD state, LPDWORD, LPDWORD, LPDWORD, LPSTR,
                                            DWORD) {
  sys->Call("GetNamedPipeHandleState");
  ::SetLastError(ERROR_INVALID_PARAMETER);  // an answer may leave a code of its own behind
  *state = sys->pipe_state;
  return TRUE;
}
BOOL WINAPI WriteFileScripted(HANDLE, LPCVOID data, DWORD size, LPDWORD moved, LPOVERLAPPED) {
  sys->Call("WriteFile " + std::to_string(size));
  const long answer =
      sys->next_write < sys->writes.size() ? sys->writes[sys->next_write++] : long(size);
  if (answer < 0) {
    *moved = 0;
    ::SetLastError(static_cast<DWORD>(-answer));
    return FALSE;
  }
  *moved = static_cast<DWORD>(answer);
  sys->written.append(static_cast<const char*>(data), static_cast<std::size_t>(answer));
  return TRUE;
}
BOOL WINAPI ReadFileScripted(HANDLE, LPVOID buffer, DWORD, LPDWORD moved, LPOVERLAPPED) {
  sys->Call("ReadFile");
  const long answer = sys->read();
  if (answer < 0) {
    *moved = 0;
    ::SetLastError(static_cast<DWORD>(-answer));
    return FALSE;
  }
  *moved = static_cast<DWORD>(answer);
  if (answer > 0) *static_cast<char*>(buffer) = 'x';
  return TRUE;
}
void WINAPI SleepScripted(DWORD ms) {
  sys->Call("Sleep " + std::to_string(ms));
  if (sys->sleep_sleeps) sys->clock += LONGLONG{ms} * 1000;
}
DWORD WINAPI WaitScripted(HANDLE, DWORD ms) {
  sys->Call("Wait " + std::to_string(ms));
  if (sys->wait_sleeps) sys->clock += LONGLONG{ms} * 1000;
  return WAIT_TIMEOUT;
}
BOOL WINAPI CounterScripted(LARGE_INTEGER* now) {
  now->QuadPart = sys->clock;
  return TRUE;
}
BOOL WINAPI FrequencyScripted(LARGE_INTEGER* frequency) {
  frequency->QuadPart = 1000000;
  return TRUE;
}

class PlatformWin32ScriptedTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = win32::calls;
    sys = &system_;
    win32::calls = {GetFileTypeScripted, GetNamedPipeHandleStateScripted,
                    WriteFileScripted,   ReadFileScripted,
                    SleepScripted,       WaitScripted,
                    CounterScripted,     FrequencyScripted};
  }
  void TearDown() override {
    win32::calls = saved_;
    sys = nullptr;
  }

  System system_;

 private:
  win32::Calls saved_{};
};

// A partial write is carried on from where it stopped.
TEST_F(PlatformWin32ScriptedTest, APartialWriteIsCarriedOn) {
  system_.type = FILE_TYPE_DISK;
  system_.writes = {3, 4};
  EXPECT_TRUE(WriteFile(Scripted, "abcdefghij", 10));
  EXPECT_EQ(system_.written, "abcdefghij");
  EXPECT_EQ(system_.trace,
            (std::vector<std::string>{"WriteFile 10", "WriteFile 7", "WriteFile 3"}));
}

// A full non-waiting pipe takes nothing: the write pauses, 1 ms at first and
// twice as long each time up to 50 ms, and progress starts that over.
TEST_F(PlatformWin32ScriptedTest, AFullNonWaitingPipeIsWaitedForWithGrowingPauses) {
  system_.writes = {0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0};
  EXPECT_TRUE(WriteFile(Scripted, "abcdefghij", 10));
  EXPECT_EQ(system_.written, "abcdefghij");
  std::vector<std::string> sleeps;
  for (const std::string& call : system_.trace) {
    if (call.rfind("Sleep", 0) == 0) sleeps.push_back(call);
  }
  EXPECT_EQ(sleeps,
            (std::vector<std::string>{"Sleep 1", "Sleep 2", "Sleep 4", "Sleep 8", "Sleep 16",
                                      "Sleep 32", "Sleep 50", "Sleep 50", "Sleep 1", "Sleep 2"}));
}

// A handle other than a pipe that takes no bytes and reports no error fails
// with the write-fault code at once; so does a failed write, with its own.
TEST_F(PlatformWin32ScriptedTest, AZeroByteWriteOnAnotherHandleFails) {
  for (const DWORD type : {DWORD{FILE_TYPE_DISK}, DWORD{FILE_TYPE_CHAR}}) {
    system_ = System{};
    system_.type = type;
    system_.writes = {0};
    ::SetLastError(0);
    EXPECT_FALSE(WriteFile(Scripted, "abc", 3));
    EXPECT_EQ(GetLastError(), ErrorWriteFault);
    EXPECT_EQ(system_.written, "");
    EXPECT_EQ(system_.trace, (std::vector<std::string>{"WriteFile 3", "GetFileType"}));
  }
  system_ = System{};
  system_.writes = {2, -long{ERROR_NO_DATA}};
  EXPECT_FALSE(WriteFile(Scripted, "abc", 3));
  EXPECT_EQ(GetLastError(), ErrorNoData);
  EXPECT_EQ(system_.written, "ab");
}

// ERROR_NO_DATA from a read: on a pipe in non-waiting mode, nothing yet (the
// read waits); on a waiting pipe or any other handle, the read's failure,
// with that code whatever the mode question left behind.
TEST_F(PlatformWin32ScriptedTest, NoDataFromAReadWaitsOnlyOnANonWaitingPipe) {
  struct Case {
    DWORD type;
    DWORD state;
    std::vector<std::string> trace;
  };
  for (const Case& c :
       {Case{FILE_TYPE_PIPE, 0, {"ReadFile", "GetFileType", "GetNamedPipeHandleState"}},
        Case{FILE_TYPE_DISK, PIPE_NOWAIT, {"ReadFile", "GetFileType"}},
        Case{FILE_TYPE_CHAR, PIPE_NOWAIT, {"ReadFile", "GetFileType"}}}) {
    system_ = System{};
    system_.type = c.type;
    system_.pipe_state = c.state;
    system_.read = [] { return -long{ERROR_NO_DATA}; };
    char byte = 0;
    std::uint32_t count = 1;
    EXPECT_FALSE(ReadFile(Scripted, &byte, 1, &count));
    EXPECT_EQ(GetLastError(), ErrorNoData);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(system_.trace, c.trace);
  }
  system_ = System{};
  system_.pipe_state = PIPE_NOWAIT;
  system_.read = [] { return sys->clock >= 1000000 ? 1L : -long{ERROR_NO_DATA}; };
  char byte = 0;
  std::uint32_t count = 0;
  EXPECT_TRUE(ReadFile(Scripted, &byte, 1, &count));
  EXPECT_EQ(count, 1u);
  EXPECT_LE(system_.clock, 1050000);
}

// Sleep answered without sleeping: the pause waits on the process's handle
// instead, and where that too comes back at once, the wait fails with a code
// after a few calls rather than spin.
TEST_F(PlatformWin32ScriptedTest, SleepsTheCounterDoesNotSeeAreNotTrusted) {
  for (const bool wait_sleeps : {true, false}) {
    system_ = System{};
    system_.sleep_sleeps = false;
    system_.wait_sleeps = wait_sleeps;
    system_.pipe_state = PIPE_NOWAIT;
    system_.read = [] { return sys->clock >= 1000000 ? 1L : -long{ERROR_NO_DATA}; };
    char byte = 0;
    std::uint32_t count = 1;
    EXPECT_EQ(ReadFile(Scripted, &byte, 1, &count), wait_sleeps);
    if (wait_sleeps) {
      EXPECT_EQ(count, 1u);
      EXPECT_LE(system_.calls, 200);
    } else {
      EXPECT_EQ(GetLastError(), ErrorGenFailure);
      EXPECT_EQ(count, 0u);
      EXPECT_EQ(system_.trace,
                (std::vector<std::string>{"ReadFile", "GetFileType", "GetNamedPipeHandleState",
                                          "Sleep 1", "Wait 1"}));
    }
  }
  system_ = System{};
  system_.sleep_sleeps = system_.wait_sleeps = false;
  system_.writes = {0};
  EXPECT_FALSE(WriteFile(Scripted, "abc", 3));
  EXPECT_EQ(GetLastError(), ErrorGenFailure);
}

}  // namespace
}  // namespace platform
