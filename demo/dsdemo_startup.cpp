// Start-up and end of the demo window: the sound device, the three sounds and their files.
#include <cstdint>
#include <string>

#include "demo/dsdemo_form.h"
#include "soundparts/vcl/dialogs.h"
#include "soundparts/vcl/exception.h"
#include "soundparts/sound/dsound_buffer.h"
#include "soundparts/sound/dsound_device.h"
#include "soundparts/sound/dsound_stream_buffer.h"
#include "soundparts/sound/results.h"

namespace soundparts {

bool ShowResult(const std::string& context, HRESULT code) {
  if (SUCCEEDED(code)) return true;
  ShowMessage(context + ": " + DirectSoundErrorText(code));
  return false;
}

bool LoadSoundFile(const std::string& name, TDSoundBuffer* sound, DWORD flags) {
  try {
    sound->LoadFromFile(name, flags | DSBCAPS_CTRLPOSITIONNOTIFY | DSBCAPS_GETCURRENTPOSITION2);
    return true;
  } catch (const Exception& error) {
    ShowMessage(error.Message());
    return false;
  }
}

void TDSDemoForm::FormCreate(TObject* /*Sender*/) {
  for (QWidget* control : WindowedControls()) control->setEnabled(false);
  bCreateSoundObject->setEnabled(true);
  MultiSounds = std::make_unique<std::vector<TDSoundBuffer*>>();
}

void TDSDemoForm::FormDestroy(TObject* /*Sender*/) {
  // Frees the device and, through it, the three sounds and every copy still alive.
  DirectSoundFinalize();
  JumpSound = nullptr;
  WalkSound = nullptr;
  StreamSound = nullptr;
  // A device created later must not call back into a window that is gone.
  if (OnMaxEventsExceeded == TNotifyEvent::Of<&TDSDemoForm::DoMaxEventsExceeded>(this)) {
    OnMaxEventsExceeded = TNotifyEvent();
  }
  MultiSounds.reset();
}

void TDSDemoForm::bCreateSoundObjectClick(TObject* /*Sender*/) {
  if (!DirectSoundInitialize(this)) {
    ShowMessage("Fehler beim Anlegen des DirectSound-Objekts.");
    return;
  }
  OnMaxEventsExceeded = TNotifyEvent::Of<&TDSDemoForm::DoMaxEventsExceeded>(this);
  if (!ShowResult("Setzen der Kooperationsebene",
                  DirectSoundObject->SetCooperativeLevel(NativeHandle(), DSSCL_PRIORITY))) {
    return;
  }
  ShowResult("Prim\xE4res Format setzen (unkritisch)", SetPrimaryBufferFormat(2, 16, 22050));

  for (QWidget* control : WindowedControls()) control->setEnabled(true);
  bCreateSoundObject->setEnabled(false);

  const TNotifyEvent reload = TNotifyEvent::Of<&TDSDemoForm::LoadSounds>(this);
  JumpSound = new TDSoundBuffer(this);  // owned by the window
  JumpSound->OnRestore = reload;
  WalkSound = new TDSoundBuffer(this);
  WalkSound->OnRestore = reload;
  StreamSound = new TDSoundStreamBuffer(this);
  StreamSound->OnRestore = reload;
  LoadSounds(this);
  WalkSound->SetOnNotify(TNotifyEvent::Of<&TDSDemoForm::LoopNotify>(this));
  StreamSound->SetOnNotify(TNotifyEvent::Of<&TDSDemoForm::StreamNotify>(this));

  // The bar keeps its position inside its range: lowering Max moves it (and reports the
  // change), raising Min from 0 to 0 does nothing, and the new position reports again.
  VolumeBar->setMaximum(2000);
  VolumeBar->setMinimum(0);
  VolumeBar->setValue(1000);
}

void TDSDemoForm::LoadSounds(TObject* /*Sender*/) {
  const std::string& folder = soundFolder_;
  LoadSoundFile(folder + "jump.wav", JumpSound, 0);

  if (LoadSoundFile(folder + "walk.wav", WalkSound, 0) && WalkSound->BufferObject) {
    DSBCAPS caps{};
    caps.dwSize = sizeof(DSBCAPS);
    if (SUCCEEDED(WalkSound->BufferObject->GetCaps(&caps))) {
      const DWORD bytes = caps.dwBufferBytes;
      LoopBar->setMaximum(static_cast<int>(bytes));
      for (std::uint64_t i = 0; i < 50; ++i) {
        // Multiply first: the positions spread over the whole buffer, not a rounded-down one.
        const auto offset = static_cast<DWORD>(i * bytes / 50);
        if (WalkSound->AddNotification(offset) == -1) {
          ShowMessage("Das scheint DirectX 3 zu sein. Sorry...");
          bPlayMultiFromList->setEnabled(false);
          break;
        }
      }
    }
  }

  if (LoadSoundFile(folder + "chainsw.wav", StreamSound, DSBCAPS_CTRLVOLUME) && StreamSound->BufferObject) {
    DSBCAPS caps{};
    caps.dwSize = sizeof(DSBCAPS);
    if (FAILED(StreamSound->BufferObject->GetCaps(&caps))) return;
    const DWORD bytes = caps.dwBufferBytes;
    // bPlayMultiFromList's state says whether position notification works here.
    if (OwnEnabled(bPlayMultiFromList)) {
      StreamSound->AddNotification(bytes / 2 - 1);
      StreamSound->AddNotification(bytes - 1);
      StreamSound->AddNotification(DSBPN_OFFSETSTOP);
    } else {
      bPlayStream->setEnabled(false);
    }
  }
}

void TDSDemoForm::DoMaxEventsExceeded(TObject* /*Sender*/) {
  bStopLoopingClick(nullptr);
  ShowMessage("MaxEventsExceeded: LoopSound stopped");
}

}  // namespace soundparts
