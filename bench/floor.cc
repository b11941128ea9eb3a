// The floor for the whole-process benchmark: a program that does nothing but
// write the finished transcript in the same 128-byte blocks and read one
// block of input. Whatever the real program costs beyond this is its own.
#include <unistd.h>

#include <cstddef>

namespace {

constexpr unsigned char Transcript[] = {
#include "transcript.inc"
};
constexpr std::size_t BlockSize = 128;

}  // namespace

int main() {
  for (std::size_t at = 0; at < sizeof Transcript; at += BlockSize) {
    const std::size_t size =
        sizeof Transcript - at < BlockSize ? sizeof Transcript - at : BlockSize;
    if (write(STDOUT_FILENO, Transcript + at, size) < 0) return 1;
  }
  char input[BlockSize];
  return read(STDIN_FILENO, input, sizeof input) < 0 ? 1 : 0;
}
