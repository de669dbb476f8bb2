#include "soundparts/vcl/thread.h"

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "soundparts/vcl/dialogs.h"
#include "soundparts/vcl/exception.h"

namespace soundparts {

namespace {

// A call handed to the main thread. A waiting caller (Synchronize) sleeps on `done`.
struct MainThreadCall {
  std::function<void()> call;
  bool waited = false;
  bool done = false;
  std::exception_ptr error;
  std::condition_variable finished;
};

// Everything the main thread's side shares with other threads. Leaked on purpose: a thread
// that ends while the process exits must not find it destroyed.
struct MainThreadState {
  std::mutex lock;
  std::deque<std::shared_ptr<MainThreadCall>> calls;
  // Counts every wake of the main thread: a queued call, a thread's end, WakeMainThread.
  std::uint64_t wakes = 0;
  std::condition_variable woken;
  int liveThreads = 0;

  std::mutex hookLock;
  std::function<void()> wakeHook;
};

MainThreadState& State() {
  static auto* state = new MainThreadState;
  return *state;
}

// The thread that first asks, which the initialiser below makes the one running the program's
// static initialisation, even if another initialiser asks earlier.
std::thread::id MainThreadId() {
  static const std::thread::id id = std::this_thread::get_id();
  return id;
}
[[maybe_unused]] const std::thread::id mainThreadCaptured = MainThreadId();

// Calls the hook under its lock, so that replacing it (as its owner does before it goes)
// waits for a call that is under way. A hook is a bare wake-up and never calls back here.
void CallWakeHook() {
  MainThreadState& state = State();
  std::lock_guard lock(state.hookLock);
  if (state.wakeHook) state.wakeHook();
}

// Bumps the wake count; caller holds state.lock.
void NoteWake(MainThreadState& state) {
  ++state.wakes;
  state.woken.notify_all();
}

void Post(const std::shared_ptr<MainThreadCall>& entry) {
  MainThreadState& state = State();
  {
    std::lock_guard lock(state.lock);
    state.calls.push_back(entry);
    NoteWake(state);
  }
  CallWakeHook();
}

// Wakes the main thread before the count drops: once WaitForAllThreads has seen the count
// reach 0, no ended thread runs any code of the program's any more, the hook included.
void NoteThreadEnded() {
  MainThreadState& state = State();
  CallWakeHook();
  std::lock_guard lock(state.lock);
  --state.liveThreads;
  NoteWake(state);
}

bool NoThreadsLeft() {
  MainThreadState& state = State();
  std::lock_guard lock(state.lock);
  return state.liveThreads == 0;
}

// Main thread only: whether the innermost call that CheckSynchronize runs is a waited one.
bool runningWaitedCall = false;

// Marks the call that runs during its lifetime, and restores the outer call's mark after it.
class RunningCall {
 public:
  explicit RunningCall(bool waited) : outer_(std::exchange(runningWaitedCall, waited)) {}
  ~RunningCall() { runningWaitedCall = outer_; }
  RunningCall(const RunningCall&) = delete;
  RunningCall& operator=(const RunningCall&) = delete;

