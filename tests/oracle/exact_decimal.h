// The exact decimal expansion of a double: all of its significant digits (a
// finite double has at most 767) and the power of ten of the first. The
// reference real form (reference_real_text.h) rounds it; the tests compare
// the program's form with that.
#ifndef MATRIX_REPORT_TESTS_ORACLE_EXACT_DECIMAL_H_
#define MATRIX_REPORT_TESTS_ORACLE_EXACT_DECIMAL_H_

#include <array>
#include <cstddef>
#include <string_view>

namespace oracle {

class ExactDecimal {
 public:
  // `magnitude` must be finite and not negative; 0 gives the digit 0.
  explicit ExactDecimal(double magnitude);

  // The significant digits: neither the first nor the last is 0, unless the
  // value is 0 and they are the one digit 0.
  std::string_view Digits() const { return {digits_.data() + first_, end_ - first_}; }
  // The value is d.ddd... times ten to this power.
  int Exponent() const { return exponent_; }

 private:
  // The expansion writes out one integer in groups of nine digits. The
  // longest, m * 5^1074 for a mantissa m of 53 bits (the values with the
  // least binary exponent, 2^-1074), has 767 digits; every other has fewer.
  static constexpr std::size_t GroupDigits = 9;
  static constexpr std::size_t MostDigits = 767;
  static constexpr std::size_t MostGroups = (MostDigits + GroupDigits - 1) / GroupDigits;
  std::array<char, MostGroups * GroupDigits> digits_{};  // filled from the end
  std::size_t first_ = 0;
  std::size_t end_ = 0;
  int exponent_ = 0;
};

}  // namespace oracle

#endif  // MATRIX_REPORT_TESTS_ORACLE_EXACT_DECIMAL_H_
