/*
 * Turns termination signals into an ordinary close of the window. BlockSignals has to run first so
 * that the signals stay pending for the signalfd; the notifier then has the Qt loop call
 * TakeSignals, which empties the descriptor and closes modal boxes before the window.
 */
#include "demo/close_on_signals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <cerrno>
#include <cstring>
#include <string>

#include "soundparts/vcl/exception.h"

namespace soundparts {

namespace {

sigset_t CloseSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void CloseOnSignals::BlockSignals() {
  const sigset_t set = CloseSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

CloseOnSignals::CloseOnSignals(QWidget* window) : window_(window) {
  const sigset_t set = CloseSignals();
  // Non-blocking, because TakeSignals reads until nothing is left and would otherwise hang the Qt
  // loop.
  fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd_ < 0) {
    throw Exception(std::string("Cannot watch for the signals that end the program: ") + std::strerror(errno));
  }
  notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, &CloseOnSignals::TakeSignals);
}

CloseOnSignals::~CloseOnSignals() {
  // The notifier must stop watching the descriptor before it is closed.
  notifier_.reset();
  close(fd_);
}

void CloseOnSignals::TakeSignals() {
  bool arrived = false;
  signalfd_siginfo info{};
  while (read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) arrived = true;
  if (!arrived || window_ == nullptr) return;
  // An open modal box would keep the window's loop waiting for the person: it goes first,
  // as if closed with its own close button.
  while (QWidget* modal = QApplication::activeModalWidget()) {
    // A box that refuses to close would otherwise keep this loop spinning.
    if (!modal->close()) break;
  }
  window_->close();
}

}  // namespace soundparts
