/*
 * Opens the default output and builds sound buffers on it. DirectSoundCreate obtains an output
 * device, gives it to a mixer, opens the mixer and wraps it in the object whose methods come first
 * here. Those methods check their arguments, then create or copy buffers on that one mixer, or
 * store the cooperative level in it. Result pointers are nulled ahead of the remaining checks, so
 * a rejected call leaves null behind, and exceptions are turned into result codes.
 */
#include "soundparts/dsound/direct_sound.h"

#include <new>

#include "soundparts/dsound/outputs/output_factory.h"
#include "soundparts/dsound/primary_buffer.h"
#include "soundparts/dsound/sound_buffer.h"

namespace soundparts {

namespace dsound {

HRESULT DirectSound::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (!(iid == IID_IUnknown)) return E_NOINTERFACE;
  *object = static_cast<IDirectSound*>(this);
  AddRef();
  return DS_OK;
}

HRESULT DirectSound::CreateSoundBuffer(const DSBUFFERDESC* desc, IDirectSoundBuffer** buffer,
                                       IUnknown* outer) {
  if (buffer == nullptr) return DSERR_INVALIDPARAM;
  *buffer = nullptr;
  if (outer != nullptr) return DSERR_NOAGGREGATION;
  if (desc == nullptr || desc->dwSize != DSBUFFERDESC_SIZE) return DSERR_INVALIDPARAM;
  try {
    if ((desc->dwFlags & DSBCAPS_PRIMARYBUFFER) != 0) {
      // The primary buffer has the mixer's size and format; a caller cannot choose them.
      if (desc->dwBufferBytes != 0 || desc->lpwfxFormat != nullptr) return DSERR_INVALIDPARAM;
      *buffer = new PrimaryBuffer(mixer_, desc->dwFlags);
      return DS_OK;
    }
    if (desc->dwBufferBytes < DSBSIZE_MIN || desc->dwBufferBytes > DSBSIZE_MAX) {
      return DSERR_INVALIDPARAM;
    }
    PcmFormat format;
    // Must succeed before the size is rounded, since the rounding divides by the parsed frame
    // size.
    const HRESULT hr = ParsePcmFormat(desc->lpwfxFormat, &format);
    if (FAILED(hr)) return hr;
    // Drops a trailing partial frame: 1001 bytes of 16-bit stereo, 4 bytes a frame, become 1000.
    // The 4-byte minimum holds one such frame, the largest accepted, so the result cannot be 0.
    const DWORD bytes = desc->dwBufferBytes - desc->dwBufferBytes % format.BlockAlign();
    return SoundBuffer::Create(mixer_, desc->dwFlags, format, bytes, buffer);
  } catch (const std::bad_alloc&) {
    return DSERR_OUTOFMEMORY;
  } catch (...) {
    return DSERR_GENERIC;
  }
}

HRESULT DirectSound::DuplicateSoundBuffer(IDirectSoundBuffer* original,
                                          IDirectSoundBuffer** duplicate) {
  if (duplicate == nullptr) return DSERR_INVALIDPARAM;
  *duplicate = nullptr;
  if (original == nullptr) return DSERR_INVALIDPARAM;
  auto* source = dynamic_cast<SoundBuffer*>(original);
  if (source == nullptr) return DSERR_INVALIDCALL;  // the primary buffer has no copies
  try {
    return source->Duplicate(mixer_, duplicate);
  } catch (const std::bad_alloc&) {
    return DSERR_OUTOFMEMORY;
  } catch (...) {
    return DSERR_GENERIC;
  }
}

HRESULT DirectSound::SetCooperativeLevel(HWND, DWORD level) {
  if (level < DSSCL_NORMAL || level > DSSCL_WRITEPRIMARY) return DSERR_INVALIDPARAM;
  // Kept in the mixer, which the buffers hold too, so the level is not tied to this object's
  // lifetime.
  mixer_->CooperativeLevel().store(level);
  return DS_OK;
}

}  // namespace dsound

HRESULT DirectSoundCreate(const GUID* device, IDirectSound** directSound, IUnknown* outer) noexcept {
  using namespace dsound;
  if (directSound == nullptr) return DSERR_INVALIDPARAM;
  *directSound = nullptr;
  if (outer != nullptr) return DSERR_NOAGGREGATION;
  if (device != nullptr) return DSERR_NODRIVER;  // only the default output is known here
  // The function is noexcept, so an exception leaving it would end the program.
  try {
    std::unique_ptr<OutputDevice> output;
    const HRESULT made = MakeOutput(&output);
    if (FAILED(made)) return made;
    if (output == nullptr) return DSERR_NODRIVER;
    auto mixer = std::make_shared<Mixer>(std::move(output));
    // On failure the local pointer frees the mixer together with the output it took over, and the
    // caller's pointer is still null.
    const HRESULT hr = mixer->Open();
    if (FAILED(hr)) return hr;
    *directSound = new DirectSound(std::move(mixer));
    return DS_OK;
  } catch (const std::bad_alloc&) {
    return DSERR_OUTOFMEMORY;
  } catch (...) {
    return DSERR_GENERIC;
  }
}

}  // namespace soundparts
