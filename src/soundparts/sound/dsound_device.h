// TDSound: the program's one sound device component, with the DirectSound object and the
// notification worker, and the global operations that frame its life.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "soundparts/vcl/component.h"
#include "soundparts/dsound/dsound.h"
#include "soundparts/dsound/ref_ptr.h"

namespace soundparts {

class TDSoundBuffer;
class TDSoundThread;
struct TDSoundThreadLink;

class TDSound final : public TComponent {
 public:
  static const TComponentClass& StaticClass() {
    return ComponentClassRecord<TDSound, TComponent>("TDSound");
  }

  explicit TDSound(TComponent* owner);
  ~TDSound() override;

  void Notification(TComponent* component, TOperation operation) override;
  void WakeThread();

  std::vector<TDSoundBuffer*> Buffers;
  // The worker; it frees itself when its loop ends. Read through the shared link only, which
  // stays valid when the worker has ended by itself: null from then on.
  TDSoundThread* Thread() const;

  // Called by a buffer's destructor: strikes it off the device's list also when its owner
  // destroys it without announcement (an owner that is destroyed before the device).
  static void BufferDestroyed(TDSoundBuffer* buffer);

 private:
  friend void DirectSoundShutdown();

  static TComponent* RefuseSecondDevice(TComponent* owner);

  std::shared_ptr<TDSoundThreadLink> link_;
};

// The program's globals, all empty at start.
extern RefPtr<IDirectSound> DirectSoundObject;
extern TDSound* GlobalDSound;
extern TNotifyEvent OnMaxEventsExceeded;

bool DirectSoundInitialize(TComponent* owner);
HRESULT SetPrimaryBufferFormat(std::uint16_t channels, std::uint16_t bitsPerSample,
                               std::int32_t samplesPerSec);
void DirectSoundFinalize();

// Program end: releases a DirectSound object still held and waits until no worker runs code
// of freed objects any more. Called after the owner of the device component is gone; a device
// that is somehow still alive then has its worker ended, so that the wait cannot hang.
void DirectSoundShutdown();

}  // namespace soundparts
