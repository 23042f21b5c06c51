#include "biased_coin.hpp"

#include <cstdint>
#include <limits>

namespace random_walk_1d {

namespace {

constexpr double two_to_the_minus_64 = 0x1p-64;
constexpr double largest_below_one = 1.0 - 0x1p-53;

// The draw in double precision, for one 64-bit value. Only ever evaluated
// by the compiler: at run time, a 32-bit x86 build keeps the value in an
// 80-bit x87 register, which holds all 64 bits, so the one rounding to
// double never happens there. Constant evaluation rounds as the type says.
constexpr bool heads_in_double(std::uint64_t value) {
  const double u = static_cast<double>(value) * two_to_the_minus_64;
  return (u < 1.0 ? u : largest_below_one) < right_probability;
}

// The smallest 64-bit value that comes out tails. The draw only grows with
// the value, so a search over the 64-bit range finds where heads ends.
constexpr std::uint64_t first_tails_value() {
  std::uint64_t heads = 0;
  std::uint64_t tails = std::numeric_limits<std::uint64_t>::max();
  while (tails - heads > 1) {
    const std::uint64_t middle = heads + (tails - heads) / 2;
    if (heads_in_double(middle)) {
      heads = middle;
    } else {
      tails = middle;
    }
  }
  return tails;
}

constexpr std::uint64_t first_tails = first_tails_value();

// 0.8 is 0xCCCCCCCCCCCCD000 in units of 2^-64, and doubles there are 0x800
// apart. The value halfway down to the next double is a tie and rounds to
// the even one, 0.8 itself, which is tails.
constexpr std::uint64_t halfway_below_point_eight = 0xCCCCCCCCCCCCCC00;
static_assert(first_tails == halfway_below_point_eight,
              "the compiler's constant arithmetic is not IEEE double");

}  // namespace

// Written by hand rather than with std::bernoulli_distribution or
// std::generate_canonical: the standard leaves their algorithms to each
// library, and the walk must be the same everywhere. Decided on the 64-bit
// value itself, so that no excess precision can reach it.
bool is_heads(std::uint32_t first, std::uint32_t second) noexcept {
  const std::uint64_t value = std::uint64_t{second} << 32U | first;
  return value < first_tails;
}

bool biased_coin::flip() {
  // Two separate statements: the order of the two draws is part of the walk.
  const auto first = static_cast<std::uint32_t>(engine_());
  const auto second = static_cast<std::uint32_t>(engine_());
  return is_heads(first, second);
}

}  // namespace random_walk_1d
