// The mixer's side of an output that keeps a long queue at the server and rewrites it on every
// change. The mixer renders whole quanta ahead of what is heard and keeps, for each quantum
// still in the queue, every playing voice's state at its start (the voice's trail). A change
// applies at the frame heard now plus a margin, exactly: the voices go back into their state
// at the start of the quantum that holds that frame, the part of it before the point is
// rendered again to bring them there, and the render goes on from the point, in whole quanta
// counted from it. The output writes the new quanta over its queue from the same point.
//
// Several changes before the next render share one point: nothing has been rendered past it,
// so the voices are already there.
//
// Cursors and notifications follow what is heard: the output tells the frame heard now
// (HeardUpTo), and the trail says where every voice was then.
#include <algorithm>
#include <cstring>

#include "soundparts/dsound/engine/mixer.h"

namespace soundparts {

namespace dsound {

void Mixer::UseQueue(bool on, std::uint32_t marginFrames) {
  std::lock_guard lock(mutex_);
  queue_ = on;
  queued_.store(on, std::memory_order_relaxed);
  marginFrames_.store(marginFrames, std::memory_order_relaxed);
  heardDone_ = 0;
  nextQuantum_ = 0;
  nextFrame_ = 0;
  changeFrame_ = 0;
  heardFrame_.store(0, std::memory_order_relaxed);
  readBlock_.store(0, std::memory_order_relaxed);
  playedFrame_ = 0;
  playedAt_ = {};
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
  return changeFrame_;
}

std::uint64_t Mixer::QuantumStart(std::uint64_t quantum) const noexcept {
  return quantum >= nextQuantum_ ? nextFrame_ : quantumStart_[quantum % Voice::kTrailQuanta];
}

std::uint64_t Mixer::QuantumEnd(std::uint64_t quantum) const noexcept {
  return QuantumStart(quantum + 1);
}

std::uint64_t Mixer::QuantumAt(std::uint64_t frame) const noexcept {
  if (frame >= nextFrame_) return nextQuantum_;
  // The newest first: what is heard lies a queue's length behind the render at most.
  const std::uint64_t oldest =
      nextQuantum_ >= Voice::kTrailQuanta ? nextQuantum_ - Voice::kTrailQuanta + 1 : 0;
  std::uint64_t k = nextQuantum_;
  while (k > oldest && QuantumStart(k - 1) > frame) --k;
  return k > oldest ? k - 1 : oldest;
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
    if (i == 0) first = nextFrame_;
    // A change between two quanta of one call moves the point: render on from the first.
    if (nextFrame_ != first + std::uint64_t{i} * frames) {
      std::memset(out + i * bytes, format_.bits == 8 ? 0x80 : 0, (quanta - i) * bytes);
      break;
    }
    quantumStart_[nextQuantum_ % Voice::kTrailQuanta] = nextFrame_;
    MarkVoicesLocked(nextQuantum_);
    RenderQuantum(out + i * bytes, frames);
    ++nextQuantum_;
    nextFrame_ += frames;
    renderedBytes += bytes;
    ++done;
  }
  if (rendered != nullptr) *rendered = done;
  // Outside the lock: the idle count may wake the output's keeper.
  life_.Rendered(renderedBytes, anyPlaying_.load(std::memory_order_relaxed));
  return first;
}

std::uint64_t Mixer::HeardNowLocked() const noexcept {
  std::uint64_t heard = heardFrame_.load(std::memory_order_relaxed);
  const std::int64_t at = heardAt_.load(std::memory_order_relaxed);
  if (at != 0) {
    // Heard on since the output's last estimate, at the output's rate.
    const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::duration(std::max<std::int64_t>(0, now - at)));
    heard += static_cast<std::uint64_t>(since.count()) * format_.rate / 1000000;
  }
  return heard;
}

