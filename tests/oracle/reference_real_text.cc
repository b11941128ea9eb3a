#include "tests/oracle/reference_real_text.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "tests/oracle/exact_decimal.h"

namespace oracle {

using runtime::RealText;
using runtime::RealTextSize;
namespace {

constexpr std::size_t ShownDigits = 15;

// Where the parts of the form stand: the sign, the first digit and the point
// begin it, the other digits follow; the E, the exponent's sign and its
// digits end it.
constexpr std::size_t SignAt = 0;
constexpr std::size_t FirstDigitAt = 1;
constexpr std::size_t PointAt = 2;
constexpr std::size_t FractionAt = 3;
constexpr std::size_t ExponentDigits = 4;
constexpr std::size_t ExponentDigitsAt = RealTextSize - ExponentDigits;
constexpr std::size_t ExponentSignAt = ExponentDigitsAt - 1;
constexpr std::size_t ExponentMarkAt = ExponentSignAt - 1;
static_assert(FractionAt + (ShownDigits - 1) == ExponentMarkAt, "the digits meet the E");

// Puts `word` at the right end of `text`, spaces before it.
void RightAlign(RealText& text, std::string_view word) {
  text.fill(' ');
  std::copy(word.begin(), word.end(), text.end() - static_cast<std::ptrdiff_t>(word.size()));
}

// Adds one to the last digit, carrying to the left. Returns false when the
// carry runs out of the first digit, leaving the digits all zero.
bool Increment(std::array<char, ShownDigits>& digits) {
  for (std::size_t place = digits.size(); place-- > 0;) {
    if (digits[place] != '9') {
      ++digits[place];
      return true;
    }
    digits[place] = '0';
  }
  return false;
}

}  // namespace

RealText ReferenceRealText(double value) {
  RealText text;
  if (std::isnan(value)) {
    RightAlign(text, "Nan");
    return text;
  }
  if (std::isinf(value)) {
    RightAlign(text, value < 0 ? "-Inf" : "+Inf");
    return text;
  }

  // Only the first 16 digits of the exact expansion count for the rounding;
  // digits past its end are zeros.
  const ExactDecimal exact(std::fabs(value));
  const std::string_view expansion = exact.Digits();
  const auto digit = [&](std::size_t place) {
    return place < expansion.size() ? expansion[place] : '0';
  };
  std::array<char, ShownDigits> digits{};
  for (std::size_t place = 0; place < ShownDigits; ++place) digits[place] = digit(place);
  const char sixteenth = digit(ShownDigits);
  int exponent = exact.Exponent();

  if (sixteenth >= '5' && !Increment(digits)) {
    digits[0] = '1';
    ++exponent;
  }

  text[SignAt] = std::signbit(value) ? '-' : ' ';
  text[FirstDigitAt] = digits[0];
  text[PointAt] = '.';
  std::copy(digits.begin() + 1, digits.end(), text.begin() + FractionAt);
  text[ExponentMarkAt] = 'E';
  text[ExponentSignAt] = exponent < 0 ? '-' : '+';
  int rest = std::abs(exponent);
  for (std::size_t place = RealTextSize; place-- > ExponentDigitsAt; rest /= 10) {
    text[place] = static_cast<char>('0' + rest % 10);
  }
  return text;
}

}  // namespace oracle
