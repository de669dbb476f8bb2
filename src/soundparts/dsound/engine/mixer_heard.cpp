// What is heard of a long queue: the output tells the frame heard now (HeardUpTo), and the
// voices' trails say where every voice was then. The cursors and status published follow it,
// and the notifications are signalled as their positions are heard, in the order the
// fixed-period render would signal them.
#include <algorithm>

#include "soundparts/dsound/engine/mixer.h"

namespace soundparts {

namespace dsound {

void Mixer::SignalHeardLocked(std::uint64_t from, std::uint64_t to, Voice* only) noexcept {
  const QueueState& q = *queue_;
  for (std::uint64_t k = q.QuantumAt(from); k < q.nextQuantum && q.QuantumStart(k) < to; ++k) {
    const std::uint64_t start = q.QuantumStart(k);
    const auto quantum = static_cast<std::uint32_t>(q.QuantumEnd(k) - start);
    // The voices of this quantum in their mixing order (the latest linked first), as the
    // fixed-period render signals them.
    std::uint64_t below = ~std::uint64_t{0};
    for (;;) {
      Voice* v = nullptr;
      for (Voice* c : voices_) {
        if (only != nullptr && c != only) continue;
        const VoiceMark& m = c->trail->At(k);
        if (m.quantum == k && c->linkSeq < below && (v == nullptr || c->linkSeq > v->linkSeq)) v = c;
      }
      if (v == nullptr) break;
      below = v->linkSeq;
      const VoiceMark& m = v->trail->At(k);
      const std::uint64_t s = std::max({from, start, v->trail->signalledTo}) - start;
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
    const std::uint64_t ahead = std::uint64_t{queue_->marginFrames} + queue_->estimate.readBlock;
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
  if (!queue_ || queue_->playedAt == std::chrono::steady_clock::time_point{} || voice.frames == 0) {
    return;
  }
  const QueueState& q = *queue_;
  const auto since = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - q.playedAt);
  std::uint64_t frame =
      q.playedFrame + static_cast<std::uint64_t>(std::max<std::int64_t>(0, since.count())) *
                          format_.rate / 1000000;
  frame = std::min(frame, q.nextFrame);
  if (frame <= q.heardDone) return;
  const std::uint64_t k = q.QuantumAt(frame);
  if (k >= q.nextQuantum) return;
  const std::uint64_t start = q.QuantumStart(k);
  const auto quantum = static_cast<std::uint32_t>(q.QuantumEnd(k) - start);
  const VoiceMark& m = voice.trail->At(k);
  // Only a voice that plays on through that frame moves: an end, a stop or a start ahead is
  // told by the output's next look, with its events.
  if (m.quantum != k || m.ended) return;
  if (voice.lost || (!voice.playing && voice.trail->signalledTo > q.heardDone)) return;
  const std::uint64_t steps = m.StepsInto(frame - start, quantum, format_.rate);
  StoreHeardCursors(voice, (m.readFrame + steps) % voice.frames, true);
}

void Mixer::PublishHeardLocked(Voice& voice) noexcept {
  const QueueState& q = *queue_;
  const std::uint64_t k = q.QuantumAt(q.heardDone);
  const std::uint64_t d = q.heardDone - std::min(q.heardDone, q.QuantumStart(k));
  const auto quantum = static_cast<std::uint32_t>(q.QuantumEnd(k) - q.QuantumStart(k));
  const VoiceMark& m = voice.trail->At(k);
  const bool stoppedAhead = !voice.playing && voice.trail->signalledTo > q.heardDone;
  const bool heard = m.quantum == k && !stoppedAhead && voice.frames > 0 &&
                     !(m.ended && d >= m.FramesFor(m.advance, quantum, format_.rate));
  std::uint64_t play = voice.readFrame;
  if (heard) {
    play = (m.readFrame + m.StepsInto(d, quantum, format_.rate)) % voice.frames;
  } else if (voice.playing) {
    // It starts ahead in the queue: at its first quantum's position.
    for (std::uint64_t a = k + 1; a < q.nextQuantum; ++a) {
      const VoiceMark& ahead = voice.trail->At(a);
      if (ahead.quantum == a) {
        play = ahead.readFrame;
        break;
      }
    }
  }
  // A lost voice plays no further than what was heard when the output went away: its cursor
  // stays there, and it no longer says it plays (the worker takes its stop for the end).
  const bool playing = (heard && !voice.lost) || voice.playing;
  StoreHeardCursors(voice, play, playing);
  DWORD status = 0;
  if (playing) status |= DSBSTATUS_PLAYING;
  if (playing && voice.looping) status |= DSBSTATUS_LOOPING;
  if (voice.lost) status |= DSBSTATUS_BUFFERLOST;
  voice.status.store(status, std::memory_order_release);
}

std::uint64_t Mixer::NextHeardSignalLocked() const noexcept {
  const QueueState& q = *queue_;
  std::uint64_t next = ~std::uint64_t{0};
  for (const Voice* v : voices_) {
    if (v->frames == 0 || (v->points.empty() && v->stopEvents.empty())) continue;
    for (std::uint64_t k = q.QuantumAt(q.heardDone); k < q.nextQuantum && q.QuantumStart(k) < next;
         ++k) {
      const VoiceMark& m = v->trail->At(k);
      if (m.quantum != k) continue;
      const std::uint64_t start = q.QuantumStart(k);
      const auto quantum = static_cast<std::uint32_t>(q.QuantumEnd(k) - start);
      const std::uint64_t s = std::max({q.heardDone, start, v->trail->signalledTo}) - start;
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
    QueueState& q = *queue_;
    const std::uint64_t to = std::min(frame, q.nextFrame);
    q.playedFrame = frame;
    q.playedAt = running ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    if (to > q.heardDone) {
      // Cursors first: whoever handles an event must find the cursor past its offset.
      const std::uint64_t from = q.heardDone;
      q.heardDone = to;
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
