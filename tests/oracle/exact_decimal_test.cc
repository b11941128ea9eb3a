#include "tests/oracle/exact_decimal.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>

namespace oracle {
namespace {

// Expected digits come from an independent exact expansion (Python's
// decimal module); long ones are checked by length, head and tail.
TEST(ExactDecimalTest, AllDigitsOfTheExactValue) {
  const struct {
    double value;
    std::size_t length;
    int exponent;
    const char* head;
    const char* tail;
  } cases[] = {
      {0.5, 1, -1, "5", "5"},
      {0.1, 55, -1, "1000000000000000055511151231", "21181583404541015625"},
      {9007199254740992.0, 16, 15, "9007199254740992", "9007199254740992"},
      {std::bit_cast<double>(std::uint64_t{1}), 751, -324, "4940656458412465441765687928",
       "19718265533447265625"},
      {std::numeric_limits<double>::min(), 715, -308, "2225073858507201383090232717",
       "10924625396728515625"},
      // The most digits a double has: a full mantissa at the least exponent.
      {std::bit_cast<double>(std::uint64_t{0x001FFFFFFFFFFFFF}), 767, -308,
       "4450147717014402272114819593", "80281734466552734375"},
      {std::numeric_limits<double>::max(), 309, 308, "1797693134862315708145274237",
       "50404026184124858368"},
  };
  for (const auto& c : cases) {
    const ExactDecimal exact(c.value);
    const std::string digits(exact.Digits());
    SCOPED_TRACE(c.value);
    EXPECT_EQ(digits.size(), c.length);
    EXPECT_EQ(exact.Exponent(), c.exponent);
    EXPECT_EQ(digits.substr(0, std::string(c.head).size()), c.head);
    EXPECT_EQ(digits.substr(digits.size() - std::string(c.tail).size()), c.tail);
  }
}

TEST(ExactDecimalTest, ZeroIsTheDigitZero) {
  const ExactDecimal exact(0.0);
  EXPECT_EQ(exact.Digits(), "0");
  EXPECT_EQ(exact.Exponent(), 0);
}

}  // namespace
}  // namespace oracle
