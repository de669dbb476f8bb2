// Waiting for events and for input in the calling thread's message queue.

#include <array>
#include <chrono>

#include "soundparts/win/kernel_state.h"

namespace soundparts {

using namespace win_detail;

namespace {

using Clock = std::chrono::steady_clock;

// The objects of one wait, held for as long as it runs so that a handle closed meanwhile
// leaves them intact; registers the waiter with each of them and takes it off again.
class WaitList {
 public:
  WaitList(DWORD count, Waiter& waiter) : count_(count), waiter_(waiter) {}
  ~WaitList() {
    if (!registered_) return;
    for (DWORD i = 0; i < count_; ++i) Unregister(objects_[i]->waiters, &waiter_);
    if (queue_ != nullptr) queue_->waiter = nullptr;
  }
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  // False when a handle is not open.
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

  void Register() {
    if (registered_) return;
    registered_ = true;
    for (DWORD i = 0; i < count_; ++i) objects_[i]->waiters.push_back(&waiter_);
    if (queue_ != nullptr) queue_->waiter = &waiter_;
  }

 private:
  DWORD count_;
  Waiter& waiter_;
  std::array<std::shared_ptr<Event>, MAXIMUM_WAIT_OBJECTS> objects_;
  MessageQueue* queue_ = nullptr;
  bool registered_ = false;
};

Waiter& CurrentThreadWaiter() {
  thread_local Waiter waiter;
  return waiter;
}

}  // namespace

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                DWORD milliseconds, DWORD wakeMask) {
  // One slot of the platform's limit is taken by the message queue.
  if (waitAll != FALSE || count > MAXIMUM_WAIT_OBJECTS - 1) return WAIT_FAILED;
  if (count > 0 && handles == nullptr) return WAIT_FAILED;
  const bool wantsInput = (wakeMask & QS_ALLINPUT) != 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);

  Waiter& waiter = CurrentThreadWaiter();
  std::unique_lock lock(KernelLock());
  WaitList list(count, waiter);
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
