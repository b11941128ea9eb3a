#include "runtime/leading_digits.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "runtime/number_text.h"
#include "tests/oracle/reference_real_text.h"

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
      // Just below a step of the 16th digit, where the wide division's low
      // limbs start as zeros: 5202416488220264999...
      {0x1.007fba497b650p+112, 5202416488220264, 33},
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

constexpr std::uint64_t LeastMantissa = std::uint64_t{1} << 52;
constexpr std::uint64_t BeyondMantissa = std::uint64_t{1} << 53;

// A whole number below 2^128, in 32-bit limbs, least significant first: as
// much as the cases below need, on every machine the tests build for.
class Wide {
 public:
  explicit Wide(std::uint64_t value)
      : limbs_{static_cast<std::uint32_t>(value), static_cast<std::uint32_t>(value >> 32), 0, 0} {}

  Wide& MultiplyBy(std::uint32_t factor) {
    std::uint64_t carry = 0;
    for (std::uint32_t& limb : limbs_) {
      const std::uint64_t product = std::uint64_t{limb} * factor + carry;
      limb = static_cast<std::uint32_t>(product);
      carry = product >> 32;
    }
    EXPECT_EQ(carry, 0u);
    return *this;
  }

  Wide& AddOne() {
    for (std::uint32_t& limb : limbs_) {
      // cppcheck-suppress knownConditionTrueFalse ; a limb that wraps to 0 carries
      if (++limb != 0) break;
    }
    return *this;
  }

  // floor(this / divisor), for a divisor below 2^63, where it is below 2^64
  // (the largest 64-bit number otherwise); `*rest` gets the remainder. Bit
  // by bit, as on paper.
  std::uint64_t DividedBy(std::uint64_t divisor, std::uint64_t* rest) const {
    std::uint64_t quotient = 0;
    std::uint64_t remainder = 0;
    bool beyond = false;
    for (int bit = 127; bit >= 0; --bit) {
      remainder = remainder << 1 | ((limbs_[static_cast<std::size_t>(bit / 32)] >> (bit % 32)) & 1);
      const bool fits = remainder >= divisor;
      if (fits) remainder -= divisor;
      if (bit >= 64) {
        beyond = beyond || fits;
      } else {
        quotient |= std::uint64_t{fits} << bit;
      }
    }
    *rest = remainder;
    return beyond ? std::numeric_limits<std::uint64_t>::max() : quotient;
  }

 private:
  std::array<std::uint32_t, 4> limbs_;
};

// A double whose exact value lies just below a step of its 16th digit, and
// the 16 digits it must give.
struct JustBelowAStep {
  double value;
  std::uint64_t digits;
  int exponent;
};

// The inverse of `a` modulo `modulus` (below 2^63, coprime to it), by
// Euclid: every number on the way stays within the modulus.
std::uint64_t InverseModulo(std::uint64_t a, std::uint64_t modulus) {
  auto r0 = static_cast<std::int64_t>(modulus);
  auto r1 = static_cast<std::int64_t>(a % modulus);
  std::int64_t t0 = 0;
  std::int64_t t1 = 1;
  while (r1 != 0) {
    const std::int64_t q = r0 / r1;
    const std::int64_t r2 = r0 - q * r1;
    r0 = r1;
    r1 = r2;
    const std::int64_t t2 = t0 - q * t1;
    t0 = t1;
    t1 = t2;
  }
  if (t0 < 0) t0 += static_cast<std::int64_t>(modulus);
  return static_cast<std::uint64_t>(t0);
}

