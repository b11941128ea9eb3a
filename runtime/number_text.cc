#include "runtime/number_text.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "runtime/exact_decimal.h"

namespace runtime {
namespace {

constexpr std::size_t ShownDigits = 15;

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

RealText FormatReal(double value) {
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

  text[0] = std::signbit(value) ? '-' : ' ';
  text[1] = digits[0];
  text[2] = '.';
  std::copy(digits.begin() + 1, digits.end(), text.begin() + 3);
  text[17] = 'E';
  text[18] = exponent < 0 ? '-' : '+';
  const int magnitude = std::abs(exponent);
  for (int place = 22, rest = magnitude; place >= 19; --place, rest /= 10) {
    text[static_cast<std::size_t>(place)] = static_cast<char>('0' + rest % 10);
  }
  return text;
}

}  // namespace runtime
