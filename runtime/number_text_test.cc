#include "runtime/number_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>

namespace runtime {
namespace {

std::string Real(double value) {
  const RealText text = FormatReal(value);
  return {text.begin(), text.end()};
}

double FromBits(std::uint64_t bits) { return std::bit_cast<double>(bits); }

// Expected forms were worked out from each value's exact decimal expansion,
// rounded half up at the 16th significant digit.
TEST(FormatRealTest, FifteenDigitsRoundedHalfUpFromTheExactValue) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1.0, " 1.00000000000000E+0000"},
      {0.5, " 5.00000000000000E-0001"},
      {-2.0, "-2.00000000000000E+0000"},
      {2.5, " 2.50000000000000E+0000"},
      {0.1, " 1.00000000000000E-0001"},
      {2.0 / 3.0, " 6.66666666666667E-0001"},
      {1e100, " 1.00000000000000E+0100"},
      {123456789012345678.0, " 1.23456789012346E+0017"},
      // Exact ties go up, not to even.
      {1000000000000005.0, " 1.00000000000001E+0015"},
      {1000000000000025.0, " 1.00000000000003E+0015"},
      // Carry out of the first digit raises the exponent.
      {9999999999999996.0, " 1.00000000000000E+0016"},
      {999999999999999.5, " 1.00000000000000E+0015"},
      // Exactly 1.000000000000144995...: only the 16th digit counts, so no
      // rounding at a later digit may push it up.
      {1.000000000000145, " 1.00000000000014E+0000"},
      {1.0000000000000049, " 1.00000000000000E+0000"},
      // The extremes: smallest subnormal, largest subnormal, smallest normal,
      // largest finite.
      {FromBits(1), " 4.94065645841247E-0324"},
      {FromBits(3), " 1.48219693752374E-0323"},
      {FromBits(0x000FFFFFFFFFFFFF), " 2.22507385850720E-0308"},
      {FromBits(0x0010000000000000), " 2.22507385850720E-0308"},
      {std::numeric_limits<double>::max(), " 1.79769313486232E+0308"},
      {-std::numeric_limits<double>::max(), "-1.79769313486232E+0308"},
  };
  for (const auto& c : cases) EXPECT_EQ(Real(c.value), c.text) << c.value;
}

TEST(FormatRealTest, ZerosKeepTheirSign) {
  EXPECT_EQ(Real(0.0), " 0.00000000000000E+0000");
  EXPECT_EQ(Real(-0.0), "-0.00000000000000E+0000");
}

TEST(FormatRealTest, InfinitiesAndNotANumberAreRightAligned) {
  const double infinity = std::numeric_limits<double>::infinity();
  EXPECT_EQ(Real(infinity), "                   +Inf");
  EXPECT_EQ(Real(-infinity), "                   -Inf");
  EXPECT_EQ(Real(std::numeric_limits<double>::quiet_NaN()), "                    Nan");
  EXPECT_EQ(Real(-std::numeric_limits<double>::quiet_NaN()), "                    Nan");
  EXPECT_EQ(Real(FromBits(0x7FF0000000000001)), "                    Nan");  // signalling
}

}  // namespace
}  // namespace runtime
