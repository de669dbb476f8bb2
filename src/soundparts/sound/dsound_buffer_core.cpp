#include "soundparts/sound/dsound_buffer.h"

#include "soundparts/sound/dsound_device.h"
#include "soundparts/wave/wave_file.h"

namespace soundparts {

TDSoundBuffer::TDSoundBuffer(TComponent* owner, const TComponentClass& cls)
    : TComponent(owner, cls) {}

TDSoundBuffer::~TDSoundBuffer() {
  playing_ = false;
  stopPending_ = false;
  // The events go before the buffer object stops: stopping signals the end-of-playback
  // entries, and a closed event is signalled harmlessly.
  for (const auto& entry : Notifications) CloseHandle(entry->hEventNotify);
  Notifications.clear();
  if (BufferObject) {
    BufferObject->Stop();
    BufferObject.Reset();
  }
  // A load that raised, or one through LoadFromStream, may have left the stream with Wave.
  WaveClose(Wave);
  TDSound::BufferDestroyed(this);
}

void TDSoundBuffer::SetPlaying(bool value) {
  playing_ = value;
  // Playing again: a stop notification still due is no longer what keeps the events watched.
  if (value) stopPending_ = false;
  if (onNotify_ && GlobalDSound != nullptr) GlobalDSound->WakeThread();
}

void TDSoundBuffer::NoteNotified(const DSBPOSITIONNOTIFY& entry) {
  if (entry.dwOffset != DSBPN_OFFSETSTOP) return;
  stopPending_ = false;
  stopNotified_ = true;
}

void TDSoundBuffer::SetOnNotify(const TNotifyEvent& handler) {
  // Only a first handler on a buffer that plays (or still awaits its stop notification) with
  // positions makes its events eligible for the worker's wait list.
  const bool wake =
      (playing_ || stopPending_) && handler && !onNotify_ && !Notifications.empty();
  onNotify_ = handler;
  if (wake && GlobalDSound != nullptr) GlobalDSound->WakeThread();
}

}  // namespace soundparts
