// Busy processes for a soak under load: each spins on one core until it is ended, and ends by
// itself at its deadline whatever happens to the soak.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <vector>

namespace soundparts::soak {

class BusyLoad {
 public:
  // Forks `count` spinning children; call before any thread starts. Raises std::runtime_error
  // when a child cannot be forked (those forked so far are ended first).
  BusyLoad(int count, std::chrono::seconds limit);
  // Ends the children (SIGKILL by pid) and reaps them.
  ~BusyLoad();
  BusyLoad(const BusyLoad&) = delete;
  BusyLoad& operator=(const BusyLoad&) = delete;

 private:
  void EndAll() noexcept;
  std::vector<pid_t> children_;
};

}  // namespace soundparts::soak
