#include "runtime/number_text.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "runtime/leading_digits.h"

namespace runtime {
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

constexpr std::uint64_t LeastShown = 100'000'000'000'000;  // 10^14
constexpr std::uint64_t BeyondShown = 10 * LeastShown;     // 10^15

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

  // Only the first 16 digits of the exact value count for the rounding.
  const LeadingDigits leading = LeadingDigitsOf(std::fabs(value));
  std::uint64_t shown = leading.digits / 10;
  int exponent = leading.exponent;
  if (leading.digits % 10 >= 5 && ++shown == BeyondShown) {
    shown = LeastShown;
    ++exponent;
  }

  text[SignAt] = std::signbit(value) ? '-' : ' ';
  for (std::size_t place = ExponentMarkAt; place-- > FractionAt; shown /= 10) {
    text[place] = static_cast<char>('0' + shown % 10);
  }
  text[PointAt] = '.';
  text[FirstDigitAt] = static_cast<char>('0' + shown);
  text[ExponentMarkAt] = 'E';
  text[ExponentSignAt] = exponent < 0 ? '-' : '+';
  int rest = std::abs(exponent);
  for (std::size_t place = RealTextSize; place-- > ExponentDigitsAt; rest /= 10) {
    text[place] = static_cast<char>('0' + rest % 10);
  }
  return text;
}

}  // namespace runtime
