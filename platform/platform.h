// The operating-system services the console channel rests on, shaped as the
// Windows console services are: standard handles, a device type, synchronous
// reads and writes, a failure code for the last refused call, giving a handle
// up, and ending the process. A write tells only whether all its bytes went,
// the one thing the channel asks of it.
//
// The build links exactly one implementation: platform-posix.cc on Linux and
// other POSIX systems, platform-win32.cc on Windows, and platform_double.cc (a
// scripted stand-in) in the unit tests. Nothing above this layer knows which.
#ifndef MATRIX_REPORT_PLATFORM_PLATFORM_H_
#define MATRIX_REPORT_PLATFORM_PLATFORM_H_

#include <cstdint>

namespace platform {

// An operating-system handle, opaque above this layer.
enum class Handle : std::uintptr_t {};

// The handle that names nothing; the answer for a standard handle the process
// does not have.
inline constexpr Handle NullHandle{0};
// What GetStdHandle gives when it fails (INVALID_HANDLE_VALUE).
inline constexpr Handle InvalidHandleValue{~std::uintptr_t{0}};

enum class StdHandleKind { Input, Output };

// The device behind a handle, with the values of the Windows FILE_TYPE_ codes.
enum class FileType : std::uint32_t { Unknown = 0, Disk = 1, Char = 2, Pipe = 3 };

// Windows error codes, as GetLastError reports them on every platform.
inline constexpr std::uint32_t ErrorAccessDenied = 5;
inline constexpr std::uint32_t ErrorInvalidHandle = 6;
inline constexpr std::uint32_t ErrorWriteFault = 29;
inline constexpr std::uint32_t ErrorGenFailure = 31;
inline constexpr std::uint32_t ErrorBrokenPipe = 109;
inline constexpr std::uint32_t ErrorDiskFull = 112;
inline constexpr std::uint32_t ErrorFileTooLarge = 223;
inline constexpr std::uint32_t ErrorNoData = 232;

// Success: the process's standard input or output handle. Where the process
// has none, Windows gives NullHandle; POSIX gives the descriptor's handle,
// which then behaves as a null handle: GetFileType gives FileType::Unknown,
// and reads and writes fail with ErrorInvalidHandle. Failure:
// InvalidHandleValue.
Handle GetStdHandle(StdHandleKind kind);

// The type of the device behind the handle; FileType::Unknown when it cannot
// be told, a null or closed handle included.
FileType GetFileType(Handle handle);

// Success: all `size` bytes were written, returns true. Failure: returns
// false and GetLastError gives the code; the bytes that went before the
// failure are not counted. Waits as long as the device needs; an interruption
// or a partial write is carried on, never reported. A write of no bytes has
// the system's answer on POSIX and succeeds at once on Windows; the channel
// makes none.
bool WriteFile(Handle handle, const void* data, std::uint32_t size);

// Success: waits until at least one byte is there or the input has ended
// (never returns 0 bytes merely because none has come yet),
// stores up to `size` bytes, sets `*received` to their count (0 at end of input)
// and returns true. Failure: returns false, `*received` is 0 and GetLastError
// gives the code; on POSIX a terminal that has hung up fails so, in every
// mode, and is never the end of input. Waits, here and in WriteFile, never
// spin: where the system cannot block them they sleep between tries.
bool ReadFile(Handle handle, void* buffer, std::uint32_t size, std::uint32_t* received);

// The Windows error code of the last call of this layer that failed.
std::uint32_t GetLastError();

// Gives the handle up. Returns false, with GetLastError set, when the handle
// was not open.
bool CloseHandle(Handle handle);

// Ends the process with `status` as its exit status.
[[noreturn]] void ExitProcess(std::uint32_t status);

}  // namespace platform

#endif  // MATRIX_REPORT_PLATFORM_PLATFORM_H_
