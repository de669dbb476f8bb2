// The period of a real output: the longest power-of-two number of frames that stays within
// 25 ms (512 frames, 23.2 ms, at 22050 Hz), at most 32768. The mixer still renders each period
// in quanta of at most 10 ms, so cursors and notifications keep their fine steps. A shorter
// period is not worth it: a sound server's client that keeps only two periods queued (the SDL2
// output, the native output's short queue) underruns with ~10 ms periods (audible gaps) as soon
// as the machine is busy, and the server round trip of every period costs more CPU than all of
// the mixing.
#pragma once

#include <cstdint>

namespace soundparts {

namespace dsound {

constexpr std::uint32_t PeriodFramesFor(std::uint32_t rate) {
  std::uint32_t frames = 1;
  while (frames * 2 * 40 <= rate && frames * 2 <= 32768) frames *= 2;
  return frames;
}

static_assert(PeriodFramesFor(22050) == 512 && PeriodFramesFor(48000) == 1024);

}  // namespace dsound

}  // namespace soundparts