void Mixer::RewindForChangeLocked() noexcept {
  if (!queue_) return;
  std::uint64_t point = HeardNowLocked() + marginFrames_.load(std::memory_order_relaxed);
  if (const std::uint32_t block = readBlock_.load(std::memory_order_relaxed); block != 0) {
    // The server reads a block when its first frame is due: by the time the change arrives it
    // has read up to the floor, or a block past a frame that was due by then.
    const std::uint64_t floor = readFloor_.load(std::memory_order_relaxed);
    point = point < floor ? floor : point + block;
  }
  point = std::max(point, changeFrame_);
  if (nextQuantum_ >= Voice::kTrailQuanta) {
    point = std::max(point, QuantumStart(nextQuantum_ - Voice::kTrailQuanta + 1));
  }
  if (point >= nextFrame_) {
    // Nothing rendered from there on yet: the change applies where the render goes on.
    changeFrame_ = nextFrame_;
    return;
  }
  const std::uint64_t quantum = QuantumAt(point);
  const std::uint64_t start = QuantumStart(quantum);
  // The voices that played at the quantum's start, in their state then and in their mixing
  // order (the latest linked first). Insertion into the list by link order: no allocation.
  playing_ = nullptr;
  for (Voice* v : voices_) {
    const VoiceMark& mark = v->trail[quantum % Voice::kTrailQuanta];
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
    v->signalledTo = 0;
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
    for (std::uint64_t q = kept; q < nextQuantum_; ++q) {
      v->trail[q % Voice::kTrailQuanta].quantum = ~std::uint64_t{0};
    }
  }
  nextQuantum_ = quantum;
  nextFrame_ = start;
  if (point > start) {
    // The same bytes as before up to the point; what counts is where the voices end up, and
    // what the quantum did up to there.
    writes_.load(std::memory_order_acquire);
    RenderQuantum(scratch_, static_cast<std::uint32_t>(point - start));
    nextQuantum_ = quantum + 1;
    nextFrame_ = point;
  }
  anyPlaying_.store(playing_ != nullptr, std::memory_order_release);
  for (Voice* v : voices_) Publish(*v);
  changeFrame_ = point;
}

}  // namespace dsound

}  // namespace soundparts

