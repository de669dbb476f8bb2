// A caller's write into a buffer's memory while the output keeps a long queue. Only the
// quanta that a change can still replace and that read the bytes written must be rendered
// again: a stream that refills the half it has just played writes behind everything rendered
// ahead, and such a write costs no rewrite of the queue.
#include <algorithm>
#include <cstdint>

#include "soundparts/dsound/engine/mixer.h"

namespace soundparts {

namespace dsound {
namespace {

// Frames [first, end) of a buffer's memory, end <= the buffer's frames.
struct FrameSpan {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
};

// The frames that `bytes` written at byte `offset` touch, a frame written in part included.
FrameSpan WrittenFrames(std::uint32_t offset, std::uint32_t bytes, std::uint32_t blockAlign) {
  if (bytes == 0) return {};
  return {offset / blockAlign, (std::uint64_t{offset} + bytes + blockAlign - 1) / blockAlign};
}

// Whether the frames that a quantum fetched, `count` from `from` on in a buffer of `frames`
// (wrapping to its start), meet the span.
bool Meets(std::uint64_t from, std::uint64_t count, std::uint64_t frames, FrameSpan span) {
  if (count == 0 || span.first >= span.end) return false;
  if (count >= frames) return true;
  const auto meets = [&](std::uint64_t a, std::uint64_t b) { return a < span.end && span.first < b; };
  if (from + count <= frames) return meets(from, from + count);
  return meets(from, frames) || meets(0, from + count - frames);
}

// The frames before its cursor that a voice's interpolation keeps (and a render that begins
// there reads again from its history, not from memory); two, and one more for the rounding
// below.
constexpr std::uint64_t kKeptFrames = 3;

}  // namespace

void Mixer::RewindForWrite(const Voice& voice, std::uint32_t offset1, std::uint32_t bytes1,
                           std::uint32_t offset2, std::uint32_t bytes2) noexcept {
  bool rewound = false;
  {
    std::lock_guard lock(mutex_);
    if (!queue_) return;
    const QueueState& q = *queue_;
    // The earliest frame that a change made now can reach: a margin after the frame heard,
    // counted on from the output's last estimate as a change counts it (later where it must
    // go after what the server has read), and never before the oldest quantum whose voices'
    // states are kept.
    const std::uint64_t point = HeardNowLocked() + q.marginFrames;
    const std::uint64_t first = q.QuantumAt(point);
    const FrameSpan spans[] = {WrittenFrames(offset1, bytes1, voice.format.BlockAlign()),
                               WrittenFrames(offset2, bytes2, voice.format.BlockAlign())};
    // Every voice on this memory: duplicates share it.
    for (const Voice* v : voices_) {
      if (v->data != voice.data || v->frames == 0) continue;
      for (std::uint64_t k = first; k < q.nextQuantum && !rewound; ++k) {
        const VoiceMark& mark = v->trail->At(k);
        if (mark.quantum != k) continue;
        // In the quantum that holds the point, what the voice fetched from the point on, and
        // the frames before it that its interpolation keeps.
        const std::uint64_t start = q.QuantumStart(k);
        const std::uint64_t skip =
            point > start ? mark.StepsInto(point - start, q.QuantumEnd(k) - start, format_.rate) : 0;
        const std::uint64_t from = skip > kKeptFrames ? skip - kKeptFrames : 0;
        for (const FrameSpan& span : spans) {
          if (Meets((mark.readFrame + from) % v->frames, mark.advance - from, v->frames, span)) {
            rewound = true;
          }
        }
      }
      if (rewound) break;
    }
    if (rewound) RewindForChangeLocked();
  }
  // The lock is released: the output is told to write the quanta rendered again.
  if (rewound) {
    const ChangeTold told(*this);
  }
}

}  // namespace dsound

}  // namespace soundparts
