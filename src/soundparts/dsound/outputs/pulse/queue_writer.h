// The long queue's writes: renders the mixer's quanta and writes each stretch where it
// belongs in the stream (absolute stream indexes, so that a rewrite's seam is exact), and tells
// the plan what was written. The output's thread, with the main loop's lock held.
//
// `Stream` is where the bytes go: `bool Write(const std::uint8_t* data, std::size_t bytes,
// std::int64_t offset)` writes at stream byte `offset` (false where it failed), and
// `Clock::time_point Now()` says when. The output's is libpulse's stream; a test's, a model.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "soundparts/dsound/engine/mixer.h"
#include "soundparts/dsound/outputs/pulse/long_queue_plan.h"

namespace soundparts {

namespace dsound::pulse {

template <typename Stream>
class QueueWriter {
 public:
  QueueWriter(Stream& stream, LongQueuePlan& plan) : stream_(stream), plan_(plan) {}

  // At the open, before the first write: room for the longest queue and a change's margin.
  void Prepare(std::uint32_t frameBytes) {
    frameBytes_ = frameBytes;
    const auto quanta = static_cast<std::size_t>(LongQueuePlan::kLongestQueue.count() / 10 + 2);
    block_.assign(std::size_t{plan_.QuantumFrames()} * frameBytes * quanta, 0);
  }

  // The silence that leads the stream (the plan's Origin), at its start.
  void WriteLead(std::uint8_t silence) {
    std::fill(block_.begin(), block_.end(), silence);
    stream_.Write(block_.data(), plan_.Origin() * frameBytes_, 0);
  }

  // Renders from the mixer's next quantum (a change's point, after one: `change`) up to `end`.
  // After a change its first quantum goes out at once, then `changeWritten()` is called (the
  // output measures the change's lag from there), and the rest follows in one block: every
  // write wakes the server.
  template <typename ChangeWritten>
  void Fill(Mixer& mixer, bool change, std::uint64_t end, ChangeWritten changeWritten) {
    while (change || plan_.WrittenEnd() < end) {
      const std::uint64_t left = end > plan_.WrittenEnd() ? end - plan_.WrittenEnd() : 0;
      const bool changed = change;
      change = false;
      if (!FillOnce(mixer, changed, left)) return;
      if (changed) changeWritten();
    }
  }

 private:
  // One write's worth (one quantum after a change, else up to `left` frames): false where a
  // write failed.
  bool FillOnce(Mixer& mixer, bool change, std::uint64_t left) {
    const std::uint64_t quantum = plan_.QuantumFrames();
    const std::size_t quantumBytes = quantum * frameBytes_;
    const auto most = static_cast<std::uint32_t>(block_.size() / quantumBytes);
    const auto want = static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(change ? 1 : (left + quantum - 1) / quantum, 1, most));
    // Rendered quantum by quantum: the mixer counts a render towards the idle close as silence
    // when nothing plays at its end, and one render of a whole queue would count a short sound
    // in it as silence (the output then closed before the sound's end was heard).
    std::uint64_t at = 0;
    std::uint32_t done = 0;
    while (done < want) {
      std::uint8_t* const out = block_.data() + done * quantumBytes;
      const std::uint64_t got = mixer.RenderAhead(out, 1);
      if (done > 0 && got != at + done * quantum) {
        // A change moved the point: what was rendered before it goes out first.
        return Write(block_.data(), at, done) && Write(out, got, 1);
      }
      if (done == 0) at = got;
      ++done;
    }
    return Write(block_.data(), at, done);
  }

  bool Write(const std::uint8_t* data, std::uint64_t at, std::uint32_t quanta) {
    const std::uint64_t frames = std::uint64_t{quanta} * plan_.QuantumFrames();
    const auto offset = static_cast<std::int64_t>((at + plan_.Origin()) * frameBytes_);
    if (!stream_.Write(data, frames * frameBytes_, offset)) return false;
    plan_.Wrote(at, frames, stream_.Now());
    return true;
  }

  Stream& stream_;
  LongQueuePlan& plan_;
  std::uint32_t frameBytes_ = 4;
  std::vector<std::uint8_t> block_;
};

}  // namespace dsound::pulse

}  // namespace soundparts
