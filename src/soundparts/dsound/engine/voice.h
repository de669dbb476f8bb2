// The mixer's view of one secondary buffer: its sample memory and format, and its playback
// state. Everything but the published cursors and status is guarded by the mixer's mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "soundparts/dsound/engine/buffer_memory.h"
#include "soundparts/dsound/engine/pcm_format.h"

namespace soundparts {

namespace dsound {

struct NotifyPoint {
  std::uint32_t offset;
  HANDLE event;
};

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

struct Voice {
  // Quanta of marks kept: more than the longest queue plus its rewrite margin.
  static constexpr std::uint32_t kTrailQuanta = 128;

  Voice(std::shared_ptr<BufferMemory> mem, PcmFormat fmt)
      : memory(std::move(mem)),
        data(memory->Data()),
        bytes(static_cast<std::uint32_t>(memory->Size())),
        format(fmt),
        frames(bytes / fmt.BlockAlign()),
        frequency(fmt.rate) {}

  // Fixed for the voice's life.
  const std::shared_ptr<BufferMemory> memory;
  const std::uint8_t* const data;
  const std::uint32_t bytes;
  const PcmFormat format;
  const std::uint32_t frames;

  // Guarded by the mixer's mutex.
  std::uint32_t frequency;
  float gain = 1.0f;
  bool playing = false;
  bool looping = false;
  bool lost = false;
  // Linked while its Play waits for the output to open, so that the output's first period
  // already holds it; a failed open unlinks it without its stop events (its Play fails).
  bool startPending = false;
  // Next frame to be fetched from memory: everything before it in this pass has been taken.
  std::uint32_t readFrame = 0;
  // Interpolation point, 32.32 fixed point, relative to the oldest frame held in `history`
  // (or to readFrame when history is empty). History holds the last frames fetched that the
  // interpolation still needs, so frames behind the play cursor are never read twice.
  std::uint64_t phase = 0;
  std::uint32_t historyCount = 0;
  float history[2][2] = {};
  std::vector<NotifyPoint> points;  // sorted by offset, stop entries excluded
  std::vector<HANDLE> stopEvents;   // in the order given
  Voice* prevPlaying = nullptr;
  Voice* nextPlaying = nullptr;
  // With a queueing output: the order it was linked in (the mix adds voices in reverse link
  // order, and a rewrite keeps that order), and its state at each quantum rendered ahead.
  std::uint64_t linkSeq = 0;
  VoiceMark trail[kTrailQuanta];
  // Output frame up to which its positions have been signalled ahead of what is heard (by a
  // Stop, which signals up to its point at once).
  std::uint64_t signalledTo = 0;
  Voice* prevVoice = nullptr;  // every registered voice, see voice_list.h
  Voice* nextVoice = nullptr;

  // Published for readers that must never wait for a render.
  std::atomic<std::uint64_t> cursors{0};  // play cursor | write cursor << 32, in bytes
  std::atomic<std::uint32_t> status{0};   // DSBSTATUS_* bits
};

}  // namespace dsound

}  // namespace soundparts
