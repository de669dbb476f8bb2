// A stand-in for a DirectSound buffer with its notify interface, over plain memory, that records
// every call: for tests that check the exact calls a component makes and their order, and for
// tests that need a buffer whose results, cursors and status they set.
//
//   sound_testing::FakeSoundBuffer fake(64);
//   buffer->BufferObject = RefPtr<IDirectSoundBuffer>::Share(&fake);
//   buffer->AddNotification(100);
//   EXPECT_EQ(fake.Calls(), (std::vector<std::string>{"QueryInterface(notify)",
//                                                     "SetNotificationPositions(1)"}));
//
// The test owns the fake (it is never freed through Release; the reference count only shows
// whether every reference was given back) and must let the component go before the fake goes.
// Like the platform, Stop on a playing fake signals the events of its end-of-playback
// positions, and SetNotificationPositions is refused while it plays.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "soundparts/dsound/dsound.h"

namespace soundparts {

namespace sound_testing {

class FakeSoundBuffer final : public IDirectSoundBuffer, public IDirectSoundNotify {
 public:
  // `bytes` of memory filled with `fill`; with no memory, Lock fails (DSERR_INVALIDCALL).
  explicit FakeSoundBuffer(DWORD bytes = 0, std::uint8_t fill = 0) : memory(bytes, fill) {}
  // Records its calls into `sharedLog` as "<name>.<call>", for tests that follow the order of
  // calls across several objects.
  FakeSoundBuffer(std::vector<std::string>& sharedLog, std::string name, DWORD bytes,
                  std::uint8_t fill = 0)
      : memory(bytes, fill), log_(&sharedLog), name_(std::move(name)) {}
  ~FakeSoundBuffer() = default;
  FakeSoundBuffer(const FakeSoundBuffer&) = delete;
  FakeSoundBuffer& operator=(const FakeSoundBuffer&) = delete;

  // ---- what the test sets up ----
  std::vector<std::uint8_t> memory;
  DWORD status = 0;                 // DSBSTATUS_* bits that GetStatus reports
  DWORD playCursor = 0;             // GetCurrentPosition reports it for both cursors
  DWORD capsFlags = DSBCAPS_CTRLPOSITIONNOTIFY;  // GetCaps reports them with the memory's size
  std::deque<HRESULT> playResults;  // one per Play; DS_OK once used up
  HRESULT queryResult = DS_OK;      // QueryInterface for the notify interface
  HRESULT positionsResult = DS_OK;  // SetNotificationPositions, when not refused for playing
  HRESULT capsResult = DS_OK;
  HRESULT lockResult = DS_OK;
  HRESULT unlockResult = DS_OK;
  HRESULT restoreResult = DS_OK;
  // Runs inside Stop, after the end-of-playback events were signalled (when set).
  std::function<void()> afterStop;

  // ---- what the test reads ----
  const std::vector<std::string>& Calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }
  // The positions of the last accepted SetNotificationPositions.
  const std::vector<DSBPOSITIONNOTIFY>& Positions() const { return positions_; }
  ULONG References() const { return references_; }
  bool Locked() const { return locked_; }

  // ---- IUnknown ----
  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override { return --references_; }

  // ---- IDirectSoundBuffer ----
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

  // ---- IDirectSoundNotify ----
  HRESULT SetNotificationPositions(DWORD count, const DSBPOSITIONNOTIFY* positions) override;

 private:
  void Record(std::string call);

  std::vector<std::string> calls_;
  std::vector<std::string>* log_ = nullptr;
  std::string name_;
  std::vector<DSBPOSITIONNOTIFY> positions_;
  ULONG references_ = 0;
  bool locked_ = false;
};

}  // namespace sound_testing

}  // namespace soundparts
