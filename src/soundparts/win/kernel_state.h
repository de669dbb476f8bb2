// State shared by the event, wait and message-queue parts of the Windows-style layer. Not part
// of the API: include soundparts/win/windows.h instead.
//
// One process-wide lock guards the handle table, every event and every message queue. Waits
// are rare and short to check, so a single lock keeps the cross-object wait (events plus the
// caller's queue) simple and free of lock-order problems. The audio thread signals events
// through it, so it is only ever held for pointer work: memory is allocated before it is taken
// and freed after it is released (table entries and messages move in and out as ready-made
// nodes), and waiting threads are woken once it is released. The state lives in leaked statics
// so that a thread still ending while the process exits never touches destroyed objects.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

#include "soundparts/win/windows.h"

namespace soundparts {

namespace win_detail {

std::mutex& KernelLock();
// Takes KernelLock(), trying for a moment before sleeping on it: the holders only do pointer
// work, so a thread that must not be put to sleep (the audio thread setting an event) almost
// never is.
std::unique_lock<std::mutex> LockKernelSpinning();

// The condition variable of one waiting thread. A wait registers it with every object it
// watches; whoever makes one of them ready wakes it.
struct Waiter {
  std::condition_variable ready;
};

// The calling thread's waiter. Shared, so that a thread about to wake it after the lock is
// released keeps it alive even if the waiting thread has ended meanwhile.
const std::shared_ptr<Waiter>& CurrentThreadWaiter();

// One registration of a waiter with one object. The wait owns it, so registering allocates
// nothing; the object links it into its list.
struct WaitLink {
  const std::shared_ptr<Waiter>* waiter = nullptr;
  WaitLink* prev = nullptr;
  WaitLink* next = nullptr;
};

// The waiters registered with one object, linked through their WaitLinks. Caller holds
// KernelLock() for every member.
class WaitLinks {
 public:
  void Add(WaitLink& link) noexcept;
  void Remove(WaitLink& link) noexcept;
  const WaitLink* First() const noexcept { return first_; }

 private:
  WaitLink* first_ = nullptr;
};

// Waiters to wake once KernelLock() is released: declare it before the lock's guard, so that
// its destructor runs after the guard's and wakes them outside the lock.
class Wakeups {
 public:
  Wakeups() = default;
  ~Wakeups();
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;

  // Caller holds KernelLock(). Beyond the fixed room (many threads waiting on one object) the
  // rest are woken at once, under the lock.
  void Add(const std::shared_ptr<Waiter>& waiter) noexcept;
  void AddAll(const WaitLinks& links) noexcept;

 private:
  static constexpr std::size_t kRoom = 16;
  std::array<std::shared_ptr<Waiter>, kRoom> waiters_;
  std::size_t count_ = 0;
};

struct Event {
  bool manualReset = false;
  bool signalled = false;
  WaitLinks waiters;
};

// The object a handle names, kept alive by the returned pointer even if the handle is closed
// meanwhile; null when the handle is not open. Caller holds KernelLock(), and drops the last
// reference only after releasing it.
std::shared_ptr<Event> FindEvent(HANDLE handle);

struct MessageQueue {
  std::list<MSG> messages;
  // The owning thread's waiter while it waits for input; only that thread waits on its queue.
  const std::shared_ptr<Waiter>* waiter = nullptr;
};

// Runs the test hook of win_testing::SetBlockingWaitHook, if any. Caller holds KernelLock().
void RunBlockingWaitHook();

// Creates the calling thread's queue on first use, allocating outside the lock. Caller does not
// hold KernelLock().
void PrepareCurrentThreadQueue();
// The calling thread's queue. Caller holds KernelLock() and has called
// PrepareCurrentThreadQueue() in this thread.
MessageQueue& CurrentThreadQueue();

}  // namespace win_detail

}  // namespace soundparts
