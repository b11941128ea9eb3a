// The first 16 significant digits of a double's exact value, and the power
// of ten of the first: all the real form needs, since it rounds at the 16th
// digit. FormatReal drives it. They are computed exactly, as floor(v / 10^s)
// for the one s that leaves 16 digits, without writing out the other digits.
#ifndef MATRIX_REPORT_RUNTIME_LEADING_DIGITS_H_
#define MATRIX_REPORT_RUNTIME_LEADING_DIGITS_H_

#include <cstdint>

namespace runtime {

struct LeadingDigits {
  // From 10^15 to 10^16 - 1; 0 for the value 0.
  std::uint64_t digits;
  // The value is digits.ddd... times ten to (exponent - 15); 0 for the value 0.
  int exponent;
};

// `magnitude` must be finite and not negative.
LeadingDigits LeadingDigitsOf(double magnitude);

}  // namespace runtime

#endif  // MATRIX_REPORT_RUNTIME_LEADING_DIGITS_H_
