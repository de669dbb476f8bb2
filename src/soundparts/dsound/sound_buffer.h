// A secondary buffer: sample memory (shared with its duplicates) and one voice of the mixer.
// It is its own notify interface, so a notify reference keeps the buffer alive.
#pragma once

#include <atomic>
#include <memory>

#include "soundparts/dsound/engine/mixer.h"
#include "soundparts/dsound/ref_count.h"
#include "soundparts/dsound/dsound.h"

namespace soundparts {

namespace dsound {

// Both interfaces share the one count in RefCounted, so a reference taken through either is
// released through either, and the object goes with the last of them. The count starts at 1 for
// the creator, and the final delete needs an object made with plain new.
class SoundBuffer final : public IDirectSoundBuffer,
                          public IDirectSoundNotify,
                          public RefCounted<SoundBuffer> {
 public:
  // `format` and `bytes` are checked already; bytes are whole frames.
  static HRESULT Create(const std::shared_ptr<Mixer>& mixer, DWORD flags, const PcmFormat& format,
                        DWORD bytes, IDirectSoundBuffer** out);
  HRESULT Duplicate(const std::shared_ptr<Mixer>& mixer, IDirectSoundBuffer** out);

  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override { return AddRefImpl(); }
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

  HRESULT SetNotificationPositions(DWORD count, const DSBPOSITIONNOTIFY* positions) override;

  // The sample memory comes in as a shared_ptr, so several buffers can hold one block and it is
  // freed with its last holder.
  SoundBuffer(std::shared_ptr<Mixer> mixer, std::shared_ptr<BufferMemory> memory,
              const PcmFormat& format, DWORD flags);
  ~SoundBuffer();

 private:
  bool InMemory(const void* p, DWORD bytes) const;

  const std::shared_ptr<Mixer> mixer_;
  const DWORD flags_;
  // In hundredths of a decibel, as DirectSound counts: 0 is full volume and lower values are
  // quieter. Atomic, so it can be read and set from different threads without a lock.
  std::atomic<LONG> volume_{0};
  // Has no initial value here, unlike volume_, so the constructor has to supply it.
  std::atomic<DWORD> frequency_;
  // Declared last and therefore destroyed first, while mixer_ still keeps the mixer alive.
  Voice voice_;
};

}  // namespace dsound

}  // namespace soundparts