namespace soundparts {

namespace dsound {

void Mixer::SignalHeardLocked(std::uint64_t from, std::uint64_t to, Voice* only) noexcept {
  for (std::uint64_t k = QuantumAt(from); k < nextQuantum_ && QuantumStart(k) < to; ++k) {
    const std::uint64_t start = QuantumStart(k);
    const auto quantum = static_cast<std::uint32_t>(QuantumEnd(k) - start);
    // The voices of this quantum in their mixing order (the latest linked first), as the
    // fixed-period render signals them.
    std::uint64_t below = ~std::uint64_t{0};
    for (;;) {
      Voice* v = nullptr;
      for (Voice* c : voices_) {
        if (only != nullptr && c != only) continue;
        const VoiceMark& m = c->trail[k % Voice::kTrailQuanta];
        if (m.quantum == k && c->linkSeq < below && (v == nullptr || c->linkSeq > v->linkSeq)) v = c;
      }
      if (v == nullptr) break;
      below = v->linkSeq;
      const VoiceMark& m = v->trail[k % Voice::kTrailQuanta];
      const std::uint64_t s = std::max({from, start, v->signalledTo}) - start;
      const std::uint64_t e = std::min(to, start + quantum) - start;
      if (s >= e || v->frames == 0) continue;
      const std::uint64_t a = m.StepsInto(s, quantum, format_.rate);
      const std::uint64_t b = m.StepsInto(e, quantum, format_.rate);
      const std::uint32_t ba = v->format.BlockAlign();
      if (b > a) {
        SignalPassed(*v, static_cast<std::uint32_t>((m.readFrame + a) % v->frames) * ba,
                     (b - a) * ba);
      }
      if (m.ended) {
        // An end at the quantum's own end is heard once the quantum has been.
        const std::uint64_t end = m.FramesFor(m.advance, quantum, format_.rate);
        if (s <= end && (end < e || (end == e && e == quantum))) {
          SignalStop(*v);
        }
      }
    }
  }
}

void Mixer::StoreHeardCursors(Voice& voice, std::uint64_t play, bool playing) noexcept {
  std::uint64_t write = play;
  if (playing && voice.frames > 0) {
    // A change is heard a margin after the frame heard, and a block later at most where it
    // must go after what the server has read.
    const std::uint64_t ahead = std::uint64_t{marginFrames_.load(std::memory_order_relaxed)} +
                                readBlock_.load(std::memory_order_relaxed);
    const std::uint64_t lead = (ahead * voice.frequency + format_.rate - 1) / format_.rate;
    write = (play + lead) % voice.frames;
  }
  const std::uint32_t ba = voice.format.BlockAlign();
  voice.cursors.store(play * ba | (write * ba << 32), std::memory_order_release);
}

void Mixer::RefreshHeardCursors(Voice& voice) noexcept {
  if (!queued_.load(std::memory_order_relaxed)) return;
  // A reader never waits for a render: while one holds the lock, the last cursors stand.
  const std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  if (!queue_ || playedAt_ == std::chrono::steady_clock::time_point{} || voice.frames == 0) return;
  const auto since = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - playedAt_);
  std::uint64_t frame =
      playedFrame_ + static_cast<std::uint64_t>(std::max<std::int64_t>(0, since.count())) *
                         format_.rate / 1000000;
  frame = std::min(frame, nextFrame_);
  if (frame <= heardDone_) return;
  const std::uint64_t k = QuantumAt(frame);
  if (k >= nextQuantum_) return;
  const std::uint64_t start = QuantumStart(k);
  const auto quantum = static_cast<std::uint32_t>(QuantumEnd(k) - start);
  const VoiceMark& m = voice.trail[k % Voice::kTrailQuanta];
  // Only a voice that plays on through that frame moves: an end, a stop or a start ahead is
  // told by the output's next look, with its events.
  if (m.quantum != k || m.ended) return;
  if (!voice.playing && voice.signalledTo > heardDone_) return;
  const std::uint64_t steps = m.StepsInto(frame - start, quantum, format_.rate);
  StoreHeardCursors(voice, (m.readFrame + steps) % voice.frames, true);
}

void Mixer::PublishHeardLocked(Voice& voice) noexcept {
  const std::uint64_t k = QuantumAt(heardDone_);
  const std::uint64_t d = heardDone_ - std::min(heardDone_, QuantumStart(k));
  const auto quantum = static_cast<std::uint32_t>(QuantumEnd(k) - QuantumStart(k));
  const VoiceMark& m = voice.trail[k % Voice::kTrailQuanta];
  const bool stoppedAhead = !voice.playing && voice.signalledTo > heardDone_;
  const bool heard = m.quantum == k && !stoppedAhead && voice.frames > 0 &&
                     !(m.ended && d >= m.FramesFor(m.advance, quantum, format_.rate));
  std::uint64_t play = voice.readFrame;
  if (heard) {
    play = (m.readFrame + m.StepsInto(d, quantum, format_.rate)) % voice.frames;
  } else if (voice.playing) {
    // It starts ahead in the queue: at its first quantum's position.
    for (std::uint64_t q = k + 1; q < nextQuantum_; ++q) {
      const VoiceMark& ahead = voice.trail[q % Voice::kTrailQuanta];
      if (ahead.quantum == q) {
        play = ahead.readFrame;
        break;
      }
    }
  }
  const bool playing = heard || voice.playing;
  StoreHeardCursors(voice, play, playing);
  DWORD status = 0;
  if (playing) status |= DSBSTATUS_PLAYING;
  if (playing && voice.looping) status |= DSBSTATUS_LOOPING;
  if (voice.lost) status |= DSBSTATUS_BUFFERLOST;
  voice.status.store(status, std::memory_order_release);
}

std::uint64_t Mixer::NextHeardSignalLocked() const noexcept {
  std::uint64_t next = ~std::uint64_t{0};
  for (const Voice* v : voices_) {
    if (v->frames == 0 || (v->points.empty() && v->stopEvents.empty())) continue;
    for (std::uint64_t k = QuantumAt(heardDone_); k < nextQuantum_ && QuantumStart(k) < next;
         ++k) {
      const VoiceMark& m = v->trail[k % Voice::kTrailQuanta];
      if (m.quantum != k) continue;
      const std::uint64_t start = QuantumStart(k);
      const auto quantum = static_cast<std::uint32_t>(QuantumEnd(k) - start);
      const std::uint64_t s = std::max({heardDone_, start, v->signalledTo}) - start;
      if (s >= quantum) continue;
      const std::uint64_t a = m.StepsInto(s, quantum, format_.rate);
      const std::uint64_t at = (m.readFrame + a) % v->frames;
      const std::uint32_t ba = v->format.BlockAlign();
      std::uint64_t found = ~std::uint64_t{0};
      for (const NotifyPoint& p : v->points) {
        const std::uint64_t dist = (p.offset / ba + v->frames - at) % v->frames;
        if (a + dist + 1 > m.advance) continue;
        found = std::min(found, start + m.FramesFor(a + dist + 1, quantum, format_.rate));
      }
      if (m.ended && !v->stopEvents.empty()) {
        found = std::min(found, start + m.FramesFor(m.advance, quantum, format_.rate));
      }
      if (found != ~std::uint64_t{0}) {
        next = std::min(next, found);
        break;
      }
    }
  }
  return next;
}

std::uint64_t Mixer::HeardUpTo(std::uint64_t frame, bool running) noexcept {
  SignalBatch events;
  std::uint64_t batch = 0;
  std::uint64_t next = ~std::uint64_t{0};
  {
    const std::unique_lock lock(mutex_);
    if (!queue_) return next;
    const std::uint64_t to = std::min(frame, nextFrame_);
    playedFrame_ = frame;
    playedAt_ = running ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    if (to > heardDone_) {
      // Cursors first: whoever handles an event must find the cursor past its offset.
      const std::uint64_t from = heardDone_;
      heardDone_ = to;
      for (Voice* v : voices_) PublishHeardLocked(*v);
      SignalHeardLocked(from, to);
    }
    next = NextHeardSignalLocked();
    if (!pending_.Empty()) {
      pending_.MoveTo(events);
      batch = ++renderBatches_;
    }
  }
  if (batch != 0) {
    SetEvents(events);
    renderBatchesSet_.store(batch, std::memory_order_release);
    renderBatchesSet_.notify_all();
  }
  return next;
}

}  // namespace dsound

}  // namespace soundparts
