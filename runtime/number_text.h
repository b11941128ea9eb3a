// The text forms of numbers on the console: integers in plain decimal and
// reals in a fixed 23-character scientific form. ConsoleChannel appends them.
#ifndef MATRIX_REPORT_RUNTIME_NUMBER_TEXT_H_
#define MATRIX_REPORT_RUNTIME_NUMBER_TEXT_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace runtime {

// Decimal digits of a signed 32-bit value, a minus sign first when negative.
struct IntegerText {
  std::array<char, 11> chars;
  std::size_t size;

  std::string_view View() const { return {chars.data(), size}; }
};

IntegerText FormatInteger(std::int32_t value);

inline constexpr std::size_t RealTextSize = 23;
using RealText = std::array<char, RealTextSize>;

// A minus sign or a space, then 15 significant digits as d.dddddddddddddd
// rounded half up at the 16th digit of the exact value, then E, the
// exponent's sign and four exponent digits: "-1.23456789012346E-0007".
// Infinities give "+Inf" or "-Inf", not-a-number "Nan", right-aligned.
RealText FormatReal(double value);

}  // namespace runtime

#endif  // MATRIX_REPORT_RUNTIME_NUMBER_TEXT_H_
