// The walk as the program draws it: one flip and one move per frame.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "biased_coin.hpp"
#include "walker.hpp"

namespace {

using random_walk_1d::biased_coin;
using random_walk_1d::field_width;
using random_walk_1d::position;
using random_walk_1d::walker;

// The columns of frames 1 to count, in order.
std::vector<position> walk(std::size_t count) {
  // Each call starts a fresh walker and coin, so a longer walk begins with the same frames as a
  // shorter one.
  walker w;
  biased_coin coin;
  std::vector<position> columns;
  while (columns.size() < count) {
    columns.push_back(w.advance(coin.flip()));
  }
  return columns;
}

TEST(WalkTest, FirstThirtyFrames) {
  // The third flip is the second tails in a row, but at column 0 it still moves right, to 1.
  const std::vector<position> expected = {
      1, 0, 1, 2, 3, 4, 5,  4,  3,  2,  3,  2,  3,  4,  5,
      6, 7, 8, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
  EXPECT_EQ(expected, walk(30));
}

TEST(WalkTest, FirstReachesTheRightWallOnFrame84) {
  const auto columns = walk(84);
  // Frame n is columns[n - 1].
  for (std::size_t frame = 1; frame < 84; ++frame) {
    ASSERT_LT(columns[frame - 1], field_width) << "frame " << frame;
  }
  EXPECT_EQ(field_width, columns[83]);
}

TEST(WalkTest, HoversAtTheRightWallUntilFrame110) {
  const auto columns = walk(110);
  // From 40 the step is forced to 39, and heads leads back; the run ends when frame 110 draws
  // tails at 39.
  for (std::size_t frame = 84; frame <= 109; ++frame) {
    EXPECT_EQ(frame % 2 == 0 ? 40 : 39, columns[frame - 1])
        << "frame " << frame;
  }
  EXPECT_EQ(38, columns[109]);
}

}  // namespace
