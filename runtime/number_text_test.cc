#include "runtime/number_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tests/oracle/printed_real_text.h"
#include "tests/oracle/reference_real_text.h"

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

// A structured set of finite doubles: every binary exponent with mantissas
// at both ends and between; every power of ten a double comes near, with its
// neighbours; and at every decimal exponent, the doubles nearest to a 16th
// digit of 5 (ties, up and down), and to 9s that carry out of the first digit.
std::vector<double> StructuredSet() {
  std::vector<double> values;
  const std::uint64_t fractions[] = {0,
                                     1,
                                     2,
                                     3,
                                     0x8000000000000,
                                     0x8000000000001,
                                     0x7FFFFFFFFFFFF,
                                     0xFFFFFFFFFFFFE,
                                     0xFFFFFFFFFFFFF,
                                     0x5555555555555,
                                     0xAAAAAAAAAAAAA,
                                     0x123456789ABCD};
  for (std::uint64_t exponent = 0; exponent < 2047; ++exponent) {
    for (const std::uint64_t fraction : fractions) {
      values.push_back(std::bit_cast<double>(exponent << 52 | fraction));
    }
  }
  std::uint64_t state = 1;  // a few mantissas at random at every exponent
  for (std::uint64_t exponent = 0; exponent < 2047; ++exponent) {
    for (int i = 0; i < 4; ++i) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      values.push_back(std::bit_cast<double>(exponent << 52 | state >> 12));
    }
  }
  const char* const patterns[] = {"1",
                                  "1.000000000000005",
                                  "1.000000000000015",
                                  "1.234567890123455",
                                  "4.999999999999995",
                                  "9.999999999999995",
                                  "9.999999999999994",
                                  "9.9999999999999995",
                                  "5.000000000000005"};
  for (int decimal = -325; decimal <= 308; ++decimal) {
    for (const char* pattern : patterns) {
      char text[48];
      std::snprintf(text, sizeof text, "%se%d", pattern, decimal);
      const double nearest = std::strtod(text, nullptr);
      if (nearest == 0 || std::isinf(nearest)) continue;
      double below = nearest;
      double above = nearest;
      values.push_back(nearest);
      for (int step = 0; step < 2; ++step) {
        below = std::nextafter(below, 0.0);
        above = std::nextafter(above, std::numeric_limits<double>::infinity());
        values.push_back(below);
        if (!std::isinf(above)) values.push_back(above);
      }
    }
  }
  return values;
}

TEST(FormatRealTest, AgreesWithTheReferenceAndThePrintedFormOnAStructuredSet) {
  const std::vector<double> values = StructuredSet();
  ASSERT_GT(values.size(), 50000u);
  int differences = 0;
  for (const double magnitude : values) {
    for (const double value : {magnitude, -magnitude}) {
      const std::string form = Real(value);
      const std::string expected = oracle::ReferenceRealText(value);
      const std::string printed = oracle::PrintedRealText(value);
      if (form != expected || form != printed) {
        if (++differences <= 10) {
          ADD_FAILURE() << std::hexfloat << value << ": " << form << ", the reference " << expected
                        << ", the printed form " << printed;
        }
      }
    }
  }
  EXPECT_EQ(differences, 0);
}

}  // namespace
}  // namespace runtime
