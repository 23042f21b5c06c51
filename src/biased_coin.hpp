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

// The outcome for two successive engine outputs: the first is the low half
// of a 64-bit value and the second the high half. The value is scaled by
// 2^-64 and rounded once to the nearest double, ties to even; a value that
// rounds up to 1 is held at the largest double below 1. Heads (true) when
// that number is below right_probability. The outcome is the same on every
// system, whatever its floating-point unit and whatever the build's flags.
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
