#include "runtime/leading_digits.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>

namespace runtime {
namespace {

// Expected digits come from an independent exact expansion (Python's decimal
// module), cut after 16 digits.
TEST(LeadingDigitsTest, TheFirstSixteenDigitsOfTheExactValue) {
  const struct {
    double value;
    std::uint64_t digits;
    int exponent;
  } cases[] = {
      {0.5, 5000000000000000, -1},
      {0.1, 1000000000000000, -1},  // 0.1000000000000000055...
      {1.0, 1000000000000000, 0},
      {1e15, 1000000000000000, 15},
      {9999999999999998.0, 9999999999999998, 15},
      {9007199254740992.0, 9007199254740992, 15},
      // The leading bit's estimate of the exponent is one low here.
      {1e16, 1000000000000000, 16},
      {1e23, 9999999999999999, 22},  // 99999999999999991611392
      {std::bit_cast<double>(std::uint64_t{1}), 4940656458412465, -324},
      {std::bit_cast<double>(std::uint64_t{0x000FFFFFFFFFFFFF}), 2225073858507200, -308},
      // The widest integer the computation holds: a full mantissa times 5^323.
      {std::bit_cast<double>(std::uint64_t{0x001FFFFFFFFFFFFF}), 4450147717014402, -308},
      {std::numeric_limits<double>::max(), 1797693134862315, 308},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const LeadingDigits leading = LeadingDigitsOf(c.value);
    EXPECT_EQ(leading.digits, c.digits);
    EXPECT_EQ(leading.exponent, c.exponent);
  }
}

TEST(LeadingDigitsTest, ZeroIsZero) {
  const LeadingDigits leading = LeadingDigitsOf(0.0);
  EXPECT_EQ(leading.digits, 0u);
  EXPECT_EQ(leading.exponent, 0);
}

}  // namespace
}  // namespace runtime
