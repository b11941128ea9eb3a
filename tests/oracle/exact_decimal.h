// The exact decimal expansion of a double: all of its significant digits (a
// finite double has at most 767) and the power of ten of the first. The
// reference real form (reference_real_text.h) rounds it; the tests compare
// the program's form with that.
#ifndef MATRIX_REPORT_TESTS_ORACLE_EXACT_DECIMAL_H_
#define MATRIX_REPORT_TESTS_ORACLE_EXACT_DECIMAL_H_

#include <string>
#include <string_view>

namespace oracle {

class ExactDecimal {
 public:
  // `magnitude` must be finite and not negative; 0 gives the digit 0.
  explicit ExactDecimal(double magnitude);

  // The significant digits: neither the first nor the last is 0, unless the
  // value is 0 and they are the one digit 0.
  std::string_view Digits() const { return digits_; }
  // The value is d.ddd... times ten to this power.
  int Exponent() const { return exponent_; }

 private:
  std::string digits_;
  int exponent_ = 0;
};

}  // namespace oracle

#endif  // MATRIX_REPORT_TESTS_ORACLE_EXACT_DECIMAL_H_
