// SIGINT, SIGTERM and SIGHUP close the window as its close box does, from the Qt loop, also
// while a modal box is open.
#include <gtest/gtest.h>

#include <signal.h>

#include <QApplication>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>
#include <cstring>
#include <memory>

#include "demo/close_on_signals.h"
#include "demo/qt_dialogs.h"
#include "soundparts/vcl/dialogs.h"

namespace soundparts {

namespace {

class Window final : public QWidget {
 public:
  int closeEvents = 0;

 protected:
  void closeEvent(QCloseEvent* event) override {
    ++closeEvents;
    QWidget::closeEvent(event);
  }
};

class CloseOnSignalsTest : public testing::Test {
 protected:
  void SetUp() override {
    // raise() signals this thread alone, so blocking it here is enough.
    pthread_sigmask(SIG_SETMASK, nullptr, &savedMask_);
    CloseOnSignals::BlockSignals();
    QApplication::setQuitOnLastWindowClosed(false);
  }
  void TearDown() override {
    QApplication::setQuitOnLastWindowClosed(true);
    // A signal left unread must not end the test program once it is unblocked.
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, signal);
    const timespec now{};
    while (sigtimedwait(&set, nullptr, &now) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &savedMask_, nullptr);
  }

  // Runs the Qt loop until the window is hidden; false after 10 s.
  static bool LoopUntilClosed(const QWidget& window) {
    QElapsedTimer waited;
    waited.start();
    while (window.isVisible() && waited.elapsed() < 10000) {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    }
    return !window.isVisible();
  }

 private:
  sigset_t savedMask_{};
};

TEST_F(CloseOnSignalsTest, EachSignalClosesTheWindowOnce) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    Window window;
    window.show();
    const CloseOnSignals closer(&window);
    ASSERT_EQ(raise(signal), 0);
    ASSERT_TRUE(LoopUntilClosed(window));
    EXPECT_EQ(window.closeEvents, 1);
  }
}

TEST_F(CloseOnSignalsTest, AnOpenModalBoxClosesFirst) {
  const QtDialogs dialogs(QStringLiteral("dsdemo"));
  Window window;
  window.show();
  const CloseOnSignals closer(&window);
  QTimer::singleShot(0, [] { raise(SIGTERM); });
  // Returns once the signal has closed the box.
  ShowMessage("MaxEventsExceeded: LoopSound stopped");
  EXPECT_TRUE(LoopUntilClosed(window));
  EXPECT_EQ(window.closeEvents, 1);
}

TEST_F(CloseOnSignalsTest, ASignalAfterTheWindowHasGoneDoesNothing) {
  auto window = std::make_unique<Window>();
  window->show();
  const CloseOnSignals closer(window.get());
  window.reset();
  ASSERT_EQ(raise(SIGHUP), 0);
  QCoreApplication::processEvents();
  SUCCEED() << "the closer forgot the window";
}

}  // namespace

}  // namespace soundparts
