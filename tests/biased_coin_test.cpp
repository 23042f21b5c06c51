#include "biased_coin.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

using random_walk_1d::biased_coin;
using random_walk_1d::is_heads;
using random_walk_1d::right_probability;

constexpr bool H = true;
constexpr bool T = false;

TEST(BiasedCoinTest, FreshCoinYieldsTheFixedSequence) {
  const std::vector<bool> expected = {H, T, T, H, H, H, H, T, T, T, H, T};
  biased_coin coin;
  std::vector<bool> actual;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    actual.push_back(coin.flip());
  }
  EXPECT_EQ(expected, actual);
}

TEST(BiasedCoinTest, TwoFreshCoinsAgree) {
  biased_coin first;
  biased_coin second;
  for (int i = 0; i < 10000; ++i) {
    ASSERT_EQ(first.flip(), second.flip()) << "flip " << i;
  }
}

// The coin takes the engine's outputs two at a time, first as the low half.
TEST(BiasedCoinTest, EachFlipTakesTwoOutputsFirstOneLow) {
  std::mt19937 engine;
  biased_coin coin;
  for (int i = 0; i < 10000; ++i) {
    const auto first = static_cast<std::uint32_t>(engine());
    const auto second = static_cast<std::uint32_t>(engine());
    ASSERT_EQ(is_heads(first, second), coin.flip()) << "flip " << i;
  }
}

TEST(BiasedCoinTest, PairOrderMatters) {
  std::mt19937 engine;
  const auto first = static_cast<std::uint32_t>(engine());
  const auto second = static_cast<std::uint32_t>(engine());
  EXPECT_TRUE(is_heads(first, second));
  EXPECT_FALSE(is_heads(second, first));
}

TEST(BiasedCoinTest, ComesOutHeadsAboutFourTimesInFive) {
  biased_coin coin;
  constexpr int flips = 100000;
  int heads = 0;
  for (int i = 0; i < flips; ++i) {
    heads += coin.flip() ? 1 : 0;
  }
  EXPECT_NEAR(right_probability, static_cast<double>(heads) / flips, 0.005);
}

struct pair_case {
  std::uint32_t first;
  std::uint32_t second;
  bool heads;
};

// Pairs whose outcome hangs on the one rounding: a build that kept more
// precision than a double, or rounded twice, would decide some of them the
// other way.
TEST(IsHeadsTest, DecidesThePairsAtTheEdges) {
  const std::vector<pair_case> cases = {
      {0, 0, H},
      {1, 0, H},
      {0, 1, H},
      {0, 0x80000000, H},
      // The last value that rounds to the double below 0.8.
      {0xCCCCCBFF, 0xCCCCCCCC, H},
      // Exactly halfway between that double and 0.8: the tie goes to the
      // even one, 0.8 itself, which is tails.
      {0xCCCCCC00, 0xCCCCCCCC, T},
      // These round to 0.8 too; kept to 64 bits they would lie below it.
      {0xCCCCCC01, 0xCCCCCCCC, T},
      {0xCCCCCFFF, 0xCCCCCCCC, T},
      {0xCCCCD000, 0xCCCCCCCC, T},
      {0, 0xCCCCCCCD, T},
      // These round up to 2^64 and are held just below 1, which is tails.
      {0xFFFFFC00, 0xFFFFFFFF, T},
      {0xFFFFFFFF, 0xFFFFFFFF, T},
      // This one rounds down, to the same double.
      {0xFFFFFBFF, 0xFFFFFFFF, T},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.heads, is_heads(c.first, c.second))
        << std::hex << c.first << ", " << c.second;
  }
}

// The rule as it reads in double precision: the pair as one 64-bit value,
// rounded once to a double, scaled by 2^-64 and held below 1.
bool heads_in_double(std::uint64_t value) {
  const double u = static_cast<double>(value) * 0x1p-64;
  return (u < 1.0 ? u : 1.0 - 0x1p-53) < right_probability;
}

bool heads_by_value(std::uint64_t value) {
  return is_heads(static_cast<std::uint32_t>(value),
                  static_cast<std::uint32_t>(value >> 32U));
}

// Where a double holds no more than a double, the double rule can be run
// as it reads, and the coin must agree with it everywhere.
TEST(IsHeadsTest, AgreesWithTheRuleInDoublePrecision) {
  if (FLT_EVAL_METHOD != 0) {
    GTEST_SKIP() << "this build evaluates doubles with excess precision "
                    "(FLT_EVAL_METHOD "
                 << FLT_EVAL_METHOD << "), so the double rule is wrong here";
  }
  constexpr std::uint64_t tie = 0xCCCCCCCCCCCCCC00;
  constexpr std::uint64_t reach = 0x4000;
  constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::uint64_t> values;
  for (std::uint64_t offset = 0; offset < reach; ++offset) {
    values.push_back(tie - reach / 2 + offset);
    values.push_back(top - offset);
    values.push_back(offset);
  }
  std::mt19937_64 sample;
  for (int i = 0; i < 1000000; ++i) {
    values.push_back(sample());
  }
  for (const auto value : values) {
    ASSERT_EQ(heads_in_double(value), heads_by_value(value))
        << std::hex << value;
  }
}

}  // namespace
