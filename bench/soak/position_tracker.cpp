/*
 * Turns cursor readings into a running byte count and judges each delivery against it. Passages
 * are numbered through the whole play, lap by lap and in offset order within a lap, and one
 * counter per passage records its deliveries. A delivery first takes in its own cursor reading,
 * then finds its passage; settling later walks the same counters for those still at zero. A
 * restart clears the play's numbering, while the statistics and the gap count carry on.
 */
#include "bench/soak/position_tracker.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace soundparts::soak {

double LagPercentile(const DeliveryStats& stats, double p) {
  if (stats.lagsMs.empty()) return 0;
  std::vector<float> lags = stats.lagsMs;
  // Truncated, not rounded: 10 lags at p = 0.99 give 8.91 and so index 8.
  const auto at = static_cast<std::size_t>(p * static_cast<double>(lags.size() - 1));
  std::nth_element(lags.begin(), lags.begin() + static_cast<std::ptrdiff_t>(at), lags.end());
  return lags[at];
}

PositionTracker::PositionTracker(std::vector<std::uint32_t> offsets, std::uint32_t bufferBytes,
                                 double bytesPerSecond, double lateMs)
    : offsets_(std::move(offsets)),
      bytes_(bufferBytes),
      bytesPerSecond_(bytesPerSecond),
      lateMs_(lateMs) {}

// With offsets {0, 100} in a buffer of 400 bytes, passage 5 is lap 2, index 1: 2 * 400 + 100 =
// 900.
std::uint64_t PositionTracker::OffsetOf(std::uint64_t passage) const {
  return passage / offsets_.size() * bytes_ + offsets_[passage % offsets_.size()];
}

void PositionTracker::Restart(Clock::time_point now) {
  // Must come before the counters are cleared: with distance 0 it counts every undelivered passage
  // strictly behind the last cursor reading as lost.
  Settle(0);
  played_ = 0;
  lastCursor_ = 0;
  lastSeen_ = now;
  seen_.clear();
  settledUpTo_ = 0;
  highest_ = 0;
}

void PositionTracker::Observe(std::uint32_t cursor, Clock::time_point now) {
  // Adding bytes_ keeps the difference from going below zero at a wrap: in 400 bytes, from 350 to
  // 50 gives 100.
  std::uint64_t forward = (cursor + bytes_ - lastCursor_) % bytes_;
  const double elapsed = std::chrono::duration<double>(now - lastSeen_).count();
  const double expected = elapsed * bytesPerSecond_;
  if (expected > static_cast<double>(bytes_) / 2) {
    // Too long since the last reading to tell the wraps by the cursor alone: take the number
    // of whole passes that brings the count nearest to what the clock says has played.
    ++gaps_;
    // For 400 bytes, with 950 expected and 100 seen by the cursor, 850 / 400 rounds to 2 passes,
    // so forward becomes 900.
    const double passes =
        std::round((expected - static_cast<double>(forward)) / static_cast<double>(bytes_));
    if (passes > 0) forward += static_cast<std::uint64_t>(passes) * bytes_;
  }
  played_ += forward;
  lastCursor_ = cursor;
  lastSeen_ = now;
}

void PositionTracker::Delivered(std::int32_t index, std::uint32_t cursor, Clock::time_point now) {
  Observe(cursor, now);
  ++stats_.deliveries;
  if (index < 0 || static_cast<std::size_t>(index) >= offsets_.size()) {
    ++stats_.unpassed;
    return;
  }
  const std::uint64_t offset = offsets_[static_cast<std::size_t>(index)];
  if (played_ <= offset) {
    ++stats_.unpassed;
    return;
  }
  // The latest passage of this offset strictly before the cursor.
  const std::uint64_t lap = (played_ - offset - 1) / bytes_;
  // Offsets {0, 100}, 400 bytes, index 1: at 900 played the lap is 799 / 400 = 1 and the passage
  // 3; at 901 it is lap 2, passage 5.
  const std::uint64_t passage = lap * offsets_.size() + static_cast<std::uint64_t>(index);
  stats_.AddLag(static_cast<double>(played_ - OffsetOf(passage)) * 1000.0 / bytesPerSecond_,
                lateMs_);
  if (seen_.size() <= passage) seen_.resize(passage + 1, 0);
  std::uint8_t& count = seen_[passage];
  if (count != 0) {
    ++stats_.duplicated;
  } else if (passage < settledUpTo_) {
    // Counted as lost when the cursor was far past it; it came after all, behind later ones.
    ++stats_.outOfOrder;
    --stats_.lost;
    ReportOutOfOrder(index, cursor, passage, now);
  } else if (passage + 1 < highest_) {
    ++stats_.outOfOrder;
    ReportOutOfOrder(index, cursor, passage, now);
  }
  // Stops at 255, since a wrap to 0 would make the passage look undelivered.
  if (count < 255) ++count;
  highest_ = std::max(highest_, passage + 1);
  last_ = {index, cursor, played_, passage, now};
}

void PositionTracker::ReportOutOfOrder(std::int32_t index, std::uint32_t cursor,
                                       std::uint64_t passage, Clock::time_point now) const {
  const auto ms = [this](std::uint64_t bytes) {
    return static_cast<double>(bytes) * 1000.0 / bytesPerSecond_;
  };
  const double sinceLastMs = std::chrono::duration<double, std::milli>(now - last_.at).count();
  std::fprintf(stderr,
               "out of order: %s position %d (offset %u) passage %llu, cursor %u, played %llu "
               "(%.2f ms past the offset); highest passage delivered %llu; previous delivery: "
               "position %d passage %llu, cursor %u, played %llu, %.3f ms before\n",
               label_.c_str(), index, offsets_[static_cast<std::size_t>(index)],
               static_cast<unsigned long long>(passage), cursor,
               static_cast<unsigned long long>(played_), ms(played_ - OffsetOf(passage)),
               static_cast<unsigned long long>(highest_ - 1), last_.index,
               static_cast<unsigned long long>(last_.passage), last_.cursor,
               static_cast<unsigned long long>(last_.played), sinceLastMs);
}

void PositionTracker::Settle(std::uint64_t settleBytes) {
  if (played_ <= settleBytes) return;
  const std::uint64_t limit = played_ - settleBytes;
  // settledUpTo_ keeps its place between calls, so within a play a passage is counted as lost at
  // most once.
  for (; OffsetOf(settledUpTo_) < limit; ++settledUpTo_) {
    if (settledUpTo_ >= seen_.size() || seen_[settledUpTo_] == 0) ++stats_.lost;
  }
}

}  // namespace soundparts::soak