// For the value m * 2^b of the decimal exponent E, the 16 digits are
// floor(m * 2^b / 10^(E - 15)). Written as floor(n / d), with n and d whole
// numbers, the exact value lies as close below a step of the 16th digit as
// its form allows where n is one below a multiple of d: its 16 digits are
// then (n + 1) / d - 1, and the digits after them all 9 for as far as d has
// digits. So, for every decimal exponent whose n and d fit in 128 and 63
// bits and for each binary exponent it may have, the first and the last
// mantissa with n + 1 a multiple of d: made from d's inverse, rather than
// found among random doubles, where one in 2^32 or fewer comes this close.
std::vector<JustBelowAStep> JustBelowSixteenthDigitSteps() {
  std::vector<JustBelowAStep> found;
  const auto add = [&](std::uint64_t mantissa, int binary, int decimal, Wide n, std::uint64_t d) {
    std::uint64_t rest = 0;
    const std::uint64_t digits = n.AddOne().DividedBy(d, &rest) - 1;
    EXPECT_EQ(rest, 0u);
    if (digits < 1'000'000'000'000'000 || digits >= 10'000'000'000'000'000) return;
    found.push_back({std::ldexp(static_cast<double>(mantissa), binary), digits, decimal + 15});
  };
  // Each mantissa m with m * factor + 1 a multiple of `modulus`, the first and
  // the last of the double's range.
  const auto each = [&](std::uint64_t factor_residue, std::uint64_t modulus, auto&& use) {
    const std::uint64_t residue = modulus - InverseModulo(factor_residue, modulus);
    const std::uint64_t first =
        residue >= LeastMantissa
            ? residue
            : residue + (LeastMantissa - residue + modulus - 1) / modulus * modulus;
    if (first >= BeyondMantissa) return;
    use(first);
    use(first + (BeyondMantissa - 1 - first) / modulus * modulus);
  };
  // Decimal exponents from 16 up: n = m * 2^(b - c), d = 5^c with c = E - 15,
  // where b >= c.
  std::uint64_t five_power = 1;
  for (int c = 1; c <= 27; ++c) {
    five_power *= 5;
    for (int binary = c; binary + 53 <= 127; ++binary) {
      const int twos = binary - c;
      std::uint64_t two_residue = 1;  // 2^twos modulo 5^c
      for (int i = 0; i < twos; ++i) two_residue = two_residue * 2 % five_power;
      each(two_residue, five_power, [&](std::uint64_t m) {
        Wide n(m);
        for (int i = 0; i < twos; ++i) n.MultiplyBy(2);
        add(m, binary, c, n, five_power);
      });
    }
  }
  // Decimal exponents below 15: n = m * 5^k, d = 2^s, with k = 15 - E and
  // s = -(b + k), where m * 5^k fits.
  std::uint64_t five_residue = 1;  // 5^k modulo 2^64
  for (int k = 1; k <= 31; ++k) {
    five_residue *= 5;
    for (int s = 1; s <= 62; ++s) {
      const std::uint64_t two_power = std::uint64_t{1} << s;
      each(five_residue & (two_power - 1), two_power, [&](std::uint64_t m) {
        Wide n(m);
        for (int i = 0; i < k; ++i) n.MultiplyBy(5);
        add(m, -s - k, -k, n, two_power);
      });
    }
  }
  return found;
}

// Doubles just below a step of the 16th digit keep their 16 digits exactly
// (a value too large by the least amount would give the next ones), and the
// real form of them rounds as the reference does.
TEST(LeadingDigitsTest, DoublesJustBelowASixteenthDigitStep) {
  const std::vector<JustBelowAStep> cases = JustBelowSixteenthDigitSteps();
  std::set<int> exponents;
  for (const JustBelowAStep& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hexfloat << c.value);
    const LeadingDigits leading = LeadingDigitsOf(c.value);
    EXPECT_EQ(leading.digits, c.digits);
    EXPECT_EQ(leading.exponent, c.exponent);
    const RealText text = FormatReal(c.value);
    EXPECT_EQ(std::string(text.begin(), text.end()), oracle::ReferenceRealText(c.value));
    exponents.insert(c.exponent);
  }
  // Every decimal exponent from -7 to 37 has its cases but 15, whose 16 digits
  // are whole numbers. Beyond them no mantissa makes n + 1 a multiple of
  // d: d outgrows the mantissa's range.
  for (int exponent = -7; exponent <= 37; ++exponent) {
    EXPECT_EQ(exponents.count(exponent), exponent == 15 ? 0u : 1u) << exponent;
  }
}

}  // namespace
}  // namespace runtime
