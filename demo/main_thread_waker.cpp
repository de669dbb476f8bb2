#include "demo/main_thread_waker.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "soundparts/vcl/dialogs.h"
#include "soundparts/vcl/exception.h"
#include "soundparts/vcl/thread.h"

namespace soundparts {

MainThreadWaker::MainThreadWaker() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) {
    throw Exception(std::string("Cannot create the main thread's wake-up event: ") + std::strerror(errno));
  }
  notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, &MainThreadWaker::ServeQueuedCalls);
  TThread::SetWakeMainThreadHook([this] { Wake(); });
}

MainThreadWaker::~MainThreadWaker() {
  TThread::SetWakeMainThreadHook({});
  notifier_.reset();
  close(fd_);
}

void MainThreadWaker::Wake() {
  const std::uint64_t one = 1;
  // A full counter (never reached in practice) already means "wake up"; nothing is lost.
  [[maybe_unused]] const ssize_t written = write(fd_, &one, sizeof one);
}

void MainThreadWaker::ServeQueuedCalls() {
  // Reset the counter first: a call queued from now on writes again and fires the notifier
  // once more, so no wake-up is lost between the read and the serving.
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t got = read(fd_, &count, sizeof count);
  RunHandler([] { TThread::CheckSynchronize(); });
}

}  // namespace soundparts
