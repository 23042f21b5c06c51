/*
 * Picks a step from the outcome, lets a wall overrule it, then applies it once.
 */
#include "walker.hpp"

namespace random_walk_1d {

position walker::advance(bool heads) noexcept {
  position step = heads ? +1 : -1;
  if (position_ == field_width) {
    step = -1;
  } else if (position_ == 0) {
    step = +1;
  }
  position_ += step;
  return position_;
}

}  // namespace random_walk_1d
