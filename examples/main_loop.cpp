#include "main_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include <soundparts/soundparts.h>

namespace example {

MainLoop::MainLoop() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) {
    throw std::runtime_error(std::string("Cannot create the main loop's eventfd: ") +
                             std::strerror(errno));
  }
  // Called from the worker (any thread) after it has queued a call: one write makes the
  // eventfd readable, however many calls are waiting.
  soundparts::TThread::SetWakeMainThreadHook([fd = fd_] {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(fd, &one, sizeof one);
  });
}

MainLoop::~MainLoop() {
  // Returns once a hook call under way has finished, so the descriptor is no longer written.
  soundparts::TThread::SetWakeMainThreadHook({});
  close(fd_);
}

bool MainLoop::RunUntil(const std::function<bool()>& done,
                        std::chrono::steady_clock::time_point deadline) {
  using std::chrono::milliseconds;
  // Calls queued before the loop started are served first.
  soundparts::TThread::CheckSynchronize();
  while (!done()) {
    const auto left = std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= milliseconds::zero()) return false;
    pollfd wake{fd_, POLLIN, 0};
    const int ready = poll(&wake, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) {
      throw std::runtime_error(std::string("poll on the main loop's eventfd failed: ") +
                               std::strerror(errno));
    }
    if (ready <= 0) continue;
    // Reset the counter before serving: a call queued from now on writes again and wakes the
    // next poll, so no wake-up is lost.
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = read(fd_, &count, sizeof count);
    soundparts::TThread::CheckSynchronize();
  }
  return true;
}

}  // namespace example
