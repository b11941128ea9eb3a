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
// loaded segment holds; the name is the linker's, reserved as it is.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" const ElfW(Ehdr) __ehdr_start;

namespace platform {
namespace {

// The program's own program headers, which follow its ELF header. The linker
// places them aligned for their type; the address is computed as a number,
// since a byte pointer cast to them is refused on strict-alignment machines.
const ElfW(Phdr) * ProgramHeaders() {
  const auto at = reinterpret_cast<std::uintptr_t>(&__ehdr_start) + __ehdr_start.e_phoff;
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the headers are found by address
  return reinterpret_cast<const ElfW(Phdr)*>(at);
}

// Where the program was loaded: the address of its header less the address
// the segment holding it was linked for. False when no loaded segment holds
// the header (which __ehdr_start's existence rules out): then nothing is
// known of where the segments are.
bool FindLoadBias(const ElfW(Phdr) * segments, std::size_t count, std::uintptr_t* bias) {
  const auto header = reinterpret_cast<std::uintptr_t>(&__ehdr_start);
  for (std::size_t i = 0; i < count; ++i) {
    if (segments[i].p_type == PT_LOAD && segments[i].p_offset == 0) {
      *bias = header - segments[i].p_vaddr;
      return true;
    }
  }
  return false;
}

// Makes the whole pages in [start, start + size) read-only. The last page of
// a RELRO segment may hold writable data too, so the end is rounded down, as
// a dynamic loader does. Success: those pages are read-only. Failure
// (mprotect refused): they stay writable, as they were, and the program runs
// on as before.
void ProtectWholePages(std::uintptr_t start, std::uintptr_t size) {
  const std::uintptr_t page = getauxval(AT_PAGESZ);
  const std::uintptr_t first = start - start % page;
  const std::uintptr_t end = (start + size) - (start + size) % page;
  if (end > first) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the pages are found by address
    mprotect(reinterpret_cast<void*>(first), end - first, PROT_READ);
  }
}

// Makes the RELRO segment read-only, where the program has one. Runs before
// main, once musl's start-up has relocated the program.
[[gnu::constructor]] void ProtectRelro() {
  const ElfW(Phdr)* segments = ProgramHeaders();
  const std::size_t count = __ehdr_start.e_phnum;
  std::uintptr_t bias = 0;
  if (!FindLoadBias(segments, count, &bias)) return;
  for (std::size_t i = 0; i < count; ++i) {
    if (segments[i].p_type == PT_GNU_RELRO) {
      ProtectWholePages(bias + segments[i].p_vaddr, segments[i].p_memsz);
    }
  }
}

}  // namespace
}  // namespace platform
