// RandomSource is the program's pseudo-random generator: a 32-bit linear
// congruential generator that starts from state 0 in every run and is never
// seeded, so that every run draws the same numbers. The matrix phase drives it.
#ifndef MATRIX_REPORT_RUNTIME_RANDOM_SOURCE_H_
#define MATRIX_REPORT_RUNTIME_RANDOM_SOURCE_H_

#include <cstdint>

namespace runtime {

class RandomSource {
 public:
  constexpr RandomSource() = default;

  // Advances the state, then returns a value from 0 to range - 1: the upper
  // 32 bits of the 64-bit product of the new state and `range`.
  constexpr std::uint32_t NextBelow(std::uint32_t range) {
    generator_state_ = generator_state_ * Multiplier + 1;
    const std::uint64_t scaled = std::uint64_t{generator_state_} * range;
    return static_cast<std::uint32_t>(scaled >> 32);
  }

  constexpr std::uint32_t GeneratorState() const { return generator_state_; }

 private:
  static constexpr std::uint32_t Multiplier = 0x08088405;  // 134775813

  std::uint32_t generator_state_ = 0;
};

}  // namespace runtime

#endif  // MATRIX_REPORT_RUNTIME_RANDOM_SOURCE_H_
