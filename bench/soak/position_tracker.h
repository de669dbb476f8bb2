// Checks one buffer's position notifications against its play cursor.
//
// The cursor readings are unwrapped into a count of bytes played since the play began (a
// reading lower than the one before is a pass over the loop point). A delivery of position i
// then stands for the latest passage of its offset before the cursor: the mixer signals a
// position when the cursor moves past it, and an auto-reset event that is signalled again
// before it is delivered yields one delivery for two passages, so that mapping is exact
// whenever nothing was merged. On that numbering of passages:
//  - a passage delivered twice is a duplicate,
//  - a passage delivered after a later one is out of order,
//  - a passage never delivered, once the cursor is `settle` bytes past it, is lost,
//  - a delivery for an offset not reached yet in this play is "unpassed",
//  - the lag is how far the cursor stands past the offset when the handler runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bench/soak/delivery_stats.h"

namespace soundparts::soak {

using Clock = std::chrono::steady_clock;

class PositionTracker {
 public:
  // `offsets` in ascending order, one per position index; the buffer holds `bufferBytes` and
  // plays `bytesPerSecond`.
  PositionTracker(std::vector<std::uint32_t> offsets, std::uint32_t bufferBytes,
                  double bytesPerSecond, double lateMs);

  // Names the buffer in the detail that each out-of-order delivery prints to standard error.
  void SetLabel(std::string label) { label_ = std::move(label); }

  // A new play from cursor 0: passages of the play before that were not delivered and are
  // older than the settle distance are lost.
  void Restart(Clock::time_point now);
  // A reading of the play cursor, taken often enough (well within one pass) to see each wrap;
  // a longer gap is bridged with the wall clock.
  void Observe(std::uint32_t cursor, Clock::time_point now);
  // OnNotify for position `index`; `cursor` read as the handler began.
  void Delivered(std::int32_t index, std::uint32_t cursor, Clock::time_point now);
  // Counts the passages not delivered that lie more than `settleBytes` behind the cursor.
  void Settle(std::uint64_t settleBytes);

  const DeliveryStats& Stats() const { return stats_; }
  std::uint64_t Gaps() const { return gaps_; }

 private:
  std::uint64_t OffsetOf(std::uint64_t passage) const;

  const std::vector<std::uint32_t> offsets_;
  const std::uint64_t bytes_;
  const double bytesPerSecond_;
  const double lateMs_;
  std::string label_ = "buffer";

  // The last delivery, for the detail of an out-of-order one.
  struct Last {
    std::int32_t index = -1;
    std::uint32_t cursor = 0;
    std::uint64_t played = 0;
    std::uint64_t passage = 0;
    Clock::time_point at{};
  } last_;
  void ReportOutOfOrder(std::int32_t index, std::uint32_t cursor, std::uint64_t passage,
                        Clock::time_point now) const;

  std::uint64_t played_ = 0;  // bytes since the play began
  std::uint32_t lastCursor_ = 0;
  Clock::time_point lastSeen_{};
  std::vector<std::uint8_t> seen_;  // deliveries per passage of this play (at most 255)
  std::uint64_t settledUpTo_ = 0;   // passages below this have been checked for loss
  std::uint64_t highest_ = 0;       // one past the highest passage delivered
  std::uint64_t gaps_ = 0;          // readings more than half a pass apart
  DeliveryStats stats_;
};

}  // namespace soundparts::soak
