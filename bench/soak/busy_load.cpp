/*
 * Loads the machine with forked children that spin until each one's own deadline. The parent keeps
 * only their pids, and one routine kills and reaps them, both on destruction and when a fork fails
 * partway.
 */
#include "bench/soak/busy_load.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace soundparts::soak {

BusyLoad::BusyLoad(int count, std::chrono::seconds limit) {
  for (int i = 0; i < count; ++i) {
    const pid_t child = fork();
    if (child < 0) {
      const std::string reason = std::strerror(errno);
      // The destructor does not run for an object whose constructor throws, so the children forked
      // so far are ended here.
      EndAll();
      throw std::runtime_error("Cannot start a busy process: " + reason);
    }
    if (child == 0) {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      volatile unsigned long spins = 0;
      while (std::chrono::steady_clock::now() < deadline) {
        for (int k = 0; k < 100000; ++k) spins = spins + 1;
      }
      // Leaves without running the exit handlers or flushing the stdio buffers that the child
      // inherited.
      _exit(0);
    }
    children_.push_back(child);
  }
}

BusyLoad::~BusyLoad() { EndAll(); }

void BusyLoad::EndAll() noexcept {
  for (const pid_t child : children_) kill(child, SIGKILL);
  for (const pid_t child : children_) {
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  children_.clear();
}

}  // namespace soundparts::soak
