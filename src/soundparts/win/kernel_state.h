// State shared by the event, wait and message-queue parts of the Windows-style layer. Not part
// of the API: include platform/win/windows.h instead.
//
// One process-wide lock guards the handle table, every event and every message queue. Waits
// are rare and short to check, so a single lock keeps the cross-object wait (events plus the
// caller's queue) simple and free of lock-order problems. The state lives in leaked statics so
// that a thread still ending while the process exits never touches destroyed objects.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "soundparts/win/windows.h"

namespace soundparts {

namespace win_detail {

std::mutex& KernelLock();

// The condition variable of one waiting thread. A wait registers it with every object it
// watches; whoever makes one of them ready notifies it.
struct Waiter {
  std::condition_variable ready;
};

// Removes every registration of `waiter` from `waiters`.
void Unregister(std::vector<Waiter*>& waiters, const Waiter* waiter);
// Wakes every registered waiter. Caller holds KernelLock().
void NotifyAll(const std::vector<Waiter*>& waiters);

struct Event {
  bool manualReset = false;
  bool signalled = false;
  std::vector<Waiter*> waiters;
};

// The object a handle names, kept alive by the returned pointer even if the handle is closed
// meanwhile; null when the handle is not open. Caller holds KernelLock().
std::shared_ptr<Event> FindEvent(HANDLE handle);

struct MessageQueue {
  std::deque<MSG> messages;
  // The owning thread while it waits for input; only that thread waits on its queue.
  Waiter* waiter = nullptr;
};

// Runs the test hook of win_testing::SetBlockingWaitHook, if any. Caller holds KernelLock().
void RunBlockingWaitHook();

// The calling thread's queue, created on first use. Caller holds KernelLock().
MessageQueue& CurrentThreadQueue();

}  // namespace win_detail

}  // namespace soundparts
