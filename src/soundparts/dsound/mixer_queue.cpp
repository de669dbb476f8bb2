// The mixer's side of an output that keeps a long queue at the server and rewrites it on every
// change. The mixer renders whole quanta ahead of what is heard and keeps, for each quantum
// still in the queue, every playing voice's state at its start (the voice's trail). A change
// puts the voices back into their state at the first quantum that the server will still take
// again (the frame heard now plus a margin), applies there, and the render goes on from that
// quantum: the output writes the new quanta over its queue from the same point.
//
// Several changes before the next render share one point: nothing has been rendered past it,
// so the voices are already there.
//
// Not yet: notifications and the published cursors by what is heard (the render neither
// signals nor publishes heard positions with a queue).
#include <algorithm>
#include <cstring>

#include "soundparts/dsound/mixer.h"

namespace soundparts {

namespace dsound {

void Mixer::UseQueue(bool on, std::uint32_t marginFrames) {
  std::lock_guard lock(mutex_);
  queue_ = on;
  marginFrames_ = marginFrames;
  nextQuantum_ = 0;
  changeQuantum_ = 0;
  heardFrame_.store(0, std::memory_order_relaxed);
  for (Voice* v : voices_) {
    for (VoiceMark& mark : v->trail) mark.quantum = ~std::uint64_t{0};
  }
}

std::uint32_t Mixer::QueueQuantumFrames() const {
  std::lock_guard lock(mutex_);
  return std::max<std::uint32_t>(1, format_.rate / 100);
}

std::uint64_t Mixer::LastChangeFrame() const {
  std::lock_guard lock(mutex_);
  return changeQuantum_ * std::max<std::uint32_t>(1, format_.rate / 100);
}

void Mixer::MarkVoicesLocked(std::uint64_t quantum) noexcept {
  for (Voice* v = playing_; v != nullptr; v = v->nextPlaying) {
    VoiceMark& mark = v->trail[quantum % Voice::kTrailQuanta];
    mark.quantum = quantum;
    mark.readFrame = v->readFrame;
    mark.phase = v->phase;
    mark.historyCount = v->historyCount;
    std::memcpy(mark.history, v->history, sizeof mark.history);
  }
}

std::uint64_t Mixer::RenderAhead(std::uint8_t* out, std::uint32_t quanta) noexcept {
  std::uint64_t first = 0;
  for (std::uint32_t i = 0; i < quanta; ++i) {
    const std::unique_lock lock(mutex_);
    writes_.load(std::memory_order_acquire);
    const std::uint32_t frames = std::max<std::uint32_t>(1, format_.rate / 100);
    const std::size_t bytes = std::size_t{frames} * format_.BlockAlign();
    if (i == 0) first = nextQuantum_ * frames;
    // A change between two quanta of one call moves the point: render on from the first.
    const std::uint64_t quantum = first / frames + i;
    if (quantum != nextQuantum_) {
      std::memset(out + i * bytes, format_.bits == 8 ? 0x80 : 0, (quanta - i) * bytes);
      return first;
    }
    MarkVoicesLocked(quantum);
    RenderQuantum(out + i * bytes, frames);
    ++nextQuantum_;
  }
  return first;
}

void Mixer::RewindForChangeLocked() noexcept {
  if (!queue_) return;
  const std::uint64_t frames = std::max<std::uint32_t>(1, format_.rate / 100);
  const std::uint64_t heard = heardFrame_.load(std::memory_order_relaxed);
  std::uint64_t point = (heard + marginFrames_ + frames - 1) / frames;
  point = std::max(point, changeQuantum_);
  if (nextQuantum_ >= Voice::kTrailQuanta) {
    point = std::max(point, nextQuantum_ - Voice::kTrailQuanta + 1);
  }
  if (point >= nextQuantum_) {
    // Nothing rendered from there on yet: the change applies where the render goes on.
    changeQuantum_ = nextQuantum_;
    return;
  }
  // The voices that played at `point`, in their state then and in their mixing order (the
  // latest linked first). Insertion into the list by link order: no allocation.
  playing_ = nullptr;
  for (Voice* v : voices_) {
    const VoiceMark& mark = v->trail[point % Voice::kTrailQuanta];
    v->prevPlaying = v->nextPlaying = nullptr;
    if (mark.quantum != point) {
      v->playing = false;
      continue;
    }
    v->playing = true;
    v->readFrame = mark.readFrame;
    v->phase = mark.phase;
    v->historyCount = mark.historyCount;
    std::memcpy(v->history, mark.history, sizeof v->history);
    Voice** at = &playing_;
    Voice* before = nullptr;
    while (*at != nullptr && (*at)->linkSeq > v->linkSeq) {
      before = *at;
      at = &(*at)->nextPlaying;
    }
    v->nextPlaying = *at;
    v->prevPlaying = before;
    if (*at != nullptr) (*at)->prevPlaying = v;
    *at = v;
  }
  // The marks from `point` on belong to the render that is replaced: a voice that the change
  // stops must not come back from them at a later change.
  for (Voice* v : voices_) {
    for (std::uint64_t q = point; q < nextQuantum_; ++q) {
      v->trail[q % Voice::kTrailQuanta].quantum = ~std::uint64_t{0};
    }
  }
  anyPlaying_.store(playing_ != nullptr, std::memory_order_release);
  for (Voice* v : voices_) Publish(*v);
  nextQuantum_ = point;
  changeQuantum_ = point;
}

}  // namespace dsound

}  // namespace soundparts
