// The walker: the dot's column and the rule that moves it.
//
// Each call to advance() moves the dot exactly one column. Heads moves it
// right and tails left, except at the two walls, where it turns back
// whatever the outcome was.
#pragma once

#include <cstdint>

namespace random_walk_1d {

// A column on the line, counted from 0 at the left edge.
using position = std::int32_t;

// The rightmost column the dot can reach; the leftmost is 0.
inline constexpr position field_width = 40;

class walker {
 public:
  // Moves one column for this outcome (true is heads) and returns the new
  // column, which is always within 0 to field_width.
  position advance(bool heads) noexcept;

  [[nodiscard]] position current() const noexcept { return position_; }

 private:
  position position_ = 0;
};

}  // namespace random_walk_1d
