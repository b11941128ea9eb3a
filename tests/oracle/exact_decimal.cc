#include "tests/oracle/exact_decimal.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace oracle {
namespace {

// A non-negative integer kept in decimal, nine digits a group, the least
// significant group first: multiplied by small factors it stays decimal, so
// its digits are read off group by group.
class DecimalInteger {
 public:
  explicit DecimalInteger(std::uint64_t value) {
    do {
      groups_.push_back(value % GroupBase);
      value /= GroupBase;
    } while (value != 0);
  }

  // `factor` must be below 2^32, so that no group's product overflows.
  void Times(std::uint64_t factor) {
    std::uint64_t carry = 0;
    for (std::uint64_t& group : groups_) {
      carry += group * factor;
      group = carry % GroupBase;
      carry /= GroupBase;
    }
    for (; carry != 0; carry /= GroupBase) groups_.push_back(carry % GroupBase);
  }

  std::string Text() const {
    std::string text;
    for (auto group = groups_.rbegin(); group != groups_.rend(); ++group) {
      char digits[GroupDigits + 1];
      std::snprintf(digits, sizeof digits, "%09" PRIu64, *group);
      text += digits;
    }
    return text.substr(text.find_first_not_of('0'));
  }

 private:
  static constexpr std::size_t GroupDigits = 9;
  static constexpr std::uint64_t GroupBase = 1'000'000'000;
  std::vector<std::uint64_t> groups_;
};

}  // namespace

// magnitude = m * 2^e with m a whole number below 2^53 (frexp's fraction
// scaled by 2^53, exact for every double). For e >= 0 the value is the
// integer m * 2^e; for e < 0 it is m * 5^-e divided by 10^-e. Either way its
// digits are those of one integer, built up in decimal by powers of 2 or of 5.
ExactDecimal::ExactDecimal(double magnitude) {
  if (magnitude == 0) {  // the one digit 0, exponent 0
    digits_.push_back('0');
    return;
  }
  int exponent = 0;
  const double fraction = std::frexp(magnitude, &exponent);
  const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  const int binary_exponent = exponent - 53;

  DecimalInteger number(mantissa);
  for (int twos = binary_exponent; twos > 0; twos -= 31) {
    number.Times(std::uint64_t{1} << std::min(twos, 31));
  }
  for (int fives = -binary_exponent; fives > 0; fives -= 13) {
    std::uint64_t power = 1;
    for (int i = std::min(fives, 13); i > 0; --i) power *= 5;
    number.Times(power);
  }
  digits_ = number.Text();
  exponent_ = static_cast<int>(digits_.size()) - 1 + std::min(binary_exponent, 0);
  digits_.erase(digits_.find_last_not_of('0') + 1);
}

}  // namespace oracle
