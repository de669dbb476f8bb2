// The threaded main loop's lock as a scope, and the one way that the output waits for the
// server: the loop's own condition, woken by every callback that changes what is waited for.
#pragma once

#include <pulse/thread-mainloop.h>

namespace soundparts {

namespace dsound::pulse {

class MainLoopLock {
 public:
  explicit MainLoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~MainLoopLock() { pa_threaded_mainloop_unlock(loop_); }
  MainLoopLock(const MainLoopLock&) = delete;
  MainLoopLock& operator=(const MainLoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

enum class Wait { kPending, kDone, kFailed };

// With the loop's lock held (not from the loop's own thread): waits until `check` says done
// (true) or failed (false). Each callback that may change its answer signals the loop.
template <typename Check>
bool WaitUntil(pa_threaded_mainloop* loop, Check check) {
  for (;;) {
    switch (check()) {
      case Wait::kDone:
        return true;
      case Wait::kFailed:
        return false;
      case Wait::kPending:
        pa_threaded_mainloop_wait(loop);
        break;
    }
  }
}

}  // namespace dsound::pulse

}  // namespace soundparts
