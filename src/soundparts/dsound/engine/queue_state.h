// The mixer's bookkeeping for an output that keeps a long queue: made when the output turns
// the queue on, dropped when it turns it off, so that the fixed-period render carries none of
// it. Which quanta have been rendered ahead and where each begins, where the last change
// applies, what has been heard, and the output's estimate of where a change can still apply.
// Guarded by the mixer's mutex.
#pragma once

#include <chrono>
#include <cstdint>

#include "soundparts/dsound/dsound.h"
#include "soundparts/dsound/engine/heard_estimate.h"
#include "soundparts/dsound/engine/voice_trail.h"

namespace soundparts {

namespace dsound {

struct QueueState {
  explicit QueueState(std::uint32_t margin) : marginFrames(margin) {}

  // The quanta still in the trails, by their index: the first output frame of each, the one
  // that holds `frame`, and the frame after it.
  std::uint64_t QuantumStart(std::uint64_t quantum) const noexcept {
    return quantum >= nextQuantum ? nextFrame : quantumStart[quantum % kTrailQuanta];
  }
  std::uint64_t QuantumEnd(std::uint64_t quantum) const noexcept {
    return QuantumStart(quantum + 1);
  }
  std::uint64_t QuantumAt(std::uint64_t frame) const noexcept {
    if (frame >= nextFrame) return nextQuantum;
    // The newest first: what is heard lies a queue's length behind the render at most.
    const std::uint64_t oldest = nextQuantum >= kTrailQuanta ? nextQuantum - kTrailQuanta + 1 : 0;
    std::uint64_t k = nextQuantum;
    while (k > oldest && QuantumStart(k - 1) > frame) --k;
    return k > oldest ? k - 1 : oldest;
  }

  std::uint32_t marginFrames;  // see Mixer::SetChangeMargin
  HeardEstimate estimate;      // the output's last, see Mixer::PublishEstimate
  std::uint64_t nextQuantum = 0;  // the next quantum RenderAhead renders
  std::uint64_t nextFrame = 0;    // and its first frame
  std::uint64_t changeFrame = 0;  // where the last change applies; never rewound behind
  std::uint64_t quantumStart[kTrailQuanta] = {};  // by quantum index, as the trails
  std::uint64_t heardDone = 0;  // the frame up to which positions have been signalled
  std::uint64_t playedFrame = 0;  // the frame heard at the output's last look, and when
  std::chrono::steady_clock::time_point playedAt{};
  // What a rewind renders again up to a change's point: a quantum of 16-bit stereo at most.
  std::uint8_t scratch[DSBFREQUENCY_MAX / 100 * 4];
};

}  // namespace dsound

}  // namespace soundparts
