#include "tests/oracle/exact_decimal.h"

#include <bit>
#include <cstdint>

namespace oracle {
namespace {

// A non-negative integer of up to 80 32-bit limbs, enough for the largest
// number the expansion needs: 2^53 * 5^1074, about 2^2547.
class BigInteger {
 public:
  explicit BigInteger(std::uint64_t value)
      : limbs_{static_cast<std::uint32_t>(value), static_cast<std::uint32_t>(value >> 32)},
        size_(value >> 32 != 0 ? 2
              : value != 0     ? 1
                               : 0) {}

  void MultiplyBy(std::uint32_t factor) {
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i < size_; ++i) {
      const std::uint64_t product = std::uint64_t{limbs_[i]} * factor + carry;
      limbs_[i] = static_cast<std::uint32_t>(product);
      carry = product >> 32;
    }
    if (carry != 0) limbs_[size_++] = static_cast<std::uint32_t>(carry);
  }

  // Divides in place and returns the remainder.
  std::uint32_t DivideBy(std::uint32_t divisor) {
    std::uint64_t rest = 0;
    for (std::size_t i = size_; i-- > 0;) {
      const std::uint64_t current = rest << 32 | limbs_[i];
      limbs_[i] = static_cast<std::uint32_t>(current / divisor);
      rest = current % divisor;
    }
    while (size_ > 0 && limbs_[size_ - 1] == 0) --size_;
    return static_cast<std::uint32_t>(rest);
  }

  bool IsZero() const { return size_ == 0; }

 private:
  std::array<std::uint32_t, 80> limbs_{};
  std::size_t size_;
};

constexpr std::uint32_t Power(std::uint32_t base, int exponent) {
  std::uint32_t result = 1;
  while (exponent-- > 0) result *= base;
  return result;
}

}  // namespace

// magnitude = m * 2^e with m below 2^53. For e >= 0 the value is the integer
// m * 2^e; for e < 0 it is m * 5^-e divided by 10^-e. Either way its digits
// are those of one integer, which repeated division writes out.
ExactDecimal::ExactDecimal(double magnitude) {
  const auto bits = std::bit_cast<std::uint64_t>(magnitude);
  const auto biased_exponent = static_cast<int>(bits >> 52);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  const std::uint64_t mantissa =
      biased_exponent == 0 ? fraction : fraction | std::uint64_t{1} << 52;
  int binary_exponent = (biased_exponent == 0 ? 1 : biased_exponent) - 1075;
  if (mantissa == 0) {  // the one digit 0, exponent 0
    end_ = digits_.size();
    first_ = end_ - 1;
    digits_[first_] = '0';
    return;
  }

  BigInteger number(mantissa);
  int power_of_ten = 0;
  if (binary_exponent >= 0) {
    for (; binary_exponent >= 31; binary_exponent -= 31) number.MultiplyBy(Power(2, 31));
    number.MultiplyBy(Power(2, binary_exponent));
  } else {
    power_of_ten = binary_exponent;
    int fives = -binary_exponent;
    for (; fives >= 13; fives -= 13) number.MultiplyBy(Power(5, 13));
    number.MultiplyBy(Power(5, fives));
  }

  first_ = digits_.size();
  do {
    std::uint32_t group = number.DivideBy(Power(10, GroupDigits));
    for (std::size_t i = 0; i < GroupDigits; ++i, group /= 10) {
      digits_[--first_] = static_cast<char>('0' + group % 10);
    }
  } while (!number.IsZero());
  end_ = digits_.size();
  while (digits_[first_] == '0') ++first_;
  exponent_ = static_cast<int>(end_ - first_) - 1 + power_of_ten;
  while (digits_[end_ - 1] == '0') --end_;
}

}  // namespace oracle
