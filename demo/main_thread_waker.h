// Wakes the Qt main loop for calls that other threads hand to the main thread.
//
// The calls themselves wait in TThread's own queue; only a bare wake-up crosses into Qt, as a
// counter on an eventfd that a socket notifier watches. Nothing is allocated or shared by the
// waking thread beyond that counter, so the hand-over stays visible to ThreadSanitizer. The
// notifier fires in every loop of the main thread, a modal box's nested loop included.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <memory>

namespace soundparts {

class MainThreadWaker final : public QObject {
  Q_OBJECT

 public:
  // Main thread. Installs itself as TThread's wake hook; raises when no eventfd is available.
  MainThreadWaker();
  // Main thread, after every other thread has ended: removes the hook.
  ~MainThreadWaker() override;

  // Any thread.
  void Wake();

 private slots:
  void ServeQueuedCalls();

 private:
  int fd_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace soundparts
