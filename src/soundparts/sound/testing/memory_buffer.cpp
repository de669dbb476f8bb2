/*
 * A simpler sound buffer for tests over plain memory, with results preset in its fields. Play and
 * Stop only change the status that GetStatus reports; no sound is played and no event is
 * signalled.
 */
#include "soundparts/sound/testing/memory_buffer.h"

namespace soundparts {

namespace sound_testing {

// Every interface is refused, the notify interface included, so notification positions cannot be
// set through this buffer.
HRESULT MemoryBuffer::QueryInterface(REFIID, void** object) {
  *object = nullptr;
  return E_NOINTERFACE;
}

HRESULT MemoryBuffer::GetCaps(DSBCAPS* caps) {
  Called("GetCaps");
  if (FAILED(capsResult)) return capsResult;
  // Only the size is filled in; the other fields keep what the caller put there.
  caps->dwBufferBytes = static_cast<DWORD>(memory.size());
  return DS_OK;
}

HRESULT MemoryBuffer::GetCurrentPosition(DWORD* play, DWORD* write) {
  *play = *write = playCursor;
  return DS_OK;
}

HRESULT MemoryBuffer::GetStatus(DWORD* value) {
  Called("GetStatus");
  *value = status;
  return DS_OK;
}

HRESULT MemoryBuffer::Lock(DWORD offset, DWORD bytes, void** p1, DWORD* n1, void** p2, DWORD* n2, DWORD) {
  Called("Lock");
  if (FAILED(lockResult)) return lockResult;
  locked = true;
  *p1 = memory.data() + offset;
  *n1 = bytes;
  *p2 = nullptr;
  *n2 = 0;
  return DS_OK;
}

HRESULT MemoryBuffer::Play(DWORD, DWORD, DWORD flags) {
  // The flags appear as a decimal number, so a looping Play reads "Play(1)" and a single one
  // "Play(0)".
  Called("Play(" + std::to_string(flags) + ")");
  HRESULT result = DS_OK;
  if (!playResults.empty()) {
    result = playResults.front();
    playResults.pop_front();
  }
  // Only DS_OK marks the buffer as playing; after another result the old status stands.
  if (result == DS_OK) status = DSBSTATUS_PLAYING | (flags & DSBPLAY_LOOPING ? DSBSTATUS_LOOPING : 0);
  return result;
}

HRESULT MemoryBuffer::Stop() {
  Called("Stop");
  status = 0;
  return DS_OK;
}

HRESULT MemoryBuffer::Unlock(void*, DWORD, void*, DWORD) {
  Called("Unlock");
  locked = false;
  return unlockResult;
}

HRESULT MemoryBuffer::Restore() {
  Called("Restore");
  return restoreResult;
}

}  // namespace sound_testing

}  // namespace soundparts
