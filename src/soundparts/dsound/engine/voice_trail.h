// A voice's trail: its mixing state at the start of every quantum that a queueing output may
// still render again. A voice has one only while a long queue is on (see queue_state.h): the
// fixed-period render never goes back, and its voices carry none.
#pragma once

#include <cstdint>

namespace soundparts {

namespace dsound {

// Quanta of marks kept: more than the longest queue plus its rewrite margin.
inline constexpr std::uint32_t kTrailQuanta = 128;

// A voice's mixing state at the start of one output quantum, kept while a queueing output may
// still render that quantum again.
struct VoiceMark {
  std::uint64_t quantum = ~std::uint64_t{0};  // which quantum it belongs to; the voice played then
  std::uint32_t readFrame = 0;
  std::uint64_t phase = 0;
  std::uint32_t historyCount = 0;
  float history[2][2] = {};
  // What the quantum did: frames the cursor moved (across wraps), at which frequency, and
  // whether a buffer played once reached its end in it.
  std::uint32_t advance = 0;
  std::uint32_t frequency = 0;
  bool ended = false;

  // Voice frames that the cursor had moved `d` output frames into the quantum, which is
  // `quantum` output frames long, at the output's `rate`.
  std::uint64_t StepsInto(std::uint64_t d, std::uint64_t quantum, std::uint32_t rate) const {
    if (d >= quantum) return advance;
    const std::uint64_t steps = ended ? d * frequency / rate : d * advance / quantum;
    return steps < advance ? steps : advance;
  }
  // The first output frame into the quantum at which the cursor had moved `steps` frames.
  std::uint64_t FramesFor(std::uint64_t steps, std::uint64_t quantum, std::uint32_t rate) const {
    if (steps == 0) return 0;
    if (ended) return (steps * rate + frequency - 1) / frequency;
    return (steps * quantum + advance - 1) / advance;
  }
};

// Guarded by the mixer's mutex.
struct VoiceTrail {
  VoiceMark& At(std::uint64_t quantum) noexcept { return marks[quantum % kTrailQuanta]; }
  const VoiceMark& At(std::uint64_t quantum) const noexcept {
    return marks[quantum % kTrailQuanta];
  }

  VoiceMark marks[kTrailQuanta];
  // Output frame up to which the voice's positions have been signalled ahead of what is heard
  // (by a Stop, which signals up to its point at once).
  std::uint64_t signalledTo = 0;
};

}  // namespace dsound

}  // namespace soundparts
