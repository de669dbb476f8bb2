// The soak's own main loop, in place of a window toolkit's: it blocks in poll() on an eventfd
// that TThread's wake hook counts up from any thread, and on a periodic timer.
#pragma once

#include <chrono>
#include <functional>

namespace soundparts::soak {

class MainLoop {
 public:
  // Main thread. Installs the wake hook; raises std::runtime_error when the eventfd or the
  // timer cannot be created.
  explicit MainLoop(std::chrono::milliseconds tick);
  // Main thread, after every other thread has ended: removes the hook, closes the descriptors.
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Main thread: serves queued calls and calls `onTick` at each timer tick until `onTick`
  // returns false. Raises std::runtime_error when poll fails.
  void Run(const std::function<bool()>& onTick);

  // The longest time the loop spent away from poll (serving calls or ticking), in ms.
  double LongestTurnMs() const { return longestTurnMs_; }

 private:
  int wakeFd_ = -1;
  int timerFd_ = -1;
  double longestTurnMs_ = 0;
};

}  // namespace soundparts::soak
