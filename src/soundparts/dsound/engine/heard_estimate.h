// What an output that keeps a long queue tells the mixer about its server, after each look:
// where a change can still apply. The output's thread publishes it as one unit.
#pragma once

#include <chrono>
#include <cstdint>

namespace soundparts {

namespace dsound {

struct HeardEstimate {
  // The first output frame that a change can still replace: the frame heard, or later where
  // the server has taken more. A change applies the mixer's margin after it.
  std::uint64_t frame = 0;
  // When `frame` was so, while the stream runs: a change later counts on from there at the
  // output rate. The epoch: the stream stands (not begun), `frame` holds as it is.
  std::chrono::steady_clock::time_point at{};
  // Where the server may no longer take back what it has read: its read index (output frames)
  // and the most it reads at once. `readBlock` 0: the server takes back what it has read.
  std::uint64_t readFloor = 0;
  std::uint32_t readBlock = 0;
};

}  // namespace dsound

}  // namespace soundparts
