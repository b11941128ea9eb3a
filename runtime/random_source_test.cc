/*
 * Pins the generator's exact draws from its fixed start, its step-then-scale order and the bound
 * on results.
 */
#include "runtime/random_source.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace runtime {
namespace {

TEST(RandomSourceTest, FirstResultsForRangeFive) {
  RandomSource random;
  std::vector<std::uint32_t> results;
  for (int i = 0; i < 8; ++i) results.push_back(random.NextBelow(5));
  // The first two states, 1 and 134775814, times 5 stay below 2^32, so both give 0.
  EXPECT_EQ(results, (std::vector<std::uint32_t>{0, 0, 4, 1, 1, 3, 1, 0}));
}

TEST(RandomSourceTest, StateAdvancesBeforeTheResultIsFormed) {
  RandomSource random;
  EXPECT_EQ(random.GeneratorState(), 0u);
  // For range 2^32 - 1 the result is the new state less one.
  EXPECT_EQ(random.NextBelow(0xFFFFFFFFu), 0u);
  EXPECT_EQ(random.GeneratorState(), 1u);
  EXPECT_EQ(random.NextBelow(0xFFFFFFFFu), 134775813u);
  EXPECT_EQ(random.GeneratorState(), 134775814u);
  random.NextBelow(5);
  // The cast wraps the 64-bit result modulo 2^32, as the generator's own arithmetic does.
  EXPECT_EQ(random.GeneratorState(), static_cast<std::uint32_t>(134775814ull * 134775813ull + 1));
}

TEST(RandomSourceTest, ResultsStayBelowTheRange) {
  for (const std::uint32_t range : {1u, 2u, 5u, 7u, 0x80000000u, 0xFFFFFFFFu}) {
    RandomSource random;
    // A failed ASSERT ends the whole test, so one bad draw cannot flood the log.
    for (int i = 0; i < 100000; ++i) ASSERT_LT(random.NextBelow(range), range) << range;
  }
}

}  // namespace
}  // namespace runtime
