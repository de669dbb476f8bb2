/*
 * Presents the mixer's output through the IDirectSoundBuffer interface without owning any sample
 * memory. Format queries read the mixer's current output format on each call, and SetFormat passes
 * a checked format back to it. The transport calls succeed without effect, while direct writing,
 * seeking and frequency control are refused with fixed codes.
 */
#include "soundparts/dsound/primary_buffer.h"

namespace soundparts {

namespace dsound {

HRESULT PrimaryBuffer::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (!(iid == IID_IUnknown)) return E_NOINTERFACE;
  *object = static_cast<IDirectSoundBuffer*>(this);
  // The pointer handed out counts as a reference of its own, which the caller has to release.
  AddRef();
  return DS_OK;
}

HRESULT PrimaryBuffer::GetCaps(DSBCAPS* caps) {
  if (caps == nullptr || caps->dwSize != sizeof(DSBCAPS)) return DSERR_INVALIDPARAM;
  const PcmFormat format = mixer_->OutputFormat();
  caps->dwFlags = flags_;
  // Dividing first keeps the size a whole number of frames: 11025 Hz gives 1102 frames, so 4408
  // bytes at a block align of 4.
  caps->dwBufferBytes = format.rate / 10 * format.BlockAlign();  // notionally 100 ms
  caps->dwUnlockTransferRate = 0;
  caps->dwPlayCpuOverhead = 0;
  return DS_OK;
}

HRESULT PrimaryBuffer::GetCurrentPosition(DWORD* playCursor, DWORD* writeCursor) {
  if (playCursor != nullptr) *playCursor = 0;
  if (writeCursor != nullptr) *writeCursor = 0;
  return DS_OK;
}

HRESULT PrimaryBuffer::GetFormat(WAVEFORMATEX* format, DWORD sizeAllocated, DWORD* sizeWritten) {
  return CopyOutFormat(mixer_->OutputFormat(), format, sizeAllocated, sizeWritten);
}

HRESULT PrimaryBuffer::GetVolume(LONG* volume) {
  if (volume == nullptr) return DSERR_INVALIDPARAM;
  // Without the control flag from creation the call fails and `*volume` is left as it was.
  if ((flags_ & DSBCAPS_CTRLVOLUME) == 0) return DSERR_CONTROLUNAVAIL;
  *volume = 0;
  return DS_OK;
}

HRESULT PrimaryBuffer::GetFrequency(DWORD*) { return DSERR_CONTROLUNAVAIL; }

HRESULT PrimaryBuffer::GetStatus(DWORD* status) {
  if (status == nullptr) return DSERR_INVALIDPARAM;
  // The mixer keeps the output running for as long as the device is open.
  *status = DSBSTATUS_PLAYING | DSBSTATUS_LOOPING;
  return DS_OK;
}

HRESULT PrimaryBuffer::Lock(DWORD, DWORD, void** audioPtr1, DWORD* audioBytes1, void** audioPtr2,
                            DWORD* audioBytes2, DWORD) {
  // The outputs are cleared before the refusal, so a caller that ignores the result finds null
  // pointers and zero lengths.
  if (audioPtr1 != nullptr) *audioPtr1 = nullptr;
  if (audioBytes1 != nullptr) *audioBytes1 = 0;
  if (audioPtr2 != nullptr) *audioPtr2 = nullptr;
  if (audioBytes2 != nullptr) *audioBytes2 = 0;
  return DSERR_PRIOLEVELNEEDED;  // writing the output directly is not offered
}

HRESULT PrimaryBuffer::Play(DWORD, DWORD, DWORD) { return DS_OK; }

HRESULT PrimaryBuffer::SetCurrentPosition(DWORD) { return DSERR_INVALIDCALL; }

HRESULT PrimaryBuffer::SetFormat(const WAVEFORMATEX* format) {
  // The level is tested before the record, so below DSSCL_PRIORITY even a null format yields
  // DSERR_PRIOLEVELNEEDED.
  if (mixer_->CooperativeLevel().load() < DSSCL_PRIORITY) return DSERR_PRIOLEVELNEEDED;
  PcmFormat parsed;
  const HRESULT hr = ParsePcmFormat(format, &parsed);
  // A rejected record returns the parser's own code and never reaches the mixer.
  if (FAILED(hr)) return hr;
  return mixer_->SetOutputFormat(parsed);
}

HRESULT PrimaryBuffer::SetVolume(LONG volume) {
  if ((flags_ & DSBCAPS_CTRLVOLUME) == 0) return DSERR_CONTROLUNAVAIL;
  if (volume < DSBVOLUME_MIN || volume > DSBVOLUME_MAX) return DSERR_INVALIDPARAM;
  // Even a volume in range is refused, which keeps GetVolume's constant 0 true.
  return DSERR_UNSUPPORTED;
}

HRESULT PrimaryBuffer::SetFrequency(DWORD) { return DSERR_CONTROLUNAVAIL; }

HRESULT PrimaryBuffer::Stop() { return DS_OK; }

HRESULT PrimaryBuffer::Unlock(void*, DWORD, void*, DWORD) { return DSERR_INVALIDCALL; }

HRESULT PrimaryBuffer::Restore() { return DS_OK; }

}  // namespace dsound

}  // namespace soundparts