 private:
  bool outer_;
};

std::string DescribeCurrentException() {
  try {
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "Unknown exception";
  }
}

}  // namespace

TThread::TThread() = default;

TThread::~TThread() {
  if (!system_.joinable()) return;
  // Destroyed from outside while the system thread may still run.
  if (FreeOnTerminate()) {
    std::fprintf(stderr, "TThread: a thread that frees itself was destroyed from outside\n");
    std::abort();
  }
  if (system_.get_id() == std::this_thread::get_id()) {
    // Run() still needs the object after Execute returns: only FreeOnTerminate frees it there.
    std::fprintf(stderr, "TThread: a thread destroyed itself; use FreeOnTerminate instead\n");
    std::abort();
  }
  Terminate();
  if (IsMainThread()) {
    ServeSynchronizedCallsUntil([this] { return finished_.load(std::memory_order_acquire); });
  }
  system_.join();
}

void TThread::Start() {
  if (started_) throw Exception("TThread.Start: the thread has already been started");
  started_ = true;
  {
    std::lock_guard lock(State().lock);
    ++State().liveThreads;
  }
  // The new thread reports its identity, then waits until system_ is assigned: a thread that
  // frees itself detaches system_, which must not race with the assignment here.
  std::promise<DWORD> identity;
  std::future<DWORD> identityKnown = identity.get_future();
  std::promise<void> gate;
  std::future<void> gateOpen = gate.get_future();
  try {
    system_ = std::thread([this, identity = std::move(identity),
                           gateOpen = std::move(gateOpen)]() mutable {
      identity.set_value(GetCurrentThreadId());
      gateOpen.wait();
      // Let go of the hand-over now, so that nothing of it is left to release after Run.
      identity = {};
      gateOpen = {};
      Run();
    });
  } catch (const std::system_error& error) {
    NoteThreadEnded();
    throw Exception(std::string("TThread.Start: cannot create the thread: ") + error.what());
  }
  threadId_.store(identityKnown.get(), std::memory_order_release);
  gate.set_value();  // from here on the object may already be gone
}

void TThread::Run() {
  try {
    Execute();
  } catch (...) {
    // Nothing in this thread is left to receive it: the application shows it.
    std::string message = DescribeCurrentException();
    Queue([message] { ShowException(Exception(message)); });
  }
  if (FreeOnTerminate()) {
    system_.detach();
    delete this;
  } else {
    finished_.store(true, std::memory_order_release);
  }
  NoteThreadEnded();  // last: touches nothing of the object
}

void TThread::WaitFor() {
  if (FreeOnTerminate()) throw Exception("TThread.WaitFor: the thread frees itself");
  if (!system_.joinable()) return;
  if (system_.get_id() == std::this_thread::get_id()) {
    throw Exception("TThread.WaitFor: a thread cannot wait for itself");
  }
  if (IsMainThread()) {
    ServeSynchronizedCallsUntil([this] { return finished_.load(std::memory_order_acquire); });
  }
  system_.join();
}

void TThread::Synchronize(const std::function<void()>& call) {
  if (!call) return;
  if (IsMainThread()) {
    call();
    return;
  }
  auto entry = std::make_shared<MainThreadCall>();
  entry->call = call;
  entry->waited = true;
  Post(entry);
  MainThreadState& state = State();
  std::unique_lock lock(state.lock);
  entry->finished.wait(lock, [&] { return entry->done; });
  lock.unlock();
  // The exception object's reference count lives in the uninstrumented runtime: take it out of
  // the shared record, so that its last reference is dropped in this thread and the main
  // thread never frees an exception that this thread is still reading.
  if (std::exception_ptr error = std::exchange(entry->error, nullptr)) {
    std::rethrow_exception(error);
  }
}

void TThread::Queue(std::function<void()> call) {
  if (!call) return;
  auto entry = std::make_shared<MainThreadCall>();
  entry->call = std::move(call);
  Post(entry);
}

bool TThread::CheckSynchronize() {
  if (!IsMainThread()) return false;
  MainThreadState& state = State();
  std::size_t due;
  {
    std::lock_guard lock(state.lock);
    due = state.calls.size();
  }
  bool ran = false;
  // Each call is taken off the queue before it runs, so a nested loop inside it serves the
  // next ones; calls queued after this point wait for the next round.
  for (; due > 0; --due) {
    std::shared_ptr<MainThreadCall> entry;
    bool more;
    {
      std::lock_guard lock(state.lock);
      if (state.calls.empty()) break;
      entry = std::move(state.calls.front());
      state.calls.pop_front();
      more = !state.calls.empty();
    }
    // The wake-ups of the calls still queued have been taken already: should this call open a
    // nested loop (a modal box), that loop must hear of them, or they wait for the box to close.
    if (more) CallWakeHook();
    ran = true;
    if (entry->waited) {
      {
        const RunningCall running(true);
        try {
          entry->call();
        } catch (...) {
          entry->error = std::current_exception();
        }
      }
      {
        std::lock_guard lock(state.lock);
        entry->done = true;
      }
      // Told once the lock is free, so that the waiting thread does not wake only to wait for
      // it; `entry` keeps the condition alive until then, whenever that thread returns.
      entry->finished.notify_all();
    } else {
      const RunningCall running(false);
      RunHandler(entry->call);
    }
  }
  return ran;
}

bool TThread::InWaitedCall() { return IsMainThread() && runningWaitedCall; }

void TThread::SetWakeMainThreadHook(std::function<void()> hook) {
  std::lock_guard lock(State().hookLock);
  State().wakeHook = std::move(hook);
}

void TThread::WakeMainThread() {
  {
    std::lock_guard lock(State().lock);
    NoteWake(State());
  }
  CallWakeHook();
}

bool TThread::IsMainThread() { return std::this_thread::get_id() == MainThreadId(); }

bool TThread::ServeSynchronizedCallsUntil(
    const std::function<bool()>& condition,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!IsMainThread()) throw Exception("TThread.ServeSynchronizedCallsUntil: not the main thread");
  MainThreadState& state = State();
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lock(state.lock);
      seen = state.wakes;
    }
    // A wake after `seen` was read is not lost: the wait below returns at once for it.
    CheckSynchronize();
    if (condition()) return true;
    std::unique_lock lock(state.lock);
    auto wokenSinceSeen = [&] { return state.wakes != seen; };
    if (!deadline) {
      state.woken.wait(lock, wokenSinceSeen);
    } else if (!state.woken.wait_until(lock, *deadline, wokenSinceSeen)) {
      lock.unlock();
      CheckSynchronize();
      return condition();
    }
  }
}

void TThread::WaitForAllThreads() {
  ServeSynchronizedCallsUntil(NoThreadsLeft);
  CheckSynchronize();  // what the last threads queued on their way out
}

bool TThread::WaitForAllThreadsUntil(std::chrono::steady_clock::time_point deadline) {
  bool ended = ServeSynchronizedCallsUntil(NoThreadsLeft, deadline);
  CheckSynchronize();
  return ended;
}

}  // namespace soundparts
