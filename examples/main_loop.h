// A main loop of the program's own, without a window toolkit: it sleeps in poll() on an eventfd
// that the components' wake hook writes to, and serves their synchronized calls when it wakes.
//
// The notification worker hands every step (a refill, a handler call) to the main thread and
// waits until it has run there. Without a loop like this one the steps run only when the main
// thread happens to call TThread::CheckSynchronize: notifications arrive late and in a burst,
// and a streaming buffer plays stale halves. (A program with nothing else to wait for may call
// TThread::ServeSynchronizedCallsUntil instead.)
#pragma once

#include <chrono>
#include <functional>

namespace example {

class MainLoop {
 public:
  // Creates the eventfd and installs the wake hook. Throws std::runtime_error when the eventfd
  // cannot be created. One per program, in the main thread.
  MainLoop();
  // Removes the wake hook, then closes the eventfd. Only after DirectSoundShutdown: until then
  // a worker may still queue a call.
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Main thread only: serves synchronized calls until `done` holds, sleeping in poll() between
  // them. `done` must change in a synchronized call (a notification handler). Returns true
  // once `done` holds, false when `deadline` passes first.
  bool RunUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline);

 private:
  int fd_;
};

}  // namespace example
