// Makes the program's RELRO region read-only at start, for the programs
// linked static-pie against musl. The linker groups the data that is only
// written while the program relocates itself (the GOT, .init_array,
// .data.rel.ro) into the PT_GNU_RELRO segment; glibc's start-up and dynamic
// loader make it read-only once relocation is done, musl's static-pie start-up
// leaves it writable. This file is linked into the musl programs only, and
// runs before main as a constructor: musl has relocated the program by then.
#include <elf.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

#ifdef __GLIBC__
#error "glibc's headers were found in a build against musl"
#endif

// The linker's name for the program's own ELF header, which the first
// loaded segment holds.
extern "C" const ElfW(Ehdr) __ehdr_start;  // NOLINT(bugprone-reserved-identifier)

namespace platform {
namespace {

// Where the program was loaded: the address of its header less the address
// the segment holding it was linked for.
std::uintptr_t LoadBias(const ElfW(Phdr) * segments, std::size_t count) {
  const auto header = reinterpret_cast<std::uintptr_t>(&__ehdr_start);
  for (std::size_t i = 0; i < count; ++i) {
    if (segments[i].p_type == PT_LOAD && segments[i].p_offset == 0) {
      return header - segments[i].p_vaddr;
    }
  }
  return header;
}

// Makes the whole pages of the RELRO segment read-only. Its last page is
// shared with writable data unless the linker padded it, so the end is
// rounded down, as a dynamic loader does. Success: those pages are read-only.
// Failure (no such segment, or mprotect refused): they stay as they were,
// writable, and the program runs on as before.
void ProtectRelro() {
  const auto* segments = reinterpret_cast<const ElfW(Phdr)*>(
      reinterpret_cast<std::uintptr_t>(&__ehdr_start) + __ehdr_start.e_phoff);
  const std::size_t count = __ehdr_start.e_phnum;
  const std::uintptr_t page_mask = ~(std::uintptr_t{getauxval(AT_PAGESZ)} - 1);
  for (std::size_t i = 0; i < count; ++i) {
    if (segments[i].p_type != PT_GNU_RELRO) continue;
    const std::uintptr_t start = LoadBias(segments, count) + segments[i].p_vaddr;
    const std::uintptr_t first = start & page_mask;
    const std::uintptr_t end = (start + segments[i].p_memsz) & page_mask;
    if (end > first) mprotect(reinterpret_cast<void*>(first), end - first, PROT_READ);
  }
}

[[gnu::constructor]] void ProtectRelroAtStart() { ProtectRelro(); }

}  // namespace
}  // namespace platform
