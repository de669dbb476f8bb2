// A stand-in for a DirectSound buffer over plain memory, whose results, cursors and status the
// test sets. The test owns it (it is never freed through Release); the reference count only
// shows whether every reference was given back.
//
//   sound_testing::MemoryBuffer buffer(16);
//   buffer.lockResult = DSERR_INVALIDPARAM;
//   stream.BufferObject = RefPtr<IDirectSoundBuffer>::Share(&buffer);
//
// A fake that records calls derives from it and overrides Called.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "soundparts/dsound/dsound.h"

namespace soundparts {

namespace sound_testing {

class MemoryBuffer : public IDirectSoundBuffer {
 public:
  explicit MemoryBuffer(DWORD bytes, std::uint8_t fill = 0) : memory(bytes, fill) {}
  virtual ~MemoryBuffer() = default;
  MemoryBuffer(const MemoryBuffer&) = delete;
  MemoryBuffer& operator=(const MemoryBuffer&) = delete;

  int refs = 0;
  std::vector<std::uint8_t> memory;
  DWORD playCursor = 0;             // GetCurrentPosition reports it for both cursors
  std::deque<HRESULT> playResults;  // one per Play; DS_OK once used up
  HRESULT capsResult = DS_OK;
  HRESULT lockResult = DS_OK;
  HRESULT unlockResult = DS_OK;
  HRESULT restoreResult = DS_OK;
  DWORD status = 0;  // set by a successful Play, cleared by Stop
  bool locked = false;

  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override { return static_cast<ULONG>(++refs); }
  ULONG Release() override { return static_cast<ULONG>(--refs); }

  HRESULT GetCaps(DSBCAPS* caps) override;
  HRESULT GetCurrentPosition(DWORD* play, DWORD* write) override;
  HRESULT GetFormat(WAVEFORMATEX*, DWORD, DWORD*) override { return DSERR_UNSUPPORTED; }
  HRESULT GetVolume(LONG*) override { return DSERR_UNSUPPORTED; }
  HRESULT GetFrequency(DWORD*) override { return DSERR_UNSUPPORTED; }
  HRESULT GetStatus(DWORD* value) override;
  HRESULT Lock(DWORD offset, DWORD bytes, void** p1, DWORD* n1, void** p2, DWORD* n2, DWORD flags) override;
  HRESULT Play(DWORD reserved, DWORD priority, DWORD flags) override;
  HRESULT SetCurrentPosition(DWORD) override { return DS_OK; }
  HRESULT SetFormat(const WAVEFORMATEX*) override { return DSERR_UNSUPPORTED; }
  HRESULT SetVolume(LONG) override { return DS_OK; }
  HRESULT SetFrequency(DWORD) override { return DS_OK; }
  HRESULT Stop() override;
  HRESULT Unlock(void*, DWORD, void*, DWORD) override;
  HRESULT Restore() override;

 protected:
  // Told of GetCaps, GetStatus, Lock, Play(<flags>), Stop, Unlock and Restore as they come.
  virtual void Called(const std::string&) {}
};

}  // namespace sound_testing

}  // namespace soundparts
