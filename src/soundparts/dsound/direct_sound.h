// The DirectSound object: creates buffers on its mixer and holds the cooperative level.
#pragma once

#include <memory>

#include "soundparts/dsound/engine/mixer.h"
#include "soundparts/dsound/ref_count.h"
#include "soundparts/dsound/dsound.h"

namespace soundparts {

namespace dsound {

class DirectSound final : public IDirectSound, public RefCounted<DirectSound> {
 public:
  explicit DirectSound(std::shared_ptr<Mixer> mixer) : mixer_(std::move(mixer)) {}
  // Buffers may outlive this object; they keep the mixer, which falls silent for good here.
  ~DirectSound() { mixer_->Shutdown(); }

  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }

  HRESULT CreateSoundBuffer(const DSBUFFERDESC* desc, IDirectSoundBuffer** buffer,
                            IUnknown* outer) override;
  HRESULT DuplicateSoundBuffer(IDirectSoundBuffer* original,
                               IDirectSoundBuffer** duplicate) override;
  HRESULT SetCooperativeLevel(HWND window, DWORD level) override;

 private:
  const std::shared_ptr<Mixer> mixer_;
};

}  // namespace dsound

}  // namespace soundparts
