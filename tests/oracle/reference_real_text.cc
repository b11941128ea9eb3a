#include "tests/oracle/reference_real_text.h"

#include <cmath>
#include <cstdlib>

#include "tests/oracle/exact_decimal.h"

namespace oracle {
namespace {

constexpr std::size_t FormWidth = 23;

std::string RightAligned(const std::string& word) {
  return std::string(FormWidth - word.size(), ' ') + word;
}

// Adds `addend` (a digit) at the last place of the decimal `digits`; a carry
// out of the first place stands before it as a new digit.
void AddAtLastPlace(std::string& digits, int addend) {
  int carry = addend;
  for (auto place = digits.rbegin(); place != digits.rend() && carry != 0; ++place) {
    const int sum = *place - '0' + carry;
    *place = static_cast<char>('0' + sum % 10);
    carry = sum / 10;
  }
  if (carry != 0) digits.insert(digits.begin(), static_cast<char>('0' + carry));
}

}  // namespace

std::string ReferenceRealText(double value) {
  if (std::isnan(value)) return RightAligned("Nan");
  if (std::isinf(value)) return RightAligned(value < 0 ? "-Inf" : "+Inf");

  // Half up at the 16th digit: 5 added there, the 16th dropped. The digits
  // past the expansion's end are zeros.
  const ExactDecimal exact(std::fabs(value));
  std::string digits = std::string(exact.Digits()).append(16, '0').substr(0, 16);
  int exponent = exact.Exponent();
  AddAtLastPlace(digits, 5);
  if (digits.size() > 16) ++exponent;  // 9.99...95 and above became 10.00...

  const std::string exponent_digits = std::to_string(std::abs(exponent));
  std::string text(1, std::signbit(value) ? '-' : ' ');
  text.append(1, digits[0]).append(1, '.').append(digits, 1, 14).append(1, 'E');
  text.append(1, exponent < 0 ? '-' : '+').append(4 - exponent_digits.size(), '0');
  return text.append(exponent_digits);
}

}  // namespace oracle
