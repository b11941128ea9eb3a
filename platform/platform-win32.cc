// The platform services on Windows: the real console and process services,
// with a write loop that carries a partial write on to the end.
#include <windows.h>

#include <cstddef>

#include "platform/platform.h"

namespace platform {
namespace {

HANDLE Native(Handle handle) {
  return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(handle));
}

}  // namespace

Handle GetStdHandle(StdHandleKind kind) {
  const DWORD which = kind == StdHandleKind::Input ? STD_INPUT_HANDLE : STD_OUTPUT_HANDLE;
  return Handle{reinterpret_cast<std::uintptr_t>(::GetStdHandle(which))};
}

FileType GetFileType(Handle handle) {
  switch (::GetFileType(Native(handle))) {
    case FILE_TYPE_CHAR:
      return FileType::Char;
    case FILE_TYPE_PIPE:
      return FileType::Pipe;
    case FILE_TYPE_DISK:
    case FILE_TYPE_REMOTE:
      return FileType::Disk;
    default:
      return FileType::Unknown;
  }
}

bool WriteFile(Handle handle, const void* data, std::uint32_t size, std::uint32_t* written) {
  const auto* bytes = static_cast<const std::byte*>(data);
  *written = 0;
  while (*written < size) {
    DWORD moved = 0;
    if (!::WriteFile(Native(handle), bytes + *written, size - *written, &moved, nullptr)) {
      return false;
    }
    if (moved == 0) {  // no progress and no error: give up rather than spin
      ::SetLastError(ErrorWriteFault);
      return false;
    }
    *written += moved;
  }
  return true;
}

bool ReadFile(Handle handle, void* buffer, std::uint32_t size, std::uint32_t* received) {
  DWORD moved = 0;
  const bool ok = ::ReadFile(Native(handle), buffer, size, &moved, nullptr) != 0;
  *received = ok ? moved : 0;
  return ok;
}

std::uint32_t GetLastError() { return ::GetLastError(); }

bool CloseHandle(Handle handle) { return ::CloseHandle(Native(handle)) != 0; }

void ExitProcess(std::uint32_t status) { ::ExitProcess(status); }

}  // namespace platform
