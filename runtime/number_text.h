// The text form of reals on the console, a fixed 23-character scientific
// form. ConsoleChannel::WriteReal appends it.
#ifndef MATRIX_REPORT_RUNTIME_NUMBER_TEXT_H_
#define MATRIX_REPORT_RUNTIME_NUMBER_TEXT_H_

#include <array>
#include <cstddef>

namespace runtime {

inline constexpr std::size_t RealTextSize = 23;
using RealText = std::array<char, RealTextSize>;

// A minus sign or a space, then 15 significant digits as d.dddddddddddddd
// rounded half up at the 16th digit of the exact value, then E, the
// exponent's sign and four exponent digits: "-1.23456789012346E-0007".
// Infinities give "+Inf" or "-Inf", not-a-number "Nan", right-aligned.
RealText FormatReal(double value);

}  // namespace runtime

#endif  // MATRIX_REPORT_RUNTIME_NUMBER_TEXT_H_
