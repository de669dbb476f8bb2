// The primary buffer: the mixer's output as the caller sees it. Its one real job is SetFormat,
// which switches the output format of the mixer.
#pragma once

#include <memory>

#include "soundparts/dsound/engine/mixer.h"
#include "soundparts/dsound/ref_count.h"
#include "soundparts/dsound/dsound.h"

namespace soundparts {

namespace dsound {

// RefCounted supplies the count behind the COM interface. It starts at 1, so whoever creates the
// object owns the first reference. The last Release deletes through a unique_ptr, so an instance
// has to come from plain new, not from the stack or make_shared.
class PrimaryBuffer final : public IDirectSoundBuffer, public RefCounted<PrimaryBuffer> {
 public:
  PrimaryBuffer(std::shared_ptr<Mixer> mixer, DWORD flags)
      : mixer_(std::move(mixer)), flags_(flags) {}

  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override { return AddRefImpl(); }
  // ReleaseImpl returns a local copy of the count, which stays valid after the object is gone;
  // after a 0 the caller must not touch the buffer.
  ULONG Release() override { return ReleaseImpl(); }

  HRESULT GetCaps(DSBCAPS* caps) override;
  HRESULT GetCurrentPosition(DWORD* playCursor, DWORD* writeCursor) override;
  HRESULT GetFormat(WAVEFORMATEX* format, DWORD sizeAllocated, DWORD* sizeWritten) override;
  HRESULT GetVolume(LONG* volume) override;
  HRESULT GetFrequency(DWORD* frequency) override;
  HRESULT GetStatus(DWORD* status) override;
  HRESULT Lock(DWORD offset, DWORD bytes, void** audioPtr1, DWORD* audioBytes1, void** audioPtr2,
               DWORD* audioBytes2, DWORD flags) override;
  HRESULT Play(DWORD reserved, DWORD priority, DWORD flags) override;
  HRESULT SetCurrentPosition(DWORD newPosition) override;
  HRESULT SetFormat(const WAVEFORMATEX* format) override;
  HRESULT SetVolume(LONG volume) override;
  HRESULT SetFrequency(DWORD frequency) override;
  HRESULT Stop() override;
  HRESULT Unlock(void* audioPtr1, DWORD audioBytes1, void* audioPtr2, DWORD audioBytes2) override;
  HRESULT Restore() override;

 private:
  // Shared, so the mixer lives at least as long as this buffer; const, so a format change acts on
  // this same mixer.
  const std::shared_ptr<Mixer> mixer_;
  const DWORD flags_;
};

}  // namespace dsound

}  // namespace soundparts
