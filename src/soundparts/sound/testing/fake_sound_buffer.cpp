#include "soundparts/sound/testing/fake_sound_buffer.h"

namespace soundparts {

namespace sound_testing {

HRESULT FakeSoundBuffer::QueryInterface(REFIID iid, void** object) {
  if (iid == IID_IDirectSoundNotify) {
    calls_.push_back("QueryInterface(notify)");
    if (FAILED(queryResult)) {
      *object = nullptr;
      return queryResult;
    }
    AddRef();
    *object = static_cast<IDirectSoundNotify*>(this);
    return DS_OK;
  }
  calls_.push_back("QueryInterface(other)");
  *object = nullptr;
  return E_NOINTERFACE;
}

HRESULT FakeSoundBuffer::GetCaps(DSBCAPS* caps) {
  calls_.push_back("GetCaps");
  *caps = DSBCAPS{sizeof(DSBCAPS), DSBCAPS_CTRLPOSITIONNOTIFY, 0, 0, 0};
  return DS_OK;
}

HRESULT FakeSoundBuffer::GetCurrentPosition(DWORD* playCursor, DWORD* writeCursor) {
  calls_.push_back("GetCurrentPosition");
  if (playCursor != nullptr) *playCursor = 0;
  if (writeCursor != nullptr) *writeCursor = 0;
  return DS_OK;
}

HRESULT FakeSoundBuffer::GetFormat(WAVEFORMATEX* /*format*/, DWORD /*sizeAllocated*/,
                                   DWORD* /*sizeWritten*/) {
  calls_.push_back("GetFormat");
  return DSERR_INVALIDCALL;
}

HRESULT FakeSoundBuffer::GetVolume(LONG* volume) {
  calls_.push_back("GetVolume");
  *volume = 0;
  return DS_OK;
}

HRESULT FakeSoundBuffer::GetFrequency(DWORD* frequency) {
  calls_.push_back("GetFrequency");
  *frequency = 22050;
  return DS_OK;
}

HRESULT FakeSoundBuffer::GetStatus(DWORD* result) {
  calls_.push_back("GetStatus");
  *result = status;
  return DS_OK;
}

HRESULT FakeSoundBuffer::Lock(DWORD /*offset*/, DWORD /*bytes*/, void** /*audioPtr1*/,
                              DWORD* /*audioBytes1*/, void** /*audioPtr2*/, DWORD* /*audioBytes2*/,
                              DWORD /*flags*/) {
  calls_.push_back("Lock");
  return DSERR_INVALIDCALL;
}

HRESULT FakeSoundBuffer::Play(DWORD /*reserved*/, DWORD /*priority*/, DWORD flags) {
  calls_.push_back((flags & DSBPLAY_LOOPING) != 0 ? "Play(looping)" : "Play(once)");
  status = DSBSTATUS_PLAYING | ((flags & DSBPLAY_LOOPING) != 0 ? DSBSTATUS_LOOPING : 0);
  return DS_OK;
}

HRESULT FakeSoundBuffer::SetCurrentPosition(DWORD /*newPosition*/) {
  calls_.push_back("SetCurrentPosition");
  return DS_OK;
}

HRESULT FakeSoundBuffer::SetFormat(const WAVEFORMATEX* /*format*/) {
  calls_.push_back("SetFormat");
  return DSERR_INVALIDCALL;
}

HRESULT FakeSoundBuffer::SetVolume(LONG /*volume*/) {
  calls_.push_back("SetVolume");
  return DS_OK;
}

HRESULT FakeSoundBuffer::SetFrequency(DWORD /*frequency*/) {
  calls_.push_back("SetFrequency");
  return DS_OK;
}

HRESULT FakeSoundBuffer::Stop() {
  calls_.push_back("Stop");
  if ((status & DSBSTATUS_PLAYING) != 0) {
    for (const DSBPOSITIONNOTIFY& position : positions_) {
      if (position.dwOffset == DSBPN_OFFSETSTOP) SetEvent(position.hEventNotify);
    }
  }
  status = 0;
  if (afterStop) afterStop();
  return DS_OK;
}

HRESULT FakeSoundBuffer::Unlock(void* /*audioPtr1*/, DWORD /*audioBytes1*/, void* /*audioPtr2*/,
                                DWORD /*audioBytes2*/) {
  calls_.push_back("Unlock");
  return DS_OK;
}

HRESULT FakeSoundBuffer::Restore() {
  calls_.push_back("Restore");
  return DS_OK;
}

HRESULT FakeSoundBuffer::SetNotificationPositions(DWORD count, const DSBPOSITIONNOTIFY* positions) {
  calls_.push_back("SetNotificationPositions(" + std::to_string(count) + ")");
  if ((status & DSBSTATUS_PLAYING) != 0) return DSERR_INVALIDCALL;
  if (FAILED(positionsResult)) return positionsResult;
  if (count > 0 && positions == nullptr) return DSERR_INVALIDPARAM;
  if (count == 0 && positions != nullptr) return DSERR_INVALIDPARAM;
  positions_.assign(positions, positions + count);
  return DS_OK;
}

}  // namespace sound_testing

}  // namespace soundparts
