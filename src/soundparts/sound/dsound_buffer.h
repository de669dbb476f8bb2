// TDSoundBuffer: a component that owns one DirectSound secondary buffer, its notification
// positions and their events, and plays a whole wave file from memory.
//
// Main thread only, like every sound component: the notification worker touches a buffer only
// in steps that it has the main thread run. Offsets are in bytes of the buffer, volumes in
// 1/100 dB.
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
  // The class record by which the device tells a joining buffer (see vcl/component.h).
  static const TComponentClass& StaticClass() {
    return ComponentClassRecord<TDSoundBuffer, TComponent>("TDSoundBuffer");
  }

  // Created with new; `owner` (may be null) deletes it unless it is deleted first. Only a
  // buffer created after DirectSoundInitialize with the device's owner is registered with the
  // device: only such a buffer gets notifications, and DirectSoundFinalize destroys it.
  explicit TDSoundBuffer(TComponent* owner) : TDSoundBuffer(owner, StaticClass()) {}
  // Closes the entries' events, stops and releases the buffer object. May run inside the
  // buffer's own OnNotify handler (nothing of the buffer is used after the handler returns).
  ~TDSoundBuffer() override;

  // ---- core state ----
  // The wave data of the last load. A static buffer lets go of its file once loaded; a stream
  // keeps it open here until the next load or its destruction.
  TWaveFile Wave{};
  // Whether the component regards the buffer as playing: set by a Play that returned DS_OK,
  // cleared by Stop and by a failed Play. It stays true after a sound played once has reached
  // its end: only the notification of a stop entry (DSBPN_OFFSETSTOP) tells the end (or
  // GetStatus on BufferObject, to a caller that asks).
  bool Playing() const { return playing_; }
  // For the components (Play, Stop); stores the value and, with OnNotify assigned, wakes the
  // worker to rebuild its wait list.
  void SetPlaying(bool value);
  // The index in Notifications of the entry whose event fired, set just before OnNotify runs.
  std::int32_t NotifyIndex = 0;
  // Called in the main thread with the buffer as sender when an entry's event has fired, while
  // the buffer plays and is registered with the device (the stop entry's notification too).
  // The worker has the main thread run it, so it arrives only when that thread serves
  // synchronized calls (TThread::CheckSynchronize); a program that does not serve them gets
  // its notifications late and in a burst. It may delete its sender. An exception that leaves
  // it is shown through ShowException, and the worker goes on.
  const TNotifyEvent& OnNotify() const { return onNotify_; }
  // Main thread; empty to stop the calls. The handler's object must outlive its assignment.
  void SetOnNotify(const TNotifyEvent& handler);
  // The notification positions in the order added, changed through AddNotification,
  // DeleteNotification and ClearNotification only; a load that creates a new buffer object
  // clears them. Entries are owned by the list; an entry's event is closed with it.
  std::vector<std::unique_ptr<DSBPOSITIONNOTIFY>> Notifications;
  // Called by Play, with the buffer as sender, when the buffer's memory was lost and cannot be
  // restored; it loads the sound again (and, as the load clears them, adds its positions
  // again), and Play then plays the new buffer object.
  TNotifyEvent OnRestore;
  // The notify interface of BufferObject, obtained by the first position change after
  // BufferObject changed; one reference owned by the component.
  RefPtr<IDirectSoundNotify> NotifyObject;
  // The DirectSound buffer, one reference owned by the component: created by a load, released
  // by the next load and by destruction. Programs read it to call DirectSound directly (play
  // position, capabilities, volume) and may store one of their own in it, such as a
  // DuplicateSoundBuffer copy (ReleaseAndGetAddressOf), which the component then owns.
  RefPtr<IDirectSoundBuffer> BufferObject;

  // ---- loading and playback ----
  // Plays from the current play position (SetCurrentPosition(0) on BufferObject first to start
  // over), once or with DSBPLAY_LOOPING. A lost buffer is restored, or reloaded through
  // OnRestore, and played again. Returns DirectSound's code and raises nothing for it; Playing
  // becomes true for DS_OK only. A stop of the previous play whose notification has not been
  // delivered yet is superseded by a play that starts and never reaches OnNotify; when the
  // play fails, that stop is delivered all the same. Needs BufferObject, else raises Exception
  // "TDSoundBuffer.Play: BufferObject = nil".
  HRESULT Play(DWORD flags);
  // Stops the buffer, keeping its play position, and clears Playing. Stopping a buffer that
  // still plays signals its stop entries (DSBPN_OFFSETSTOP), whose notification tells the end;
  // a buffer played once that has reached its end had its one stop notification then and gets
  // no second. Does nothing while Playing is false; raises Exception
  // "TDSoundBuffer.Stop: BufferObject = nil" when Playing is true without a buffer object.
  void Stop();
  // Describes the buffer that a load creates: `flags` plus DSBCAPS_STATIC, the whole data
  // chunk, the wave's format. Called by LoadFromStream after the wave has been opened.
  virtual void FillBufferDesc(DWORD flags, DSBUFFERDESC& desc);
  // Loads the wave file `name` as LoadFromStream does, with the same `flags` (among them
  // DSBCAPS_CTRLPOSITIONNOTIFY for notification positions); raises Exception
  // "Cannot open file <name>" when it cannot be opened.
  virtual void LoadFromFile(const std::string& name, DWORD flags);
  // Copies the wave data from the current read position into the whole buffer. Needs
  // BufferObject, else raises Exception "TDSoundBuffer.FillBuffer: BufferObject = nil"; raises
  // "EOF beim Lesen der Audiodaten" when the data run out, and CheckResult's exceptions.
  void FillBuffer();
  // Needs DirectSoundInitialize to have created DirectSoundObject. Creates a new buffer object
  // from the wave in `stream` (taken over) with the DirectSound capability flags `flags`:
  // DSBCAPS_CTRLPOSITIONNOTIFY for notification positions, DSBCAPS_CTRLVOLUME for SetVolume,
  // DSBCAPS_CTRLFREQUENCY for SetFrequency; no flag can be added later. Fills the buffer and
  // clears every notification position: add them after the load. A stream that is no wave the
  // reader accepts raises nothing and keeps the previous sound: Wave then tells why (ErrorCode
  // not 0, or a format tag other than WAVE_FORMAT_PCM). Raises Exception
  // "Pufferobjekt anlegen: <text>" when the buffer object cannot be created, and FillBuffer's.
  void LoadFromStream(std::unique_ptr<TStream> stream, DWORD flags);

  // ---- notification positions ----
  // Each position change stops a playing buffer for a moment and restarts it where it was, as
  // DirectSound takes positions only from a stopped buffer. A DirectSound failure is shown in
  // a message box (ShowMessage), not raised.

  // Hands the whole list of positions to DirectSound and returns its code: DSERR_INVALIDCALL
  // while the buffer plays, the query's failure without a notify interface.
  HRESULT UpdateNotificationPositions();
  // Adds a position at `offset`, a byte offset below the buffer's size or DSBPN_OFFSETSTOP
  // for the stop of playback, with an event of its own; returns the new entry's index. A
  // larger offset is refused by DirectSound (shown) and stays in the list. Needs a buffer
  // object loaded with DSBCAPS_CTRLPOSITIONNOTIFY (and a DirectSound that offers position
  // notification): without, shows the error text and returns -1, adding nothing. Raises
  // Exception "TDSoundBuffer.AddNotification: BufferObject = nil" without a buffer object.
  std::int32_t AddNotification(DWORD offset);
  // Removes the entry at `index` and closes its event; later entries move down by one. An index
  // outside the list does nothing. Raises Exception
  // "TDSoundBuffer.DeleteNotification: BufferObject = nil" without a buffer object.
  void DeleteNotification(std::int32_t index);
  // Removes every entry, keeping OnNotify. Raises Exception
  // "TDSoundBuffer.ClearNotification: BufferObject = nil" without a buffer object.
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
