// The biased coin: the program's only source of chance.
//
// It comes out heads with probability right_probability. It draws from a
// 32-bit Mersenne Twister with its default seed, so every coin yields the
// same sequence of outcomes on every run and every system.
#pragma once

#include <cstdint>
#include <random>

namespace random_walk_1d {

inline constexpr double right_probability = 0.8;

// Turns two successive engine outputs into a number in [0, 1): the first
// output is the low half of a 64-bit value, the second the high half, and
// the value is scaled by 2^-64 in double precision. A value that rounds up
// to 1 is held at the largest double below 1.
[[nodiscard]] double unit_interval(std::uint32_t first,
                                   std::uint32_t second) noexcept;

// The outcome for two successive engine outputs: heads (true) when their
// unit_interval() is below right_probability.
[[nodiscard]] bool is_heads(std::uint32_t first, std::uint32_t second) noexcept;

class biased_coin {
 public:
  // One trial; consumes exactly two engine outputs. True is heads.
  bool flip();

 private:
  // Default-constructed: seeded with 5489. The standard fixes its whole
  // output sequence, so it draws the same on every standard library.
  std::mt19937 engine_;
};

}  // namespace random_walk_1d
