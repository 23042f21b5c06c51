#include "biased_coin.hpp"

namespace random_walk_1d {

namespace {

constexpr double two_to_the_32 = 0x1p32;
constexpr double two_to_the_minus_64 = 0x1p-64;
constexpr double largest_below_one = 1.0 - 0x1p-53;

}  // namespace

// Written by hand rather than with std::bernoulli_distribution or
// std::generate_canonical: the standard leaves their algorithms to each
// library, and the walk must be the same everywhere.
double unit_interval(std::uint32_t first, std::uint32_t second) noexcept {
  // Both terms are exact in a double; the one addition rounds to nearest.
  const double sum =
      static_cast<double>(first) + static_cast<double>(second) * two_to_the_32;
  const double u = sum * two_to_the_minus_64;
  return u < 1.0 ? u : largest_below_one;
}

bool is_heads(std::uint32_t first, std::uint32_t second) noexcept {
  return unit_interval(first, second) < right_probability;
}

bool biased_coin::flip() {
  // Two separate statements: the order of the two draws is part of the walk.
  const auto first = static_cast<std::uint32_t>(engine_());
  const auto second = static_cast<std::uint32_t>(engine_());
  return is_heads(first, second);
}

}  // namespace random_walk_1d
