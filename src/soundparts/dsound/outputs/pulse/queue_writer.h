// The long queue's writes: renders the mixer's quanta and writes each stretch where it
// belongs in the stream (absolute stream indexes, so that a rewrite's seam is exact), and tells
// the plan what was written. The output's thread, with the main loop's lock held.
#pragma once

#include <pulse/stream.h>

#include <cstdint>
#include <vector>

#include "soundparts/dsound/engine/mixer.h"
#include "soundparts/dsound/outputs/pulse/long_queue_plan.h"

namespace soundparts {

namespace dsound::pulse {

class QueueWriter {
 public:
  // At the open, before the first write: room for a whole queue and a change's margin.
  void Prepare(const LongQueuePlan& plan, std::uint32_t frameBytes);
  // The silence that leads the stream (the plan's Origin), at its start.
  void WriteLead(pa_stream* stream, const LongQueuePlan& plan, std::uint8_t silence);
  // Renders from the mixer's next quantum (a change's point, after one: `change`) up to `end`.
  // After a change its first quantum goes out at once, then `changeWritten()` is called (the
  // output measures the change's lag from there), and the rest follows in one block: every
  // write wakes the server.
  template <typename ChangeWritten>
  void Fill(pa_stream* stream, Mixer& mixer, LongQueuePlan& plan, bool change, std::uint64_t end,
            ChangeWritten changeWritten) {
    while (change || plan.WrittenEnd() < end) {
      const std::uint64_t left = end > plan.WrittenEnd() ? end - plan.WrittenEnd() : 0;
      const bool changed = change;
      change = false;
      if (!FillOnce(stream, mixer, plan, changed, left)) return;
      if (changed) changeWritten();
    }
  }

 private:
  // One write's worth (one quantum after a change, else up to `left` frames): false where a
  // write failed.
  bool FillOnce(pa_stream* stream, Mixer& mixer, LongQueuePlan& plan, bool change, std::uint64_t left);
  bool Write(pa_stream* stream, LongQueuePlan& plan, const std::uint8_t* data, std::uint64_t at,
             std::uint32_t quanta);

  std::uint32_t frameBytes_ = 4;
  std::vector<std::uint8_t> block_;
};

}  // namespace dsound::pulse

}  // namespace soundparts
