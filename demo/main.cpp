// The demo program: one window, "DirectSound-Demo", until it is closed.
#include <QApplication>
#include <QFileInfo>

#include "demo/close_on_signals.h"
#include "demo/dsdemo_form.h"
#include "demo/main_thread_waker.h"
#include "demo/qt_dialogs.h"
#include "demo/qt_look.h"
#include "soundparts/sound/dsound_device.h"

using namespace soundparts;

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread inherits the blocked signals.
  CloseOnSignals::BlockSignals();
  // The window is small and changes a little at a time (a label's text, the loop's bar), so its
  // updates go to the X server inside the request. Through shared memory, each paint over a
  // region sent before waits for the X server to confirm that it has read it: a round trip per
  // update that wakes two of our threads (~0.15 ms of CPU per second while streaming).
  if (!qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM")) qputenv("QT_XCB_NO_MITSHM", "1");
  QApplication app(argc, argv);
  ApplyDemoLook(app);
  int exitCode = 0;
  {
    const QtDialogs dialogs(QFileInfo(QCoreApplication::applicationFilePath()).fileName());
    MainThreadWaker waker;
    {
      TDSDemoForm form;
      DSDemoForm = &form;
      const CloseOnSignals closeOnSignals(&form);
      form.show();
      exitCode = app.exec();
    }  // FormDestroy frees the device and every sound while the window's components exist
    // The final release of the DirectSound object, and the end of every worker, come after the
    // window is gone.
    DirectSoundShutdown();
  }
  return exitCode;
}
