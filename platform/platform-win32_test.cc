#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace platform {
namespace {

Handle Of(HANDLE handle) { return Handle{reinterpret_cast<std::uintptr_t>(handle)}; }

// A pipe's two ends, closed at the end of the test unless closed before.
struct Pipe {
  Pipe() { CreatePipe(&read, &write, nullptr, 0); }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    if (read != nullptr) ::CloseHandle(read);
    if (write != nullptr) ::CloseHandle(write);
  }
  void Close(HANDLE& end) {
    ::CloseHandle(end);
    end = nullptr;
  }
  HANDLE read = nullptr;
  HANDLE write = nullptr;
};

std::string TempPath() {
  char directory[MAX_PATH];
  char path[MAX_PATH];
  GetTempPathA(MAX_PATH, directory);
  GetTempFileNameA(directory, "mr", 0, path);
  return path;
}

TEST(PlatformWin32Test, DeviceTypes) {
  Pipe pipe;
  EXPECT_EQ(GetFileType(Of(pipe.read)), FileType::Pipe);
  const std::string path = TempPath();
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  EXPECT_EQ(GetFileType(Of(file)), FileType::Disk);
  ::CloseHandle(file);
  DeleteFileA(path.c_str());
  HANDLE null_device = CreateFileA("NUL", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(GetFileType(Of(null_device)), FileType::Char);
  ::CloseHandle(null_device);
  EXPECT_EQ(GetFileType(NullHandle), FileType::Unknown);
}

TEST(PlatformWin32Test, PipeMovesEveryByteAndEndsAsBrokenPipe) {
  Pipe pipe;
  EXPECT_TRUE(WriteFile(Of(pipe.write), "abc", 3));
  pipe.Close(pipe.write);
  std::uint32_t count = 0;
  char buffer[128];
  EXPECT_TRUE(ReadFile(Of(pipe.read), buffer, sizeof buffer, &count));
  EXPECT_EQ(std::string(buffer, count), "abc");
  EXPECT_FALSE(ReadFile(Of(pipe.read), buffer, sizeof buffer, &count));
  EXPECT_EQ(GetLastError(), ErrorBrokenPipe);
  EXPECT_EQ(count, 0u);
}

TEST(PlatformWin32Test, WriteToAPipeWithoutReaderFails) {
  Pipe pipe;
  pipe.Close(pipe.read);
  EXPECT_FALSE(WriteFile(Of(pipe.write), "abc", 3));
  EXPECT_EQ(GetLastError(), ErrorNoData);
}

TEST(PlatformWin32Test, RefusedHandlesReportTheirCodes) {
  char byte = 'x';
  std::uint32_t count = 0;
  EXPECT_FALSE(ReadFile(NullHandle, &byte, 1, &count));
  EXPECT_EQ(GetLastError(), ErrorInvalidHandle);

  const std::string path = TempPath();
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_FALSE(WriteFile(Of(file), &byte, 1));
  EXPECT_EQ(GetLastError(), ErrorAccessDenied);
  EXPECT_TRUE(CloseHandle(Of(file)));
  DeleteFileA(path.c_str());
}

void SetNoWait(HANDLE end) {
  DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
  ASSERT_TRUE(SetNamedPipeHandleState(end, &mode, nullptr, nullptr));
}

// A pipe end in non-waiting mode behaves as a waiting one: a write into a full
// pipe waits for the reader, a read from an empty one waits for the writer.
TEST(PlatformWin32Test, NonWaitingPipeEndsWaitForTheOtherEnd) {
  Pipe pipe;
  SetNoWait(pipe.write);
  SetNoWait(pipe.read);
  const std::string data(160 * 128, 'q');  // far more than the pipe holds
  std::string received;
  std::thread reader([&] {
    char chunk[100];
    std::uint32_t count = 0;
    while (received.size() < data.size()) {
      Sleep(1);
      if (!ReadFile(Of(pipe.read), chunk, sizeof chunk, &count)) break;
      received.append(chunk, count);
    }
  });
  // In blocks, as the channel writes: Wine's non-waiting pipe takes a write
  // whole or not at all, so a write larger than the pipe would never go.
  for (std::size_t at = 0; at < data.size(); at += 128) {
    ASSERT_TRUE(WriteFile(Of(pipe.write), data.data() + at, 128));
  }
  reader.join();
  EXPECT_EQ(received, data);

  pipe.Close(pipe.write);
  char byte = 0;
  std::uint32_t count = 0;
  EXPECT_FALSE(ReadFile(Of(pipe.read), &byte, 1, &count));
  EXPECT_EQ(GetLastError(), ErrorBrokenPipe);
}

// The processor time this thread has used, in 100 ns units.
std::uint64_t ThreadTime() {
  FILETIME created{}, ended{}, kernel{}, user{};
  GetThreadTimes(GetCurrentThread(), &created, &ended, &kernel, &user);
  const auto units = [](FILETIME time) {
    return std::uint64_t{time.dwHighDateTime} << 32 | time.dwLowDateTime;
  };
  return units(kernel) + units(user);
}

// A read that waits long on an empty non-waiting pipe asks again less and
// less often: the wait costs little of a core, where asking every millisecond
// would cost a share of one.
TEST(PlatformWin32Test, ALongWaitOnANonWaitingPipeBacksOff) {
  Pipe pipe;
  SetNoWait(pipe.read);
  std::thread writer([&] {
    Sleep(1500);
    DWORD written = 0;
    ::WriteFile(pipe.write, "x", 1, &written, nullptr);
  });
  const std::uint64_t before = ThreadTime();
  char byte = 0;
  std::uint32_t count = 0;
  EXPECT_TRUE(ReadFile(Of(pipe.read), &byte, 1, &count));
  const std::uint64_t used = ThreadTime() - before;
  writer.join();
  EXPECT_EQ(byte, 'x');
  std::printf("1.5 s wait: %.1f ms of processor time\n", static_cast<double>(used) / 1e4);
  // Asking every millisecond costs 70 ms or more here; Wine counts in 10 ms.
  EXPECT_LE(used, std::uint64_t{30} * 10000) << "the wait does not back off";
}

TEST(PlatformWin32Test, NonWaitingPipeWithoutReaderStillFails) {
  Pipe pipe;
  SetNoWait(pipe.write);
  pipe.Close(pipe.read);
  EXPECT_FALSE(WriteFile(Of(pipe.write), "abc", 3));
  EXPECT_EQ(GetLastError(), ErrorNoData);
}

}  // namespace
}  // namespace platform
