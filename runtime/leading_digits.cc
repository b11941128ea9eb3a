#include "runtime/leading_digits.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>

namespace runtime {
namespace {

constexpr int ShownDigits = 16;
constexpr std::uint64_t LeastLeading = 1'000'000'000'000'000;  // 10^15
constexpr std::uint64_t BeyondLeading = 10 * LeastLeading;     // 10^16

// The largest power of five a 32-bit limb holds, and its exponent.
constexpr int FivesPerFactor = 13;
constexpr std::uint32_t FivesFactor = 1'220'703'125;  // 5^13

constexpr std::uint32_t PowerOfFive(int exponent) {
  std::uint32_t power = 1;
  while (exponent-- > 0) power *= 5;
  return power;
}

// floor(log10(2^k)) for |k| up to 1,650, the binary exponents a double has.
constexpr int DecimalExponentOfPowerOfTwo(int k) { return (k * 78913) >> 18; }

// A non-negative integer of 32-bit limbs, least significant first, with just
// the room the largest needs: a 53-bit mantissa times 5^323, below 2^803
// (26 limbs), for the least normal exponent. Every other is smaller: the
// least subnormal needs 5^339 times 1, below 2^788; the largest normal
// 2^731. The limbs come last, after a 32-bit size, so that the object has
// no padding and a limb past them would leave it, where AddressSanitizer
// sees it (the unit tests' worst case fills every limb).
class WideInteger {
 public:
  // value * 2^shift.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init): limbs past size_ are never read
  WideInteger(std::uint64_t value, int shift) {
    const auto whole = static_cast<std::size_t>(shift / 32);
    std::fill_n(limbs_.begin(), whole, 0);
    const int part = shift % 32;
    const std::uint64_t low = value << part;
    const std::uint64_t high = part == 0 ? 0 : value >> (64 - part);
    limbs_[whole] = static_cast<std::uint32_t>(low);
    limbs_[whole + 1] = static_cast<std::uint32_t>(low >> 32);
    limbs_[whole + 2] = static_cast<std::uint32_t>(high);
    size_ = static_cast<std::uint32_t>(whole + 3);
    Trim();
  }

  void MultiplyBy(std::uint32_t factor) {
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i < size_; ++i) {
      const std::uint64_t product = std::uint64_t{limbs_[i]} * factor + carry;
      limbs_[i] = static_cast<std::uint32_t>(product);
      carry = product >> 32;
    }
    if (carry != 0) limbs_[size_++] = static_cast<std::uint32_t>(carry);
  }

  // Divides in place by `first` and the quotient by `second`, dropping the
  // remainders: both divisions go down the limbs together, the second taking
  // each limb of the first's quotient as it comes, which gives the same limbs
  // as two passes.
  void DivideBy(std::uint32_t first, std::uint32_t second) {
    std::uint64_t first_rest = 0;
    std::uint64_t second_rest = 0;
    for (std::size_t i = size_; i-- > 0;) {
      const std::uint64_t by_first = first_rest << 32 | limbs_[i];
      first_rest = by_first % first;
      const std::uint64_t by_second = second_rest << 32 | by_first / first;
      second_rest = by_second % second;
      limbs_[i] = static_cast<std::uint32_t>(by_second / second);
    }
    Trim();
  }

  // floor(this / 2^shift), which must be below 2^64.
  std::uint64_t ShiftedDown(int shift) const {
    const auto whole = static_cast<std::size_t>(shift / 32);
    const int part = shift % 32;
    const auto limb = [&](std::size_t i) { return i < size_ ? std::uint64_t{limbs_[i]} : 0; };
    const std::uint64_t low = limb(whole) | limb(whole + 1) << 32;
    return part == 0 ? low : low >> part | limb(whole + 2) << (64 - part);
  }

  static constexpr std::size_t Capacity = 26;

 private:
  void Trim() {
    while (size_ > 0 && limbs_[size_ - 1] == 0) --size_;
  }

  std::uint32_t size_ = 0;
  std::array<std::uint32_t, Capacity> limbs_;  // those from size_ on unset
};

// floor(n / 5^count) for the integer n = mantissa * 2^shift, shift >= 0.
std::uint64_t DivideByPowerOfFive(std::uint64_t mantissa, int shift, int count) {
  if (shift < 64 - 53 && count <= 27) {
    std::uint64_t divisor = 1;
    for (int i = 0; i < count; ++i) divisor *= 5;
    return (mantissa << shift) / divisor;
  }
  WideInteger number(mantissa, shift);
  for (; count >= 2 * FivesPerFactor; count -= 2 * FivesPerFactor) {
    number.DivideBy(FivesFactor, FivesFactor);
  }
  if (count > FivesPerFactor) {
    number.DivideBy(FivesFactor, PowerOfFive(count - FivesPerFactor));
  } else {
    number.DivideBy(PowerOfFive(count), 1);
  }
  return number.ShiftedDown(0);
}

// floor(mantissa * 5^count / 2^shift), shift >= 0.
std::uint64_t MultiplyByPowerOfFive(std::uint64_t mantissa, int count, int shift) {
  WideInteger number(mantissa, 0);
  for (; count >= FivesPerFactor; count -= FivesPerFactor) number.MultiplyBy(FivesFactor);
  number.MultiplyBy(PowerOfFive(count));
  return number.ShiftedDown(shift);
}

// floor(mantissa * 2^binary / 10^decimal): both powers split into twos and
// fives, the twos a shift, the fives a multiplication or a division.
std::uint64_t Scaled(std::uint64_t mantissa, int binary, int decimal) {
  const int twos = binary - decimal;
  if (decimal >= 0) {
    // floor(floor(x) / k) is floor(x / k) for a whole k, so the twos may be
    // shifted out first.
    if (twos >= 0) return DivideByPowerOfFive(mantissa, twos, decimal);
    return DivideByPowerOfFive(mantissa >> -twos, 0, decimal);
  }
  if (twos >= 0) return MultiplyByPowerOfFive(mantissa, -decimal, 0) << twos;
  return MultiplyByPowerOfFive(mantissa, -decimal, -twos);
}

}  // namespace

// magnitude = m * 2^e with m below 2^53. Its leading bit, 2^(k) with k the
// position of m's top bit plus e, gives the decimal exponent E to within one:
// 10^E <= 2^k <= magnitude < 2^(k+1) < 2 * 10^(E+1), so floor(magnitude /
// 10^(E-15)) has 16 digits, or 17 when the exponent is E + 1.
LeadingDigits LeadingDigitsOf(double magnitude) {
  const auto bits = std::bit_cast<std::uint64_t>(magnitude);
  const auto biased_exponent = static_cast<int>(bits >> 52);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  const std::uint64_t mantissa =
      biased_exponent == 0 ? fraction : fraction | std::uint64_t{1} << 52;
  const int binary_exponent = (biased_exponent == 0 ? 1 : biased_exponent) - 1075;
  if (mantissa == 0) return {0, 0};

  const int top_bit = 63 - std::countl_zero(mantissa) + binary_exponent;
  int exponent = DecimalExponentOfPowerOfTwo(top_bit);
  std::uint64_t digits = Scaled(mantissa, binary_exponent, exponent - (ShownDigits - 1));
  if (digits >= BeyondLeading) {
    digits /= 10;
    ++exponent;
  }
  return {digits, exponent};
}

}  // namespace runtime
