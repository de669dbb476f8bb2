// The mixer's view of one secondary buffer: its sample memory and format, and its playback
// state. Everything but the published cursors and status is guarded by the mixer's mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "soundparts/dsound/engine/buffer_memory.h"
#include "soundparts/dsound/engine/pcm_format.h"
#include "soundparts/dsound/engine/voice_trail.h"

namespace soundparts {

namespace dsound {

struct NotifyPoint {
  std::uint32_t offset;
  HANDLE event;
};

struct Voice {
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
  // The order it was linked in: the mix adds voices in reverse link order, and a queue's
  // rewind puts them back in that order.
  std::uint64_t linkSeq = 0;
  // Only while a long queue is on (the mixer makes and drops it, never under its lock): its
  // state at each quantum rendered ahead. Read only under the mixer's lock while it has a queue.
  std::unique_ptr<VoiceTrail> trail;
  Voice* prevVoice = nullptr;  // every registered voice, see voice_list.h
  Voice* nextVoice = nullptr;

  // Published for readers that must never wait for a render.
  std::atomic<std::uint64_t> cursors{0};  // play cursor | write cursor << 32, in bytes
  std::atomic<std::uint32_t> status{0};   // DSBSTATUS_* bits
};

}  // namespace dsound

}  // namespace soundparts
