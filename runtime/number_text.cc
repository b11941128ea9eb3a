#include "runtime/number_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

namespace runtime {
namespace {

constexpr std::size_t ShownDigits = 15;

// Every finite double has a finite decimal expansion of at most 767
// significant digits; asking for 767 fraction digits gives all of them.
constexpr int ExactFractionDigits = 767;
constexpr std::size_t ExactTextCapacity = ExactFractionDigits + 16;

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

IntegerText FormatInteger(std::int32_t value) {
  IntegerText text{};
  const auto result = std::to_chars(text.chars.data(), text.chars.data() + text.chars.size(), value);
  text.size = static_cast<std::size_t>(result.ptr - text.chars.data());
  return text;
}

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

  // The exact expansion, "d.ddd...de+x": its first 16 digits are all that
  // the rounding looks at.
  char exact[ExactTextCapacity];
  const auto written = std::to_chars(exact, exact + sizeof exact, std::fabs(value),
                                     std::chars_format::scientific, ExactFractionDigits);
  std::array<char, ShownDigits> digits{};
  digits[0] = exact[0];
  std::copy_n(exact + 2, ShownDigits - 1, digits.begin() + 1);
  const char sixteenth = exact[ShownDigits + 1];

  const char* exponent_text = exact + 2 + ExactFractionDigits + 1;  // past the 'e'
  if (*exponent_text == '+') ++exponent_text;
  int exponent = 0;
  std::from_chars(exponent_text, written.ptr, exponent);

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
