// TDSound: the program's one sound device component, with the DirectSound object and the
// notification worker, and the global operations that frame its life.
//
// Everything here belongs to the main thread (the thread that ran static initialisation). A
// program calls, in this order: DirectSoundInitialize, SetCooperativeLevel on DirectSoundObject
// and SetPrimaryBufferFormat, then creates and plays its buffers, and at the end
// DirectSoundFinalize and DirectSoundShutdown. Each says below what it needs first.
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

  // Main thread. Programs call DirectSoundInitialize instead, which also sets GlobalDSound.
  // Joins `owner` (may be null: then no buffer is ever registered), starts the worker and
  // creates DirectSoundObject; a failed creation leaves it null and raises nothing. Raises
  // Exception "Nur eine DSound-Komponente möglich!" while another device exists (nothing of
  // this one remains), or when the worker cannot be started.
  explicit TDSound(TComponent* owner);
  // Main thread, through DirectSoundFinalize. Tells the worker to end without waiting for it,
  // destroys every buffer in Buffers (last first), then releases DirectSoundObject.
  ~TDSound() override;

  // Called by the component model (main thread): records a TDSoundBuffer that joins the owner
  // in Buffers and strikes off one that leaves. Raises for a second TDSound joining.
  void Notification(TComponent* component, TOperation operation) override;
  // Main thread. Asks the worker to rebuild its wait list; only signals, never blocks. The
  // buffers call it when what the worker must watch may have changed.
  void WakeThread();

  // Main thread; read only for programs. The buffers created with the device's owner after
  // the device, in the order they joined. Only these get notifications, and the device
  // destroys them when it is destroyed, although their owner owns them.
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

// The program's globals, all empty at start; main thread only.
//
// The one DirectSound object, created by DirectSoundInitialize (never by the program) and held
// by the device: released by DirectSoundFinalize, and at the latest by DirectSoundShutdown.
// Programs use it for SetCooperativeLevel and DuplicateSoundBuffer; they never reset it.
extern RefPtr<IDirectSound> DirectSoundObject;
// The one device, or null: set by DirectSoundInitialize (also when it returned false), set
// null by DirectSoundFinalize. Not owned through this pointer: DirectSoundFinalize frees it.
extern TDSound* GlobalDSound;
// Called in the main thread, with the worker as sender, when a rebuild of the worker's wait
// list finds more notification events due than one wait takes (62): the events that do not
// fit, and those of later buffers, are not watched until a later rebuild finds room. A program
// that assigns it clears it before the handler's object goes.
extern TNotifyEvent OnMaxEventsExceeded;

// Main thread, first of all: creates the device itself, with the DirectSound object on the
// default output (DirectSoundCreate is not called before it). `owner` owns the device and
// must also own the buffers, created after this call, for them to get notifications; it may
// be null only for a program without notifications. Returns whether DirectSoundObject exists
// (false when no output could be opened); either way GlobalDSound is set afterwards and
// DirectSoundFinalize is due. Raises Exception "Nur eine DSound-Komponente möglich!" when a
// device exists already, which then stays as it was.
bool DirectSoundInitialize(TComponent* owner);
// Main thread. Sets the output format of the mixer: channels 1 or 2, 8 or 16 bits per sample,
// samplesPerSec in Hz (100 to 200000). Needs DirectSoundInitialize, else raises Exception
// "Use DirectSoundInitialize first", and the priority cooperative level first
// (DirectSoundObject->SetCooperativeLevel(window or nullptr, DSSCL_PRIORITY)), else returns
// DSERR_PRIOLEVELNEEDED. Returns DirectSound's code and raises nothing for it:
// DSERR_UNINITIALIZED without a DirectSound object, DSERR_BADFORMAT for a format the mixer
// cannot play, or a failure of the output device.
HRESULT SetPrimaryBufferFormat(std::uint16_t channels, std::uint16_t bitsPerSample,
                               std::int32_t samplesPerSec);
// Main thread, before the device's owner is destroyed (in its destroy handler, say): tells the
// worker to end, destroys every buffer in the device's Buffers (pointers to them dangle from
// here on), releases DirectSoundObject and sets GlobalDSound null. Does nothing without a
// device. DirectSoundShutdown follows it at program end.
void DirectSoundFinalize();

// Main thread, at program end, after DirectSoundFinalize (and after the device's owner is
// gone): waits until every started TThread has ended, the worker and the program's own
// threads too, serving synchronized calls meanwhile, then releases a DirectSound object still
// held. A device that is somehow still alive has its worker ended first, so that the wait
// cannot hang; a thread of the program's own that never ends makes it wait forever. Raises
// Exception when called from another thread.
void DirectSoundShutdown();

}  // namespace soundparts
