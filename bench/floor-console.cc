// The console floor for the whole-process benchmark: a program that does
// nothing but write the finished transcript in the pieces the program writes
// on a console, one statement each (console_pieces.inc, taken from the
// program at build time), and read one block of input. Whatever the real
// program costs on a console beyond this is its own.
#include <unistd.h>

#include <cstddef>

namespace {

constexpr unsigned char Transcript[] = {
#include "transcript.inc"
};
constexpr unsigned short Pieces[] = {
#include "console_pieces.inc"
};
constexpr std::size_t BlockSize = 128;

}  // namespace

int main() {
  const unsigned char* at = Transcript;
  for (const unsigned short size : Pieces) {
    if (write(STDOUT_FILENO, at, size) < 0) return 1;
    at += size;
  }
  char input[BlockSize];
  return read(STDIN_FILENO, input, sizeof input) < 0 ? 1 : 0;
}
