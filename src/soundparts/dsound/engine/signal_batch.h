// Events that the mixer signals while its lock is held, kept in order in fixed room so that
// they can be set once the lock is released, without allocating.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "soundparts/win/windows.h"

namespace soundparts {

namespace dsound {

// One event to set, with what it tells: a notification position of a buffer of `bufferBytes`
// bytes at byte `offset`, or the buffer's stop (kStopOffset).
struct PendingSignal {
  static constexpr std::uint32_t kStopOffset = 0xFFFFFFFF;
  HANDLE event;
  std::uint32_t bufferBytes;
  std::uint32_t offset;
};

class SignalBatch {
 public:
  // Room for every event of a quantum in all but extreme cases (hundreds of positions passed
  // at once); the mixer signals the rest at once, in order.
  static constexpr std::size_t kCapacity = 256;

  // False when there is no room left.
  bool Add(const PendingSignal& signal) noexcept {
    if (count_ == kCapacity) return false;
    events_[count_++] = signal;
    return true;
  }
  // Moves every event into `to`, which must be empty, and leaves this batch empty.
  void MoveTo(SignalBatch& to) noexcept {
    for (std::size_t i = 0; i < count_; ++i) to.events_[i] = events_[i];
    to.count_ = count_;
    count_ = 0;
  }
  void Clear() noexcept { count_ = 0; }
  bool Empty() const noexcept { return count_ == 0; }
  const PendingSignal* begin() const noexcept { return events_.data(); }
  const PendingSignal* end() const noexcept { return events_.data() + count_; }

 private:
  std::array<PendingSignal, kCapacity> events_;
  std::size_t count_ = 0;
};

}  // namespace dsound

}  // namespace soundparts
