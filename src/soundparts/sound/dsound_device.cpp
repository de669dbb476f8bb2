#include "soundparts/sound/dsound_device.h"

#include <algorithm>

#include "soundparts/vcl/exception.h"
#include "soundparts/sound/dsound_buffer.h"
#include "soundparts/sound/dsound_thread.h"

namespace soundparts {

RefPtr<IDirectSound> DirectSoundObject;
TDSound* GlobalDSound = nullptr;
TNotifyEvent OnMaxEventsExceeded;

namespace {

const char* const kOnlyOneDevice = "Nur eine DSound-Komponente m\xF6glich!";

// The one device of the program, whichever way it was created. A second one would overwrite
// DirectSoundObject and GlobalDSound, and its destruction would release the first one's object.
TDSound* liveDevice = nullptr;

// A joining buffer is still inside its base constructor, where a checked downcast would find a
// plain TComponent. Its address is the buffer's (single inheritance, the component first); it
// is only stored here and used once the buffer is complete.
TDSoundBuffer* JoiningBuffer(TComponent* component) {
  return reinterpret_cast<TDSoundBuffer*>(component);
}

}  // namespace

TComponent* TDSound::RefuseSecondDevice(TComponent* owner) {
  if (liveDevice != nullptr) throw Exception(kOnlyOneDevice);
  return owner;
}

TDSound::TDSound(TComponent* owner)
    : TComponent(RefuseSecondDevice(owner), StaticClass()),
      link_(std::make_shared<TDSoundThreadLink>()) {
  new TDSoundThread(link_);  // frees itself when its loop ends
  DirectSoundCreate(nullptr, DirectSoundObject.ReleaseAndGetAddressOf(), nullptr);
  liveDevice = this;
}

TDSound::~TDSound() {
  // The worker may have ended already; the link outlives it.
  link_->TerminateAndWake();
  // Last first; each buffer's removal announcement then finds nothing more to strike off.
  while (!Buffers.empty()) {
    TDSoundBuffer* last = Buffers.back();
    Buffers.pop_back();
    delete last;
  }
  // After the buffers, so that every DirectSound buffer is released before the object.
  DirectSoundObject.Reset();
  if (GlobalDSound == this) GlobalDSound = nullptr;
  if (liveDevice == this) liveDevice = nullptr;
}

TDSoundThread* TDSound::Thread() const { return link_->Thread.load(std::memory_order_acquire); }

void TDSound::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  if (operation == TOperation::opInsert) {
    if (component != this && component->Is<TDSound>()) throw Exception(kOnlyOneDevice);
    if (component->Is<TDSoundBuffer>()) Buffers.push_back(JoiningBuffer(component));
  } else {
    // By identity: the leaving component's own clean-up is done, only its address is left.
    std::erase_if(Buffers, [component](TDSoundBuffer* buffer) {
      return static_cast<TComponent*>(buffer) == component;
    });
  }
}

void TDSound::WakeThread() { SetEvent(link_->WakeEvent); }

void TDSound::BufferDestroyed(TDSoundBuffer* buffer) {
  if (liveDevice != nullptr) std::erase(liveDevice->Buffers, buffer);
}

bool DirectSoundInitialize(TComponent* owner) {
  auto* device = new TDSound(owner);  // owned by `owner`; destroyed by DirectSoundFinalize
  GlobalDSound = device;
  return static_cast<bool>(DirectSoundObject);
}

HRESULT SetPrimaryBufferFormat(std::uint16_t channels, std::uint16_t bitsPerSample,
                               std::int32_t samplesPerSec) {
  if (GlobalDSound == nullptr) throw Exception("Use DirectSoundInitialize first");
  if (!DirectSoundObject) return DSERR_UNINITIALIZED;

  DSBUFFERDESC desc{};
  desc.dwSize = DSBUFFERDESC_SIZE;
  desc.dwFlags = DSBCAPS_PRIMARYBUFFER;
  RefPtr<IDirectSoundBuffer> primary;  // released on every way out
  const HRESULT created =
      DirectSoundObject->CreateSoundBuffer(&desc, primary.ReleaseAndGetAddressOf(), nullptr);
  if (FAILED(created)) return created;

  WAVEFORMATEX format{};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = channels;
  format.nSamplesPerSec = static_cast<DWORD>(samplesPerSec);
  format.wBitsPerSample = bitsPerSample;
  format.nBlockAlign = static_cast<WORD>(channels * (bitsPerSample / 8));
  format.nAvgBytesPerSec = format.nBlockAlign * static_cast<DWORD>(samplesPerSec);
  format.cbSize = 0;
  return primary->SetFormat(&format);
}

void DirectSoundFinalize() {
  if (GlobalDSound == nullptr) return;
  delete GlobalDSound;
  GlobalDSound = nullptr;
}

void DirectSoundShutdown() {
  // A device that outlived its owner must not keep its worker waiting forever.
  if (liveDevice != nullptr) liveDevice->link_->TerminateAndWake();
  TThread::WaitForAllThreads();
  DirectSoundObject.Reset();
}

}  // namespace soundparts
