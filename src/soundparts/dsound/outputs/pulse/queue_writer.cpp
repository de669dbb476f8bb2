#include "soundparts/dsound/outputs/pulse/queue_writer.h"

#include <algorithm>

namespace soundparts {

namespace dsound::pulse {

void QueueWriter::Prepare(const LongQueuePlan& plan, std::uint32_t frameBytes) {
  frameBytes_ = frameBytes;
  const auto quanta = static_cast<std::size_t>(LongQueuePlan::kLongestQueue.count() / 10 + 2);
  block_.assign(std::size_t{plan.QuantumFrames()} * frameBytes * quanta, 0);
}

void QueueWriter::WriteLead(pa_stream* stream, const LongQueuePlan& plan, std::uint8_t silence) {
  std::fill(block_.begin(), block_.end(), silence);
  pa_stream_write(stream, block_.data(), plan.Origin() * frameBytes_, nullptr, 0, PA_SEEK_ABSOLUTE);
}

bool QueueWriter::FillOnce(pa_stream* stream, Mixer& mixer, LongQueuePlan& plan, bool change,
                           std::uint64_t left) {
  const std::uint64_t quantum = plan.QuantumFrames();
  const std::size_t quantumBytes = quantum * frameBytes_;
  const auto most = static_cast<std::uint32_t>(block_.size() / quantumBytes);
  const auto want = static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(change ? 1 : (left + quantum - 1) / quantum, 1, most));
  // Rendered quantum by quantum: the mixer counts a render towards the idle close as silence
  // when nothing plays at its end, and one render of a whole queue would count a short sound in
  // it as silence (the output then closed before the sound's end was heard).
  std::uint64_t at = 0;
  std::uint32_t done = 0;
  while (done < want) {
    std::uint8_t* const out = block_.data() + done * quantumBytes;
    const std::uint64_t got = mixer.RenderAhead(out, 1);
    if (done > 0 && got != at + done * quantum) {
      // A change moved the point: what was rendered before it goes out first.
      return Write(stream, plan, block_.data(), at, done) && Write(stream, plan, out, got, 1);
    }
    if (done == 0) at = got;
    ++done;
  }
  return Write(stream, plan, block_.data(), at, done);
}

bool QueueWriter::Write(pa_stream* stream, LongQueuePlan& plan, const std::uint8_t* data,
                        std::uint64_t at, std::uint32_t quanta) {
  const std::uint64_t frames = std::uint64_t{quanta} * plan.QuantumFrames();
  const auto offset = static_cast<std::int64_t>((at + plan.Origin()) * frameBytes_);
  if (pa_stream_write(stream, data, frames * frameBytes_, nullptr, offset, PA_SEEK_ABSOLUTE) < 0) {
    return false;
  }
  plan.Wrote(at, frames, Clock::now());
  return true;
}

}  // namespace dsound::pulse

}  // namespace soundparts
