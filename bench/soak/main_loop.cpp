/*
 * Waits in one poll() for two things: calls queued for the main thread and the periodic tick.
 * Other threads reach the loop through a hook that adds to an eventfd, so a wake-up that comes
 * while the loop is busy stays readable until the next poll. Each turn serves queued calls before
 * the tick, and its duration is kept if it is the longest yet.
 */
#include "bench/soak/main_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "soundparts/vcl/thread.h"

namespace soundparts::soak {
namespace {

std::runtime_error SystemError(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

MainLoop::MainLoop(std::chrono::milliseconds tick) {
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) throw SystemError("Cannot create the main thread's wake-up event");
  timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (timerFd_ < 0) {
    close(wakeFd_);
    throw SystemError("Cannot create the soak's timer");
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tick).count();
  itimerspec period{};
  period.it_interval.tv_sec = ns / 1000000000;
  period.it_interval.tv_nsec = ns % 1000000000;
  // The first expiry comes one full tick after the start; a zero it_value would leave the timer
  // disarmed.
  period.it_value = period.it_interval;
  if (timerfd_settime(timerFd_, 0, &period, nullptr) != 0) {
    close(timerFd_);
    close(wakeFd_);
    throw SystemError("Cannot start the soak's timer");
  }
  const int fd = wakeFd_;
  TThread::SetWakeMainThreadHook([fd] {
    const std::uint64_t one = 1;
    // A full counter already means "wake up"; nothing is lost.
    [[maybe_unused]] const ssize_t written = write(fd, &one, sizeof one);
  });
}

MainLoop::~MainLoop() {
  // The hook goes first: it holds a copy of the descriptor's number, and a wake-up after the close
  // would write to a closed or reused descriptor.
  TThread::SetWakeMainThreadHook({});
  close(timerFd_);
  close(wakeFd_);
}

void MainLoop::Run(const std::function<bool()>& onTick) {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {timerFd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw SystemError("poll");
    }
    const Clock::time_point start = Clock::now();
    std::uint64_t count = 0;
    if ((fds[0].revents & POLLIN) != 0) {
      // Reset first: a call queued from now on counts up again, so no wake-up is lost.
      [[maybe_unused]] const ssize_t got = read(wakeFd_, &count, sizeof count);
      TThread::CheckSynchronize();
    }
    bool more = true;
    if ((fds[1].revents & POLLIN) != 0) {
      // The read clears all expirations at once, so ticks missed during a long turn lead to a
      // single onTick call.
      [[maybe_unused]] const ssize_t got = read(timerFd_, &count, sizeof count);
      more = onTick();
    }
    const double turn = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (turn > longestTurnMs_) longestTurnMs_ = turn;
    if (!more) return;
  }
}

}  // namespace soundparts::soak
