// The Windows calls the Win32 platform layer makes, named through
// WIN32_CALL. The program's build calls them directly. The layer's scripted
// test builds the layer once more with MATRIX_REPORT_SCRIPTED_CALLS, where
// each goes through `calls`, a table the test fills with answers of its own,
// so that partial writes, full and empty non-waiting pipes and sleeps that
// do not sleep run in microseconds, with a clock of the test's.
#ifndef MATRIX_REPORT_PLATFORM_WIN32_CALLS_H_
#define MATRIX_REPORT_PLATFORM_WIN32_CALLS_H_

#include <windows.h>

namespace platform::win32 {

#ifdef MATRIX_REPORT_SCRIPTED_CALLS

struct Calls {
  DWORD(WINAPI* GetFileType)(HANDLE);
  BOOL(WINAPI* GetNamedPipeHandleStateA)(HANDLE, LPDWORD, LPDWORD, LPDWORD, LPDWORD, LPSTR, DWORD);
  BOOL(WINAPI* WriteFile)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
  BOOL(WINAPI* ReadFile)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
  void(WINAPI* Sleep)(DWORD);
  DWORD(WINAPI* WaitForSingleObject)(HANDLE, DWORD);
  BOOL(WINAPI* QueryPerformanceCounter)(LARGE_INTEGER*);
  BOOL(WINAPI* QueryPerformanceFrequency)(LARGE_INTEGER*);
};

// The system's calls until a test replaces them.
extern Calls calls;

#define WIN32_CALL(name) ::platform::win32::calls.name

#else

#define WIN32_CALL(name) ::name

#endif

}  // namespace platform::win32

#endif  // MATRIX_REPORT_PLATFORM_WIN32_CALLS_H_
