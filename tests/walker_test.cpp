#include "walker.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace {

using random_walk_1d::field_width;
using random_walk_1d::position;
using random_walk_1d::walker;

constexpr bool heads = true;
constexpr bool tails = false;

// A walker brought from column 0 to the given column by heads alone.
walker walker_at(position column) {
  walker w;
  for (position i = 0; i < column; ++i) {
    w.advance(heads);
  }
  EXPECT_EQ(column, w.current());
  return w;
}

TEST(WalkerTest, StartsAtColumnZero) {
  const walker w;
  EXPECT_EQ(0, w.current());
}

struct move_case {
  position from;
  bool outcome;
  position to;
};

TEST(WalkerTest, MovesOneColumnAndTurnsBackAtTheWalls) {
  const std::vector<move_case> cases = {
      {0, heads, 1},   {0, tails, 1}, {40, heads, 39}, {40, tails, 39},
      {39, heads, 40}, {1, tails, 0}, {20, heads, 21}, {20, tails, 19},
      {39, tails, 38}, {1, heads, 2},
  };
  for (const auto& c : cases) {
    walker w = walker_at(c.from);
    EXPECT_EQ(c.to, w.advance(c.outcome))
        << "from " << c.from << " on " << (c.outcome ? "heads" : "tails");
    EXPECT_EQ(c.to, w.current());
  }
}

// Runs of one outcome pin the walker against a wall; alternating ones hold
// it still in the middle. Each shows whether it stays in the field and
// changes column every frame.
TEST(WalkerTest, StaysInTheFieldAndNeverStandsStill) {
  const std::vector<std::vector<bool>> patterns = {
      {heads}, {tails}, {heads, tails}, {heads, heads, tails}};
  for (const auto& pattern : patterns) {
    walker w;
    for (std::size_t frame = 0; frame < 500; ++frame) {
      const position before = w.current();
      const position after = w.advance(pattern[frame % pattern.size()]);
      ASSERT_GE(after, 0);
      ASSERT_LE(after, field_width);
      ASSERT_EQ(1, after > before ? after - before : before - after)
          << "frame " << frame;
    }
  }
}

TEST(WalkerTest, StaysAtTheRightWallUnderHeads) {
  walker w = walker_at(field_width);
  EXPECT_EQ(39, w.advance(heads));
  EXPECT_EQ(40, w.advance(heads));
  EXPECT_EQ(39, w.advance(heads));
}

}  // namespace
