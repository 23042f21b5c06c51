// random_walk_1d: a dot that walks along one console line, forever.
//
// Every frame flips the biased coin, moves the walker and redraws the line
// over the previous frame with carriage returns, then pauses. The program
// takes no input and runs until it is stopped from outside.
#include <chrono>
#include <cstddef>
#include <iostream>
#include <string>
#include <thread>

#include "biased_coin.hpp"
#include "walker.hpp"

namespace {

using namespace std::chrono_literals;

constexpr auto frame_pause = 100ms;

}  // namespace

int main() {
  using random_walk_1d::field_width;

  // Give std::cout a buffer of its own, so that the flush after the dot is
  // the frame's only write. Synced with C stdio, it hands every piece to an
  // unbuffered stdout, which a Windows console shows one piece at a time.
  std::ios::sync_with_stdio(false);

  random_walk_1d::walker walker;
  // One blank wider than the field: the dot can stand in column field_width,
  // and a wipe that stopped short of it would leave a second dot behind once
  // the walker steps back.
  const std::string wipe_line(static_cast<std::size_t>(field_width) + 1, ' ');
  random_walk_1d::biased_coin coin;

  for (;;) {
    const random_walk_1d::position position = walker.advance(coin.flip());
    std::cout << '\r' << wipe_line;
    const std::string indent(static_cast<std::size_t>(position), ' ');
    std::cout << '\r' << indent << '.' << std::flush;
    // sleep_for resumes for the time that remains when a signal interrupts
    // it, so interruptions neither speed up nor skip frames.
    std::this_thread::sleep_for(frame_pause);
  }
}
