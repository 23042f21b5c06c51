#include "biased_coin.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using random_walk_1d::biased_coin;
using random_walk_1d::is_heads;
using random_walk_1d::right_probability;
using random_walk_1d::unit_interval;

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
  double unit;
  bool heads;
};

TEST(UnitIntervalTest, ScalesRoundsAndClampsThePair) {
  constexpr double below_one = 1.0 - 0x1p-53;
  constexpr double below_point_eight = 0.8 - 0x1p-53;  // the next double down
  const std::vector<pair_case> cases = {
      {0, 0, 0.0, H},
      {1, 0, 0x1p-64, H},
      {0, 1, 0x1p-32, H},
      {0xFFFFFFFF, 0, 0x1p-32 - 0x1p-64, H},
      {0, 0x80000000, 0.5, H},
      // The 64-bit value is exactly halfway between 0.8 and the double
      // below it, and rounds to even: 0.8 itself, which is tails.
      {0xCCCCCC00, 0xCCCCCCCC, 0.8, T},
      {0xCCCCCBFF, 0xCCCCCCCC, below_point_eight, H},
      {0xCCCCCC01, 0xCCCCCCCC, 0.8, T},
      // These round up to 2^64 and are held below 1.
      {0xFFFFFC00, 0xFFFFFFFF, below_one, T},
      {0xFFFFFFFF, 0xFFFFFFFF, below_one, T},
      // This one rounds down, to the same double.
      {0xFFFFFBFF, 0xFFFFFFFF, below_one, T},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.unit, unit_interval(c.first, c.second))
        << std::hex << c.first << ", " << c.second;
    EXPECT_EQ(c.heads, is_heads(c.first, c.second))
        << std::hex << c.first << ", " << c.second;
  }
}

TEST(UnitIntervalTest, NeverReachesOne) {
  for (std::uint32_t first = 0xFFFFF000; first != 0; ++first) {
    ASSERT_LT(unit_interval(first, 0xFFFFFFFF), 1.0) << std::hex << first;
  }
}

}  // namespace
