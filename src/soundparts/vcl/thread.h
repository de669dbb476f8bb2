// Threads with a main-thread hand-over, after the component library's TThread.
//
// Synchronize queues a call for the main thread, wakes it through the wake hook and blocks
// until the call has run there; an exception from the call is raised again in the caller.
// The main thread runs queued calls in CheckSynchronize: from its event loop (the demo's wake
// hook posts a bare wake-up to the Qt loop, which then calls CheckSynchronize) and from every
// nested loop, such as a modal message box. Everything that crosses threads here uses
// standard-library primitives only.
//
// A program without a toolkit loop serves the calls itself, in one of two ways: a wake hook
// that wakes its own loop (an eventfd read by poll, say), which then calls CheckSynchronize;
// or ServeSynchronizedCallsUntil while it has nothing else to do. The sound components need
// this from DirectSoundInitialize until DirectSoundShutdown: without it their notifications
// arrive late, in a burst, and a stream buffer replays stale halves.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "soundparts/vcl/object.h"
#include "soundparts/win/windows.h"

namespace soundparts {

class TThread : public TObject {
 public:
  TThread();
  // A self-freeing thread destroys itself in its own system thread after Execute has returned;
  // destroying it from outside while it runs aborts the program. Any other thread still running
  // is told to terminate and waited for (as WaitFor); a derived class whose Execute uses its own
  // members must do that in its own destructor, before those members go.
  ~TThread() override;

  // Starts Execute in a new system thread. Called by the most-derived constructor as its last
  // step, so that Execute never sees a partly constructed object. Once only: a second call
  // raises Exception. An exception that leaves Execute is shown through ShowException in the
  // main thread.
  void Start();

  void Terminate() { terminated_.store(true, std::memory_order_release); }
  bool Terminated() const { return terminated_.load(std::memory_order_acquire); }

  // When set before Execute returns, the object deletes itself afterwards (in its own system
  // thread, which it first lets go of).
  void SetFreeOnTerminate(bool value) { freeOnTerminate_.store(value, std::memory_order_release); }
  bool FreeOnTerminate() const { return freeOnTerminate_.load(std::memory_order_acquire); }

  // Blocks until a thread that does not free itself has ended; joins its system thread. In the
  // main thread it serves synchronized calls meanwhile, so a thread blocked in Synchronize can
  // end. Raises Exception for a thread that frees itself or when called from the thread itself.
  void WaitFor();

  // The thread's identity for PostThreadMessageA; valid once Start has returned. Its message
  // queue exists from before Execute starts until the system thread ends.
  DWORD ThreadID() const { return threadId_.load(std::memory_order_acquire); }

  // Any thread. Runs `call` in the main thread and blocks until it has run there, however
  // long the main thread takes to serve it; from the main thread it runs at once. Raises again
  // what the call raised.
  static void Synchronize(const std::function<void()>& call);
  // Queues `call` for the main thread without waiting (from any thread, the main one included).
  // An exception that leaves it is shown through ShowException.
  static void Queue(std::function<void()> call);

  // Main thread only (elsewhere it runs nothing and returns false): runs the calls queued so
  // far, one at a time, holding no lock while a call runs; re-entrant (a call may open a nested
  // loop that calls it again). This is where the components' OnNotify handlers run. Raises
  // nothing: a waited call's exception goes back to its caller, a queued call's to
  // ShowException. Returns whether any call ran.
  static bool CheckSynchronize();

  // Main thread: whether the call running now is one that another thread waits for in
  // Synchronize (innermost call counts). What would hold that thread for long, a modal box
  // above all, is put off until after the call (see ShowMessage).
  static bool InWaitedCall();

  // Any thread. Installs the function that wakes the main thread when a call is queued; empty
  // (the default) removes it, and waits for a call of the old hook under way, so that a hook's
  // owner can remove it before it goes. The hook runs in the thread that queues (and in the
  // main thread, when CheckSynchronize starts a call with more queued behind it, for a nested
  // loop to hear of them), under a lock: it only wakes the main thread's loop (which then calls
  // CheckSynchronize), and never blocks or calls back into TThread. Install it before DirectSoundInitialize. Without a hook the
  // main thread must call CheckSynchronize, or ServeSynchronizedCallsUntil, on its own.
  static void SetWakeMainThreadHook(std::function<void()> hook);

  // Any thread. Wakes the main thread through the same means as a queued call (the hook, and
  // any loop in ServeSynchronizedCallsUntil), without queueing anything.
  static void WakeMainThread();

  // The thread that ran the program's static initialisation.
  static bool IsMainThread();

  // Main thread only, else raises Exception: serves synchronized calls until `condition` holds,
  // blocking (never polling) between calls; needs no wake hook. It wakes for a queued call, for
  // the end of a started thread and for WakeMainThread, and tests `condition` (in the main
  // thread) after each wake, so the condition must change through one of those: an OnNotify
  // handler that sets a flag will do. Returns true once `condition` holds, false when
  // `deadline` passes first. This is the loop of WaitFor and WaitForAllThreads, and of modal
  // boxes without a toolkit.
  static bool ServeSynchronizedCallsUntil(
      const std::function<bool()>& condition,
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  // Main thread, at program end: waits until every started TThread has finished its last
  // instruction (self-freeing ones included), serving queued synchronized calls meanwhile, so
  // that a thread blocked in Synchronize after the event loop returned can still end.
  static void WaitForAllThreads();
  // The same with a limit, for test harnesses that must fail rather than hang: false when
  // threads were still running at `deadline`.
  static bool WaitForAllThreadsUntil(std::chrono::steady_clock::time_point deadline);

 protected:
  virtual void Execute() = 0;

 private:
  void Run();

  std::thread system_;
  std::atomic<DWORD> threadId_{0};
  bool started_ = false;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> freeOnTerminate_{false};
  std::atomic<bool> finished_{false};
};

}  // namespace soundparts
