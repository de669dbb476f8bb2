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
  HRESULT Play(DWORD flags);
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
  void SetStopPending(bool value) { stopPending_ = value; }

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

  bool playing_ = false;
  bool stopPending_ = false;
  TNotifyEvent onNotify_;
  // The buffer object that NotifyObject was obtained from (identity only; NotifyObject keeps
  // it alive).
  IDirectSoundBuffer* notifySource_ = nullptr;
};

}  // namespace soundparts
