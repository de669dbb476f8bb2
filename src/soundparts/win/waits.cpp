// Waiting for events and for input in the calling thread's message queue.

#include <array>
#include <chrono>

#include "soundparts/win/kernel_state.h"

namespace soundparts {

using namespace win_detail;

namespace {

using Clock = std::chrono::steady_clock;

// The objects of one wait, held for as long as it runs so that a handle closed meanwhile
// leaves them intact, and the wait's registrations with them. Declared before the lock's
// guard, so that the objects that only this wait still held are freed after the lock is
// released.
class WaitList {
 public:
  WaitList(DWORD count, const std::shared_ptr<Waiter>& waiter) : count_(count), waiter_(waiter) {}
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  // False when a handle is not open. Caller holds KernelLock().
  bool Resolve(const HANDLE* handles) {
    for (DWORD i = 0; i < count_; ++i) {
      objects_[i] = FindEvent(handles[i]);
      if (!objects_[i]) return false;
    }
    return true;
  }

  void WatchQueue(MessageQueue& queue) { queue_ = &queue; }

  // The lowest signalled index, its auto-reset signal consumed; count_ when none is signalled.
  DWORD TakeSignalled() {
    for (DWORD i = 0; i < count_; ++i) {
      Event& event = *objects_[i];
      if (event.signalled) {
        if (!event.manualReset) event.signalled = false;
        return i;
      }
    }
    return count_;
  }

  bool QueueHasInput() const { return queue_ != nullptr && !queue_->messages.empty(); }

  // Caller holds KernelLock().
  void Register() {
    if (registered_) return;
    registered_ = true;
    for (DWORD i = 0; i < count_; ++i) {
      links_[i].waiter = &waiter_;
      objects_[i]->waiters.Add(links_[i]);
    }
    if (queue_ != nullptr) queue_->waiter = &waiter_;
  }

  // Caller holds KernelLock().
  void Unregister() {
    if (!registered_) return;
    registered_ = false;
    for (DWORD i = 0; i < count_; ++i) objects_[i]->waiters.Remove(links_[i]);
    if (queue_ != nullptr) queue_->waiter = nullptr;
  }

 private:
  DWORD count_;
  const std::shared_ptr<Waiter>& waiter_;
  std::array<std::shared_ptr<Event>, MAXIMUM_WAIT_OBJECTS> objects_;
  std::array<WaitLink, MAXIMUM_WAIT_OBJECTS> links_;
  MessageQueue* queue_ = nullptr;
  bool registered_ = false;
};

// Takes a wait's registrations off again on every way out, while the lock is still held.
class Registration {
 public:
  explicit Registration(WaitList& list) : list_(list) {}
  ~Registration() { list_.Unregister(); }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  WaitList& list_;
};

}  // namespace

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                DWORD milliseconds, DWORD wakeMask) {
  // One slot of the platform's limit is taken by the message queue.
  if (waitAll != FALSE || count > MAXIMUM_WAIT_OBJECTS - 1) return WAIT_FAILED;
  if (count > 0 && handles == nullptr) return WAIT_FAILED;
  const bool wantsInput = (wakeMask & QS_ALLINPUT) != 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  if (wantsInput) PrepareCurrentThreadQueue();

  WaitList list(count, CurrentThreadWaiter());
  Waiter& waiter = *CurrentThreadWaiter();
  std::unique_lock lock(KernelLock());
  Registration registration(list);
  if (!list.Resolve(handles)) return WAIT_FAILED;
  if (wantsInput) list.WatchQueue(CurrentThreadQueue());

  for (;;) {
    // Signalled objects win over input, and the lowest index over the others.
    DWORD index = list.TakeSignalled();
    if (index < count) return WAIT_OBJECT_0 + index;
    if (list.QueueHasInput()) return WAIT_OBJECT_0 + count;
    if (milliseconds == 0) return WAIT_TIMEOUT;
    list.Register();
    RunBlockingWaitHook();
    if (milliseconds == INFINITE) {
      waiter.ready.wait(lock);
    } else if (waiter.ready.wait_until(lock, deadline) == std::cv_status::timeout) {
      index = list.TakeSignalled();
      if (index < count) return WAIT_OBJECT_0 + index;
      if (list.QueueHasInput()) return WAIT_OBJECT_0 + count;
      return WAIT_TIMEOUT;
    }
  }
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return MsgWaitForMultipleObjects(1, &handle, FALSE, milliseconds, 0);
}

}  // namespace soundparts
