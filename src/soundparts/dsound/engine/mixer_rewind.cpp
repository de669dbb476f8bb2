// The mixer's side of an output that keeps a long queue at the server and rewrites it on every
// change: the render ahead, and where a change applies. The mixer renders whole quanta ahead of
// what is heard and keeps, for each quantum still in the queue, every playing voice's state at
// its start (the voice's trail). A change applies at the frame heard now plus a margin,
// exactly: the voices go back into their state at the start of the quantum that holds that
// frame, the part of it before the point is rendered again to bring them there, and the render
// goes on from the point, in whole quanta counted from it. The output writes the new quanta
// over its queue from the same point.
//
// Several changes before the next render share one point: nothing has been rendered past it,
// so the voices are already there.
#include <algorithm>
#include <cstring>

#include "soundparts/dsound/engine/mixer.h"

namespace soundparts {

namespace dsound {

void Mixer::UseQueue(bool on, std::uint32_t marginFrames) {
  // No voice comes or goes meanwhile, and nothing else changes queue_.
  const std::lock_guard setup(queueSetup_);
  std::unique_ptr<QueueState> old;
  {
    std::lock_guard lock(mutex_);
    old = std::move(queue_);
    queued_.store(false, std::memory_order_relaxed);
  }
  // Without a queue no thread reads a trail: they are made and dropped outside the lock. The
  // queue's state is made anew too: a new stream's estimate is its own, the last one's time
  // would count on from the old stream.
  for (Voice* v : voices_) v->trail = on ? std::make_unique<VoiceTrail>() : nullptr;
  if (!on) return;
  auto queue = std::make_unique<QueueState>(marginFrames);
  std::lock_guard lock(mutex_);
  queue_ = std::move(queue);
  queued_.store(true, std::memory_order_relaxed);
}

void Mixer::SetChangeMargin(std::uint32_t marginFrames) noexcept {
  const std::lock_guard lock(mutex_);
  if (queue_) queue_->marginFrames = marginFrames;
}

void Mixer::PublishEstimate(const HeardEstimate& estimate) noexcept {
  const std::lock_guard lock(mutex_);
  if (queue_) queue_->estimate = estimate;
}

std::uint32_t Mixer::QueueQuantumFrames() const {
  std::lock_guard lock(mutex_);
  return std::max<std::uint32_t>(1, format_.rate / 100);
}

std::uint64_t Mixer::LastChangeFrame() const {
  std::lock_guard lock(mutex_);
  return queue_ ? queue_->changeFrame : 0;
}

void Mixer::MarkVoicesLocked(std::uint64_t quantum) noexcept {
  for (Voice* v = playing_; v != nullptr; v = v->nextPlaying) {
    VoiceMark& mark = v->trail->At(quantum);
    mark.quantum = quantum;
    mark.readFrame = v->readFrame;
    mark.phase = v->phase;
    mark.historyCount = v->historyCount;
    std::memcpy(mark.history, v->history, sizeof mark.history);
  }
}

std::uint64_t Mixer::RenderAhead(std::uint8_t* out, std::uint32_t quanta,
                                 std::uint32_t* rendered) noexcept {
  std::uint64_t first = 0;
  std::size_t renderedBytes = 0;
  std::uint32_t done = 0;
  for (std::uint32_t i = 0; i < quanta; ++i) {
    const std::unique_lock lock(mutex_);
    writes_.load(std::memory_order_acquire);
    const std::uint32_t frames = std::max<std::uint32_t>(1, format_.rate / 100);
    const std::size_t bytes = std::size_t{frames} * format_.BlockAlign();
    // Without a queue there is nothing to render ahead of.
    const std::uint64_t next = queue_ ? queue_->nextFrame : ~std::uint64_t{0};
    if (i == 0) first = queue_ ? next : 0;
    // A change between two quanta of one call moves the point: render on from the first.
    if (next != first + std::uint64_t{i} * frames) {
      std::memset(out + i * bytes, format_.bits == 8 ? 0x80 : 0, (quanta - i) * bytes);
      break;
    }
    QueueState& q = *queue_;
    q.quantumStart[q.nextQuantum % kTrailQuanta] = q.nextFrame;
    MarkVoicesLocked(q.nextQuantum);
    RenderQuantum(out + i * bytes, frames);
    ++q.nextQuantum;
    q.nextFrame += frames;
    renderedBytes += bytes;
    ++done;
  }
  if (rendered != nullptr) *rendered = done;
  // Outside the lock: the idle count may wake the output's keeper.
  life_.Rendered(renderedBytes, anyPlaying_.load(std::memory_order_relaxed));
  return first;
}

std::uint64_t Mixer::HeardNowLocked() const noexcept {
  using Clock = std::chrono::steady_clock;
  const HeardEstimate& estimate = queue_->estimate;
  std::uint64_t heard = estimate.frame;
  if (estimate.at != Clock::time_point{}) {
    // Heard on since the output's last estimate, at the output's rate.
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(
        std::max(Clock::duration::zero(), Clock::now() - estimate.at));
    heard += static_cast<std::uint64_t>(since.count()) * format_.rate / 1000000;
  }
  return heard;
}

void Mixer::RewindForChangeLocked() noexcept {
  if (!queue_) return;
  QueueState& q = *queue_;
  std::uint64_t point = HeardNowLocked() + q.marginFrames;
  if (const std::uint32_t block = q.estimate.readBlock; block != 0) {
    // The server reads a block when its first frame is due: by the time the change arrives it
    // has read up to the floor, or a block past a frame that was due by then.
    const std::uint64_t floor = q.estimate.readFloor;
    point = point < floor ? floor : point + block;
  }
  point = std::max(point, q.changeFrame);
  if (q.nextQuantum >= kTrailQuanta) {
    point = std::max(point, q.QuantumStart(q.nextQuantum - kTrailQuanta + 1));
  }
  if (point >= q.nextFrame) {
    // Nothing rendered from there on yet: the change applies where the render goes on.
    q.changeFrame = q.nextFrame;
    return;
  }
  const std::uint64_t quantum = q.QuantumAt(point);
  const std::uint64_t start = q.QuantumStart(quantum);
  // The voices that played at the quantum's start, in their state then and in their mixing
  // order (the latest linked first). Insertion into the list by link order: no allocation.
  playing_ = nullptr;
  for (Voice* v : voices_) {
    const VoiceMark& mark = v->trail->At(quantum);
    v->prevPlaying = v->nextPlaying = nullptr;
    if (mark.quantum != quantum) {
      v->playing = false;
      continue;
    }
    v->playing = true;
    v->readFrame = mark.readFrame;
    v->phase = mark.phase;
    v->historyCount = mark.historyCount;
    std::memcpy(v->history, mark.history, sizeof v->history);
    v->trail->signalledTo = 0;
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
  // The marks of what is replaced belong to a render that is gone: a voice that the change
  // stops must not come back from them at a later change. A quantum that the point cuts keeps
  // its marks: it is heard up to the point as rendered.
  const std::uint64_t kept = point > start ? quantum + 1 : quantum;
  for (Voice* v : voices_) {
    for (std::uint64_t k = kept; k < q.nextQuantum; ++k) {
      v->trail->At(k).quantum = ~std::uint64_t{0};
    }
  }
  q.nextQuantum = quantum;
  q.nextFrame = start;
  if (point > start) {
    // The same bytes as before up to the point; what counts is where the voices end up, and
    // what the quantum did up to there.
    writes_.load(std::memory_order_acquire);
    RenderQuantum(q.scratch, static_cast<std::uint32_t>(point - start));
    q.nextQuantum = quantum + 1;
    q.nextFrame = point;
  }
  anyPlaying_.store(playing_ != nullptr, std::memory_order_release);
  for (Voice* v : voices_) Publish(*v);
  q.changeFrame = point;
}

}  // namespace dsound

}  // namespace soundparts
