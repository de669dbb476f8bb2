// TDSDemoForm: the window "DirectSound-Demo", which exercises the sound components in four
// scenarios: a single static sound, overlapping self-freeing copies, a loop with position
// feedback and a stream with a volume control.
//
// The controls are Qt's, built from dsdemoform.ui, whose connections bind the handlers below by
// name. The window is also a component: it owns the sound device and every sound through the
// component model, so FormDestroy (which frees them) runs first in its destruction.
#pragma once

#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "ui_dsdemoform.h"
#include "soundparts/vcl/component.h"
#include "soundparts/dsound/dsound.h"

namespace soundparts {

class TDSoundBuffer;
class TDSoundStreamBuffer;

class TDSDemoForm final : public QWidget, public TComponent, public Ui_TDSDemoForm {
  Q_OBJECT

 public:
  static const TComponentClass& StaticClass() {
    return ComponentClassRecord<TDSDemoForm, TComponent>("TDSDemoForm");
  }

  // `soundFolder` is where LoadSounds looks for the wave files, ending in a path separator;
  // empty means the folder of the running executable.
  explicit TDSDemoForm(QWidget* parent = nullptr, std::string soundFolder = {});
  ~TDSDemoForm() override;

  TDSoundBuffer* JumpSound = nullptr;
  TDSoundBuffer* WalkSound = nullptr;
  // The overlapping copies still alive; references only, the window owns the copies.
  std::unique_ptr<std::vector<TDSoundBuffer*>> MultiSounds;
  TDSoundStreamBuffer* StreamSound = nullptr;

  const std::string& SoundFolder() const { return soundFolder_; }

  // The Enabled flag of the control itself; Qt also greys the children of a disabled parent.
  static bool OwnEnabled(const QWidget* control);
  // The windowed controls (all but the labels), in creation order.
  std::vector<QWidget*> WindowedControls() const;
  // rSelectSound's item index: 0 "Jump", 1 "Walk", -1 none.
  int SelectedSoundIndex() const;

  // The window's events and the handlers that its layout binds, called with the sender.
  void FormCreate(TObject* Sender);
  void FormDestroy(TObject* Sender);
  void bCreateSoundObjectClick(TObject* Sender);
  void bPlayStaticClick(TObject* Sender);
  void bPlayLoopingClick(TObject* Sender);
  void bStopLoopingClick(TObject* Sender);
  void bPlayMultiFromListClick(TObject* Sender);
  void bClearBoxClick(TObject* Sender);
  void bPlayStreamClick(TObject* Sender);
  void bStopStreamClick(TObject* Sender);
  void VolumeBarChange(TObject* Sender);

 public slots:
  // What the layout's connections call: each runs its handler so that an exception ends in the
  // application's error box and never reaches Qt.
  void bCreateSoundObjectClick();
  void bPlayStaticClick();
  void bPlayLoopingClick();
  void bStopLoopingClick();
  void bPlayMultiFromListClick();
  void bClearBoxClick();
  void bPlayStreamClick();
  void bStopStreamClick();
  void VolumeBarChange();

 private:
  void DoMaxEventsExceeded(TObject* Sender);
  void LoadSounds(TObject* Sender);
  void LoopNotify(TObject* Sender);
  void MultiNotify(TObject* Sender);
  void StreamNotify(TObject* Sender);
  // Takes a copy out of MultiSounds, frees it and logs it; does nothing for a sender that is
  // not listed there.
  void FreeCopy(TObject* Sender);

  HWND NativeHandle();

  std::string soundFolder_;
};

// The program's one window, while it exists.
extern TDSDemoForm* DSDemoForm;

// Returns true for a successful code; otherwise shows "<context>: <error text>" and returns
// false.
bool ShowResult(const std::string& context, HRESULT code);
// Loads `name` into `sound` with position notification and the current play position; a load
// error of the library's exception class is shown and gives false.
bool LoadSoundFile(const std::string& name, TDSoundBuffer* sound, DWORD flags);

}  // namespace soundparts
