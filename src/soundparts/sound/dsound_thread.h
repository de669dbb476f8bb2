// TDSoundThread: the notification worker. It blocks in one wait on its wake event, on the
// events of every buffer that plays and has an OnNotify handler, and on its message queue, and
// has the main thread run each step: a rebuild of the wait list, or a dispatch to OnNotify.
//
// Programs never create one: the device does, and the worker frees itself when it has seen
// the end. Its steps need the main thread to serve synchronized calls (vcl/thread.h); until it
// does, the worker waits in Synchronize and notifications are held back.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "soundparts/vcl/thread.h"
#include "soundparts/win/windows.h"

namespace soundparts {

class TDSoundBuffer;
class TDSoundThread;

// What the device and the worker share, so that neither touches the other after it is gone:
// the worker may end by itself (WM_QUIT) while the device lives on, and the device may be
// destroyed while the worker still has to leave its wait.
struct TDSoundThreadLink {
  HANDLE WakeEvent = 0;  // closed by the worker when it ends; signalling it then fails harmlessly
  std::atomic<bool> Terminated{false};
  std::atomic<TDSoundThread*> Thread{nullptr};  // null once the worker has ended

  // Marks the worker terminated, then signals its wake event, so the woken worker sees the flag.
  void TerminateAndWake();
};

class TDSoundThread final : public TThread {
 public:
  // Main thread (the device's constructor). Creates the wake event and the first wait list, then
  // starts the worker. Raises Exception when the wake event or the thread cannot be created.
  explicit TDSoundThread(std::shared_ptr<TDSoundThreadLink> link);
  ~TDSoundThread() override;

  // Any thread: marks the worker terminated, then wakes it; it ends without running a step.
  void TerminateAndWake();
  // Main thread only (in a synchronized step, or before the loop starts).
  void RebuildWaitList();
  // Hands every signalled position of the buffer whose event fired to its OnNotify, one call
  // each, in the order the play cursor passed them; an exception from a handler is reported
  // and the next one still runs.
  void DispatchNotification();

  // The index the last wait returned, -1 after a failed wait; written by the worker before it
  // hands a step over, read by that step.
  std::int32_t WaitResult = 0;
  HANDLE WakeEvent() const { return link_->WakeEvent; }
  // The handles of the next wait, in wait order, and for each its owner: the thread itself at
  // index 0, else the buffer whose entry holds the event. Written only in the main thread while
  // the worker is not waiting on them.
  std::vector<HANDLE> WaitHandles;
  std::vector<TObject*> WaitOwners;

  // How many times the wait list has been rebuilt (main thread), for diagnostics and tests.
  std::uint32_t Rebuilds() const { return rebuilds_; }
  // How many steps the worker has handed to the main thread, counted when the wait that led to
  // a step has returned and before the step is queued (any thread).
  std::uint32_t StepsHandedOver() const { return stepsHandedOver_.load(std::memory_order_acquire); }

 protected:
  void Execute() override;

 private:
  bool Stopping() const;
  void DrainMessageQueue();
  // Runs one step in the main thread; an exception from a handler is reported, not passed on.
  void RunStep(void (TDSoundThread::*step)());
  // What TakeSignalledRun took, and the play cursor that every taken pass lies behind.
  struct TakenRun;
  // The events of the fired buffer's run in the wait list that are signalled, the fired one
  // included, taken without blocking, in list order. Every signal set before one that is
  // taken is taken too. Main thread, in a step.
  TakenRun TakeSignalledRun(const TDSoundBuffer& buffer);
  // The passes that the taken events stand for, in the order the play cursor made them; an
  // event passed again meanwhile appears twice. Main thread, in a step.
  static std::vector<HANDLE> OrderAsPassed(const TDSoundBuffer& buffer, const TakenRun& taken);

  std::shared_ptr<TDSoundThreadLink> link_;
 public:
  // Tests only: called in the main thread just before a dispatch looks, without blocking,
  // whether an entry's event is signalled (not for the event the wait returned), so that a
  // test can render between two looks. Empty to remove; set it while no step runs.
  static void SetTakeProbeHook(std::function<void(HANDLE event)> hook);

 private:
  std::uint32_t rebuilds_ = 0;
  std::atomic<std::uint32_t> stepsHandedOver_{0};
};

}  // namespace soundparts
