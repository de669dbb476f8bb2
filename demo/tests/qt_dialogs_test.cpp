// The Qt message boxes: modal, captioned with the program's name, showing the single-byte
// texts correctly, and serving other threads' calls while they are open.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <thread>

#include "demo/main_thread_waker.h"
#include "demo/qt_dialogs.h"
#include "soundparts/vcl/dialogs.h"
#include "soundparts/vcl/exception.h"
#include "soundparts/vcl/thread.h"

namespace soundparts {

namespace {

struct SeenBox {
  bool open = false;
  bool modal = false;
  QString title;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
};

// Notes the box that is open now and closes it.
void TakeAndClose(SeenBox& seen) {
  auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
  if (box == nullptr) return;
  seen = {true, box->isModal(), box->windowTitle(), box->text(), box->icon()};
  box->done(QMessageBox::Ok);
}

TEST(QtDialogs, AMessageBoxServesOtherThreadsWhileItIsOpen) {
  MainThreadWaker waker;
  const QtDialogs dialogs(QStringLiteral("dsdemo"));
  SeenBox seen;
  bool served = false;
  // The call can only run inside the box's own loop: the main thread is in ShowMessage.
  std::thread other([&] {
    TThread::Synchronize([&] {
      served = true;
      TakeAndClose(seen);
    });
  });
  ShowMessage("Nur eine DSound-Komponente m\xF6glich!");
  other.join();
  EXPECT_TRUE(served);
  EXPECT_TRUE(seen.open);
  EXPECT_TRUE(seen.modal);
  EXPECT_EQ(seen.title, "dsdemo");
  EXPECT_EQ(seen.text, QString::fromUtf8("Nur eine DSound-Komponente möglich!"));
}

TEST(QtDialogs, AnExceptionFromAHandlerEndsInAnErrorBox) {
  const QtDialogs dialogs(QStringLiteral("dsdemo"));
  SeenBox seen;
  QTimer::singleShot(0, [&] { TakeAndClose(seen); });
  EXPECT_FALSE(RunHandler([] { throw Exception("TDSoundBuffer.Play: BufferObject = nil"); }));
  EXPECT_TRUE(seen.open);
  EXPECT_EQ(seen.icon, QMessageBox::Critical);
  EXPECT_EQ(seen.title, "dsdemo");
  EXPECT_EQ(seen.text, "TDSoundBuffer.Play: BufferObject = nil");
}

TEST(QtDialogs, TheWakerServesQueuedCallsFromTheEventLoop) {
  MainThreadWaker waker;
  int ran = 0;
  std::thread other([&] { TThread::Synchronize([&] { ++ran; }); });
  while (ran == 0) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  other.join();
  EXPECT_EQ(ran, 1);
}

// A queued call that opens a box (as a box put off from a worker's step does) must not hold
// the calls queued behind it: the box's loop serves them, with no new wake-up to prompt it.
TEST(QtDialogs, CallsQueuedBehindABoxRunInsideIt) {
  MainThreadWaker waker;
  const QtDialogs dialogs(QStringLiteral("dsdemo"));
  SeenBox seen;
  bool served = false;
  TThread::Queue([] { ShowMessage("MaxEventsExceeded: LoopSound stopped"); });
  TThread::Queue([&] {
    served = true;
    TakeAndClose(seen);
  });
  // Closes a box that nothing served, so that the test fails instead of hanging.
  QTimer::singleShot(5000, [] {
    if (QWidget* box = QApplication::activeModalWidget()) box->close();
  });
  while (!served) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  EXPECT_TRUE(seen.open) << "the second call ran only after the box had closed";
  EXPECT_EQ(seen.text, "MaxEventsExceeded: LoopSound stopped");
}

}  // namespace

}  // namespace soundparts
