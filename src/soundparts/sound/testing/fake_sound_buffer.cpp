/*
 * Imitates a DirectSound buffer and its notify interface over a byte vector, without playing
 * anything. Each interface call except AddRef and Release is recorded before its arguments or
 * preset results are looked at, so refused calls show up in the log too. Play and Stop change the
 * status, which in turn decides whether Stop signals events and whether new notification positions
 * are accepted. The play cursor moves only when the test sets it.
 */
#include "soundparts/sound/testing/fake_sound_buffer.h"

namespace soundparts {

namespace sound_testing {

void FakeSoundBuffer::Record(std::string call) {
  // The shared log is written first because the next line moves the text away. A fake named "left"
  // adds "left.Stop" there and plain "Stop" to its own list.
  if (log_ != nullptr) log_->push_back(name_ + "." + call);
  calls_.push_back(std::move(call));
}

HRESULT FakeSoundBuffer::QueryInterface(REFIID iid, void** object) {
  if (iid == IID_IDirectSoundNotify) {
    Record("QueryInterface(notify)");
    if (FAILED(queryResult)) {
      *object = nullptr;
      return queryResult;
    }
    // COM hands out a counted reference, so the caller owes a Release; a test sees a forgotten one
    // in References().
    AddRef();
    *object = static_cast<IDirectSoundNotify*>(this);
    return DS_OK;
  }
  Record("QueryInterface(other)");
  *object = nullptr;
  return E_NOINTERFACE;
}

HRESULT FakeSoundBuffer::GetCaps(DSBCAPS* caps) {
  Record("GetCaps");
  // A preset failure returns before the caller's structure is written.
  if (FAILED(capsResult)) return capsResult;
  *caps = DSBCAPS{sizeof(DSBCAPS), capsFlags, static_cast<DWORD>(memory.size()), 0, 0};
  return DS_OK;
}

HRESULT FakeSoundBuffer::GetCurrentPosition(DWORD* play, DWORD* write) {
  Record("GetCurrentPosition");
  if (play != nullptr) *play = playCursor;
  if (write != nullptr) *write = playCursor;
  return DS_OK;
}

HRESULT FakeSoundBuffer::GetFormat(WAVEFORMATEX* /*format*/, DWORD /*sizeAllocated*/,
                                   DWORD* /*sizeWritten*/) {
  Record("GetFormat");
  return DSERR_INVALIDCALL;
}

HRESULT FakeSoundBuffer::GetVolume(LONG* volume) {
  Record("GetVolume");
  *volume = 0;
  return DS_OK;
}

HRESULT FakeSoundBuffer::GetFrequency(DWORD* frequency) {
  Record("GetFrequency");
  *frequency = 22050;
  return DS_OK;
}

HRESULT FakeSoundBuffer::GetStatus(DWORD* result) {
  Record("GetStatus");
  *result = status;
  return DS_OK;
}

HRESULT FakeSoundBuffer::Lock(DWORD offset, DWORD bytes, void** audioPtr1, DWORD* audioBytes1,
                              void** audioPtr2, DWORD* audioBytes2, DWORD /*flags*/) {
  Record("Lock");
  if (FAILED(lockResult)) return lockResult;
  // Without memory there is no address to hand out. When there is some, the range comes back in
  // one piece and never wraps to the start, so offset + bytes must stay within the memory.
  if (memory.empty()) return DSERR_INVALIDCALL;
  locked_ = true;
  *audioPtr1 = memory.data() + offset;
  *audioBytes1 = bytes;
  if (audioPtr2 != nullptr) *audioPtr2 = nullptr;
  if (audioBytes2 != nullptr) *audioBytes2 = 0;
  return DS_OK;
}

HRESULT FakeSoundBuffer::Play(DWORD /*reserved*/, DWORD /*priority*/, DWORD flags) {
  const bool looping = (flags & DSBPLAY_LOOPING) != 0;
  Record(looping ? "Play(looping)" : "Play(once)");
  HRESULT result = DS_OK;
  // Each Play uses up one preset result: with a single DSERR_BUFFERLOST queued, the first call
  // fails and the second returns DS_OK.
  if (!playResults.empty()) {
    result = playResults.front();
    playResults.pop_front();
  }
  // Any result other than DS_OK leaves the status as it was, so a failed Play neither starts nor
  // stops the fake.
  if (result == DS_OK) status = DSBSTATUS_PLAYING | (looping ? DSBSTATUS_LOOPING : 0);
  return result;
}

HRESULT FakeSoundBuffer::SetCurrentPosition(DWORD /*newPosition*/) {
  Record("SetCurrentPosition");
  return DS_OK;
}

HRESULT FakeSoundBuffer::SetFormat(const WAVEFORMATEX* /*format*/) {
  Record("SetFormat");
  return DSERR_INVALIDCALL;
}

HRESULT FakeSoundBuffer::SetVolume(LONG /*volume*/) {
  Record("SetVolume");
  return DS_OK;
}

HRESULT FakeSoundBuffer::SetFrequency(DWORD /*frequency*/) {
  Record("SetFrequency");
  return DS_OK;
}

HRESULT FakeSoundBuffer::Stop() {
  Record("Stop");
  // Stopping a fake that is not playing signals nothing, so a second Stop gives no second
  // notification.
  if ((status & DSBSTATUS_PLAYING) != 0) {
    for (const DSBPOSITIONNOTIFY& position : positions_) {
      if (position.dwOffset == DSBPN_OFFSETSTOP) SetEvent(position.hEventNotify);
    }
  }
  // The status is cleared before afterStop runs, so the hook sees a stopped buffer and may set new
  // positions or a status of its own.
  status = 0;
  if (afterStop) afterStop();
  return DS_OK;
}

HRESULT FakeSoundBuffer::Unlock(void* /*audioPtr1*/, DWORD /*audioBytes1*/, void* /*audioPtr2*/,
                                DWORD /*audioBytes2*/) {
  Record("Unlock");
  // The lock is dropped even when a failing unlockResult is returned.
  locked_ = false;
  return unlockResult;
}

HRESULT FakeSoundBuffer::Restore() {
  Record("Restore");
  return restoreResult;
}

HRESULT FakeSoundBuffer::SetNotificationPositions(DWORD count, const DSBPOSITIONNOTIFY* positions) {
  Record("SetNotificationPositions(" + std::to_string(count) + ")");
  // Playing is checked first, so it wins over a preset positionsResult. A refused call keeps the
  // earlier positions.
  if ((status & DSBSTATUS_PLAYING) != 0) return DSERR_INVALIDCALL;
  if (FAILED(positionsResult)) return positionsResult;
  if (count > 0 && positions == nullptr) return DSERR_INVALIDPARAM;
  if (count == 0 && positions != nullptr) return DSERR_INVALIDPARAM;
  // A count of 0 comes with a null pointer here and empties the list. The event handles are
  // copied, not owned.
  positions_.assign(positions, positions + count);
  return DS_OK;
}

}  // namespace sound_testing

}  // namespace soundparts
