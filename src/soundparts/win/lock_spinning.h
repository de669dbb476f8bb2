// Taking a lock whose holders keep it only for a few plain stores: trying for a moment first
// almost always spares the taker a sleep on the lock, and the wake-up that ends that sleep.
// Internal to the layers; not installed.
#pragma once

#include <mutex>

namespace soundparts {

inline std::unique_lock<std::mutex> LockSpinning(std::mutex& mutex) {
  // A few microseconds at most: far longer than any holder keeps such a lock.
  constexpr int kTries = 200;
  std::unique_lock lock(mutex, std::defer_lock);
  for (int i = 0; i < kTries; ++i) {
    if (lock.try_lock()) return lock;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  lock.lock();
  return lock;
}

}  // namespace soundparts
