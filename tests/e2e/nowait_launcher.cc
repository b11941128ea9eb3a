// Starts a program with one of its standard handles on a pipe in PIPE_NOWAIT
// mode, the mode in which a full pipe takes no bytes and an empty one gives
// ERROR_NO_DATA, and plays the pipe's slow other end. The fault table drives
// it under Wine:
//
//   nowait_launcher output PROGRAM  the program writes into a 256-byte pipe
//                                   read 64 bytes at a time with pauses; what
//                                   arrives goes to this standard output.
//   nowait_launcher input PROGRAM [MS]
//                                   the program reads a pipe on which CR LF
//                                   arrives after a pause (MS milliseconds,
//                                   1000 unless given); its output is this
//                                   standard output.
//   nowait_launcher closed-input PROGRAM
//   nowait_launcher closed-output PROGRAM
//                                   the program starts without that standard
//                                   handle (a null one, as Windows gives a
//                                   process that has none); the other is this
//                                   one's. So the tests close a handle on
//                                   the Windows side and start Wine with its
//                                   descriptors 0 to 2 open: Wine's start-up
//                                   takes a closed one for a file of its own.
//
// Writes WaitedReport or DidNotWaitReport to standard error in input mode,
// and exits with the program's exit status (250 when it could not be started).
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr DWORD PipeSize = 256;
constexpr DWORD SlowPause = 5;       // ms between the reader's reads
constexpr DWORD TypingPause = 1000;  // ms before the line arrives, unless given
constexpr int CannotStart = 250;

// The input mode's report on standard error: whether the program was still
// waiting when the line arrived. The harness (harness.py) reads it as
// WAITED_REPORT; a change here must be made there too.
constexpr char WaitedReport[] = "waited\n";
constexpr char DidNotWaitReport[] = "did not wait\n";

bool SetNoWait(HANDLE end) {
  DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
  return SetNamedPipeHandleState(end, &mode, nullptr, nullptr) != 0;
}

HANDLE Inheritable(HANDLE handle) {
  if (handle != nullptr) SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  return handle;
}

HANDLE Start(const char* program, HANDLE input, HANDLE output) {
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = Inheritable(input);
  startup.hStdOutput = Inheritable(output);
  startup.hStdError = Inheritable(GetStdHandle(STD_ERROR_HANDLE));
  std::string command = std::string("\"") + program + "\"";
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(program, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return nullptr;
  }
  CloseHandle(process.hThread);
  return process.hProcess;
}

int ExitStatusOf(HANDLE process) {
  WaitForSingleObject(process, INFINITE);
  DWORD status = CannotStart;
  GetExitCodeProcess(process, &status);
  CloseHandle(process);
  return static_cast<int>(status);
}

void Report(const char* text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(std::strlen(text)), &written,
            nullptr);
}

// The program writes into the pipe; this end drains it slowly until the
// program has ended and nothing is left.
int SlowReader(const char* program) {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, nullptr, PipeSize) || !SetNoWait(write_end)) {
    return CannotStart;
  }
  HANDLE nul = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  HANDLE process = Start(program, nul, write_end);
  CloseHandle(write_end);
  if (process == nullptr) return CannotStart;
  char chunk[64];
  DWORD received = 0;
  for (;;) {
    Sleep(SlowPause);
    if (!ReadFile(read_end, chunk, sizeof chunk, &received, nullptr)) break;  // writer gone
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), chunk, received, &written, nullptr);
  }
  return ExitStatusOf(process);
}

// The program reads the pipe; the line comes after a pause.
int SlowTypist(const char* program, DWORD pause) {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, nullptr, PipeSize) || !SetNoWait(read_end)) {
    return CannotStart;
  }
  HANDLE process = Start(program, read_end, GetStdHandle(STD_OUTPUT_HANDLE));
  CloseHandle(read_end);
  if (process == nullptr) return CannotStart;
  Sleep(pause);
  Report(WaitForSingleObject(process, 0) == WAIT_TIMEOUT ? WaitedReport : DidNotWaitReport);
  DWORD written = 0;
  WriteFile(write_end, "\r\n", 2, &written, nullptr);
  const int status = ExitStatusOf(process);
  CloseHandle(write_end);
  return status;
}

// The program without standard input or output; its exit status.
int WithoutHandle(const char* program, bool input) {
  const HANDLE process = input ? Start(program, nullptr, GetStdHandle(STD_OUTPUT_HANDLE))
                               : Start(program, GetStdHandle(STD_INPUT_HANDLE), nullptr);
  return process == nullptr ? CannotStart : ExitStatusOf(process);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) return CannotStart;
  const std::string mode = argv[1];
  if (mode == "output") return SlowReader(argv[2]);
  if (mode == "closed-input" || mode == "closed-output") {
    return WithoutHandle(argv[2], mode == "closed-input");
  }
  if (mode == "input") {
    return SlowTypist(argv[2], argc == 4 ? std::strtoul(argv[3], nullptr, 10) : TypingPause);
  }
  return CannotStart;
}
