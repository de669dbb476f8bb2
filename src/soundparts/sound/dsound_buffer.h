// TDSoundBuffer: a component that owns one DirectSound secondary buffer, its notification
// positions and their events, and plays a whole wave file from memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "soundparts/vcl/component.h"
#include "soundparts/vcl/streams.h"
#include "soundparts/dsound/dsound.h"
#include "soundparts/dsound/ref_ptr.h"
#include "soundparts/wave/wave_file.h"

namespace soundparts {

class TDSoundBuffer : public TComponent {
 public:
  static const TComponentClass& StaticClass() {
    return ComponentClassRecord<TDSoundBuffer, TComponent>("TDSoundBuffer");
  }

  explicit TDSoundBuffer(TComponent* owner) : TDSoundBuffer(owner, StaticClass()) {}
  ~TDSoundBuffer() override;

  // ---- core state ----
  TWaveFile Wave{};
  bool Playing() const { return playing_; }
  void SetPlaying(bool value);
  std::int32_t NotifyIndex = 0;
  const TNotifyEvent& OnNotify() const { return onNotify_; }
  void SetOnNotify(const TNotifyEvent& handler);
  // Entries are owned by the list; an entry's event is closed with it.
  std::vector<std::unique_ptr<DSBPOSITIONNOTIFY>> Notifications;
  TNotifyEvent OnRestore;
  RefPtr<IDirectSoundNotify> NotifyObject;
  RefPtr<IDirectSoundBuffer> BufferObject;

  // ---- loading and playback ----
  // Main thread. Plays from the play cursor; returns the platform's result, and only DS_OK
  // counts as playing. A stop of the previous play that OnNotify has not seen yet is
  // superseded and never delivered; if the play fails, that stop is delivered all the same.
  HRESULT Play(DWORD flags);
  // Main thread. With a handler and an end-of-playback entry last, the stop notification
  // clears the worker's interest; a buffer that ended by itself gets no second one.
  void Stop();
  virtual void FillBufferDesc(DWORD flags, DSBUFFERDESC& desc);
  virtual void LoadFromFile(const std::string& name, DWORD flags);
  void FillBuffer();
  void LoadFromStream(std::unique_ptr<TStream> stream, DWORD flags);

  // ---- notification positions ----
  HRESULT UpdateNotificationPositions();
  std::int32_t AddNotification(DWORD offset);
  void DeleteNotification(std::int32_t index);
  void ClearNotification();

  // ---- for the notification worker (main thread only) ----
  // Set when Stop leaves the clearing of Playing to the stop notification: the worker keeps
  // this buffer's events in its wait list until that notification has been dispatched (or the
  // stop entry deleted, or the buffer plays again), so a rebuild in between cannot lose it.
  bool StopPending() const { return stopPending_; }
  // Records that `entry` (one of Notifications) is being handed to OnNotify: a stop
  // notification ends the wait for it and is the current play's one stop.
  void NoteNotified(const DSBPOSITIONNOTIFY& entry);

 protected:
  TDSoundBuffer(TComponent* owner, const TComponentClass& cls);

 private:
  // ---- notification positions ----
  // Makes NotifyObject the notify interface of the current BufferObject, obtaining it anew
  // when BufferObject has changed since; returns the query's failure code, else DS_OK.
  HRESULT UseCurrentNotifyObject();
  // Takes the buffer out of play for a change of positions; returns whether it was playing.
  bool BeginPositionChange(bool wakeWorker);
  // Applies the positions and restarts a buffer that was playing; returns the text of a
  // rejected apply, for a box shown as the operation's last step.
  std::string FinishPositionChange(bool wasPlaying);
  // DeleteNotification without its box: returns the text to show, if any.
  std::string RemoveNotification(std::int32_t index);
  // Applies the positions with fresh events for the end-of-playback entries, so that a stop
  // signalled before (and maybe taken by the worker already) names an event that no entry owns
  // any more and is dropped. The fresh events are kept only when DirectSound accepts them; the
  // buffer must be stopped. Returns the result of the apply.
  HRESULT ApplyPositionsRenewingStops();

  // ---- playback ----
  bool HasStopEntry() const;
  // Whether an end-of-playback entry's event is signalled and not yet taken by the worker; it
  // stays signalled.
  bool StopSignalWaiting() const;
  void SignalStopEntries() const;
  // The buffer object has been started (again): a new play whose one stop is still to come.
  void NoteStarted();

  bool playing_ = false;
  bool stopPending_ = false;
  // The stop notification of the last start has been handed to OnNotify.
  bool stopNotified_ = false;
  // The component has started the buffer object since its end-of-playback entries last got
  // fresh events: a stop or end of that play may have been signalled on them.
  bool startedSinceRenewal_ = false;
  TNotifyEvent onNotify_;
  // The buffer object that NotifyObject was obtained from (identity only; NotifyObject keeps
  // it alive).
  IDirectSoundBuffer* notifySource_ = nullptr;
};

}  // namespace soundparts
