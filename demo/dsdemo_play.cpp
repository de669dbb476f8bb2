// The four scenarios: the play controls and the notification handlers.
#include <algorithm>
#include <iterator>
#include <string>

#include "demo/dsdemo_form.h"
#include "soundparts/vcl/dialogs.h"
#include "soundparts/vcl/exception.h"
#include "soundparts/sound/dsound_buffer.h"
#include "soundparts/sound/dsound_device.h"
#include "soundparts/sound/dsound_stream_buffer.h"
#include "soundparts/sound/results.h"

namespace soundparts {

namespace {

QString Number(long long value) { return QString::number(value); }

}  // namespace

void TDSDemoForm::bPlayStaticClick(TObject* /*Sender*/) {
  // One voice: a click while it plays starts it again from the beginning.
  if (JumpSound->BufferObject) JumpSound->BufferObject->SetCurrentPosition(0);
  JumpSound->Play(0);
}

void TDSDemoForm::bPlayLoopingClick(TObject* /*Sender*/) {
  if (WalkSound->BufferObject) WalkSound->BufferObject->SetCurrentPosition(0);
  // A start that failed (the output gone, say) leaves the button for another try.
  if (WalkSound->Play(DSBPLAY_LOOPING) == DS_OK) bPlayLooping->setEnabled(false);
}

void TDSDemoForm::LoopNotify(TObject* /*Sender*/) {
  // A notification can still arrive after a failed reload has left the sound without a buffer.
  if (WalkSound == nullptr || !WalkSound->BufferObject) return;
  DWORD playCursor = 0;
  DWORD writeCursor = 0;
  WalkSound->BufferObject->GetCurrentPosition(&playCursor, &writeCursor);
  LoopBar->setValue(static_cast<int>(playCursor));
}

void TDSDemoForm::bStopLoopingClick(TObject* /*Sender*/) {
  if (WalkSound != nullptr) WalkSound->Stop();
  bPlayLooping->setEnabled(true);
}

void TDSDemoForm::bPlayMultiFromListClick(TObject* /*Sender*/) {
  auto* copy = new TDSoundBuffer(this);  // owned by the window
  ListBox1->addItem(QStringLiteral("New Sound: #") + Number(static_cast<long long>(MultiSounds->size())));
  MultiSounds->push_back(copy);
  TDSoundBuffer* source = SelectedSoundIndex() == 0 ? JumpSound : WalkSound;
  if (source->BufferObject) {
    DirectSoundObject->DuplicateSoundBuffer(source->BufferObject.Get(),
                                            copy->BufferObject.ReleaseAndGetAddressOf());
  }
  copy->SetOnNotify(TNotifyEvent::Of<&TDSDemoForm::MultiNotify>(this));
  copy->AddNotification(DSBPN_OFFSETSTOP);
  // A copy that did not start never sends its stop notification: it ends here instead.
  if (copy->Play(0) != DS_OK) FreeCopy(copy);
}

void TDSDemoForm::MultiNotify(TObject* Sender) { FreeCopy(Sender); }

void TDSDemoForm::FreeCopy(TObject* Sender) {
  const auto found = std::find_if(MultiSounds->begin(), MultiSounds->end(),
                                  [Sender](TDSoundBuffer* copy) { return copy == Sender; });
  if (found == MultiSounds->end()) return;
  const auto index = std::distance(MultiSounds->begin(), found);
  TDSoundBuffer* copy = *found;
  MultiSounds->erase(found);
  // The worker's call is its last use of the copy; freeing a component takes it out of the
  // window and the device.
  delete copy;
  ListBox1->addItem(QStringLiteral("Free #") + Number(index));
  ListBox1->addItem(QStringLiteral("JumpList: ") + Number(static_cast<long long>(MultiSounds->size())));
}

void TDSDemoForm::bClearBoxClick(TObject* /*Sender*/) { ListBox1->clear(); }

void TDSDemoForm::bPlayStreamClick(TObject* /*Sender*/) {
  StreamSound->Rewind();
  // Without a start no stop notification comes to enable the button again: keep it enabled.
  if (StreamSound->Play(DSBPLAY_LOOPING) == DS_OK) bPlayStream->setEnabled(false);
}

void TDSDemoForm::bStopStreamClick(TObject* /*Sender*/) {
  // "Stopped" and bPlayStream follow with the stop notification.
  StreamSound->Stop();
}

void TDSDemoForm::StreamNotify(TObject* Sender) {
  auto* stream = dynamic_cast<TDSoundStreamBuffer*>(Sender);
  if (stream == nullptr) throw Exception("Invalid class typecast");
  if (stream->NotifyIndex == 3) ListBox1->addItem(QStringLiteral("!"));
  if (stream->NotifyIndex == 0 || stream->NotifyIndex == 1) {
    stream->LoadNextChunk();
    lStreamPos->setText(QStringLiteral("Load: ") + Number(stream->NotifyIndex));
  } else {
    lStreamPos->setText(QStringLiteral("Stopped"));
    bPlayStream->setEnabled(true);
  }
}

void TDSDemoForm::VolumeBarChange(TObject* /*Sender*/) {
  const int volume = -VolumeBar->value();
  lVolume->setText(Number(volume));
  if (StreamSound == nullptr || !StreamSound->BufferObject) return;
  const HRESULT result = StreamSound->BufferObject->SetVolume(volume);
  if (FAILED(result)) ShowMessage("SetVolume: " + DirectSoundErrorText(result));
}

}  // namespace soundparts
