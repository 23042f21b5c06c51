// random_walk_1d: a dot that walks along one console line, forever.
//
// Every frame flips the biased coin, moves the walker and redraws the line
// over the previous frame with carriage returns, then pauses. The program
// takes no input and runs until it is stopped from outside.
#include <chrono>
#include <cstddef>
#include <cstdio>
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

  // Each frame is put together first and handed to C's stdout whole, and
  // an unbuffered stdout makes that the frame's only write. Nothing stays
  // buffered between writes: on Windows, Ctrl-C ends the process from
  // another thread, through the C runtime's exit, whose flush would write
  // again a frame still in a buffer, or a half-built one. C's stdio also
  // drops what a failed write could not write, where an iostream file
  // buffer would keep it and send those stale frames once the device takes
  // writes again.
  std::setvbuf(stdout, nullptr, _IONBF, 0);

  random_walk_1d::walker walker;
  // One blank wider than the field: the dot can stand in column field_width,
  // and a wipe that stopped short of it would leave a second dot behind once
  // the walker steps back.
  const std::string wipe_line(static_cast<std::size_t>(field_width) + 1, ' ');
  random_walk_1d::biased_coin coin;

  for (;;) {
    const random_walk_1d::position position = walker.advance(coin.flip());
    // A failed write leaves the stream failed, and a failed stream writes
    // nothing more. Each frame starts afresh, so frames reach the device
    // again as soon as it takes them.
    std::cout.clear();
    std::string frame = '\r' + wipe_line + '\r';
    frame.append(static_cast<std::size_t>(position), ' ');
    frame += '.';
    std::cout << frame << std::flush;
    // sleep_for resumes for the time that remains when a signal interrupts
    // it, so interruptions neither speed up nor skip frames.
    std::this_thread::sleep_for(frame_pause);
  }
}
