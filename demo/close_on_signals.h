// Ends the demo on SIGINT, SIGTERM and SIGHUP as a click on the window's close box would: the
// window closes, the event loop ends and the program shuts down cleanly with exit status 0.
//
// The signals never reach a handler. They are blocked in every thread and read from a signalfd
// that a socket notifier watches in the Qt loop, so nothing runs in signal context, and a
// handler that a library installed for them (an audio library may) is never called.
#pragma once

#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QWidget>
#include <memory>

namespace soundparts {

class CloseOnSignals final : public QObject {
  Q_OBJECT

 public:
  // Main thread, first thing in main, before any other thread starts: blocks the three
  // signals in this thread, which every thread started later inherits. Until a CloseOnSignals
  // exists they wait, pending, instead of ending the program.
  static void BlockSignals();

  // Main thread, after BlockSignals: closes `window` (as its close box does) when one of the
  // signals arrives, also while a modal box is open. Raises Exception when no signalfd can be
  // had. The window is not owned and may go first.
  explicit CloseOnSignals(QWidget* window);
  // Main thread. The signals stay blocked: one that comes later waits unread until the exit.
  ~CloseOnSignals() override;

 private slots:
  void TakeSignals();

 private:
  QPointer<QWidget> window_;
  int fd_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace soundparts
