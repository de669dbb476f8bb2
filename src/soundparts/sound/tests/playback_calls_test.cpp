// Play, Stop and loading of TDSoundBuffer against recording fakes of the DirectSound objects,
// so that the exact calls and their order can be checked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "soundparts/vcl/exception.h"
#include "soundparts/vcl/streams.h"
#include "soundparts/sound/dsound_buffer.h"
#include "soundparts/sound/dsound_device.h"
#include "soundparts/sound/testing/fake_sound_buffer.h"
#include "soundparts/sound/testing/test_support.h"
#include "soundparts/sound/results.h"
#include "soundparts/wave/testing/riff_builder.h"

namespace soundparts {

namespace {

using sound_testing::ErrorOf;
using wave_test::Bytes;
using wave_test::CountedStream;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ---- wave bytes ----

// 8-bit mono PCM at 22050 Hz; the data chunk's header states `statedSize` (default: the data's).
Bytes WaveBytes(const Bytes& data, std::optional<std::uint32_t> statedSize = {}) {
  return wave_test::PcmWave(wave_test::kMono8, data, statedSize);
}

// Values step by three and wrap at 256: seed 5 gives 5, 8, 11 and so on. Different seeds give
// different contents, so a test can tell which load filled a buffer.
Bytes Pattern(std::size_t n, std::uint8_t seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 3);
  return out;
}

std::unique_ptr<TStream> MemoryStream(Bytes bytes) {
  return std::make_unique<TMemoryStream>(std::move(bytes));
}

// ---- recording fakes: buffers that log into one log as "<name>.<call>" ----

using CallLog = std::vector<std::string>;

using FakeBuffer = sound_testing::FakeSoundBuffer;

// Hands out the buffers queued in `next`, or fails with `createResult`.
class FakeDirectSound final : public IDirectSound {
 public:
  explicit FakeDirectSound(CallLog& log) : log_(log) {}

  // Starts at zero and only counts. Release deletes nothing at zero, because the fixture owns the
  // fake as a plain member.
  int refs = 0;
  HRESULT createResult = DS_OK;
  std::deque<FakeBuffer*> next;
  DSBUFFERDESC lastDesc{};

  HRESULT QueryInterface(REFIID, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return static_cast<ULONG>(++refs); }
  ULONG Release() override { return static_cast<ULONG>(--refs); }
  HRESULT CreateSoundBuffer(const DSBUFFERDESC* desc, IDirectSoundBuffer** buffer,
                            IUnknown*) override {
    // Logged before the outcome is decided, so a failed creation appears in the log too.
    log_.push_back("CreateSoundBuffer(" + std::to_string(desc->dwBufferBytes) + ")");
    // A copy, so the descriptor can still be checked after the call. Its lpwfxFormat stays a
    // pointer to the caller's format.
    lastDesc = *desc;
    *buffer = nullptr;
    if (FAILED(createResult)) return createResult;
    // front() needs a non-empty queue: a test whose load gets as far as a successful creation must
    // fill `next` first.
    FakeBuffer* made = next.front();
    next.pop_front();
    // By COM convention the caller receives a reference of its own to release. The tests that
    // expect References() to come back to zero depend on this count.
    made->AddRef();
    *buffer = made;
    return DS_OK;
  }
  HRESULT DuplicateSoundBuffer(IDirectSoundBuffer*, IDirectSoundBuffer**) override {
    return DSERR_UNSUPPORTED;
  }
  HRESULT SetCooperativeLevel(HWND, DWORD) override { return DS_OK; }

 private:
  CallLog& log_;
};

class Handlers : public TObject {
 public:
  // Plays the part of an owner that reloads a lost sound from inside Play. It swaps BufferObject
  // on the sender, or clears it when `replacement` is null, so Play must look at BufferObject
  // again afterwards.
  void Restore(TObject* sender) {
    senders.push_back(sender);
    auto* sound = static_cast<TDSoundBuffer*>(sender);
    sound->BufferObject = replacement ? RefPtr<IDirectSoundBuffer>::Share(replacement) : nullptr;
  }
  void Notify(TObject*) {}

  std::vector<TObject*> senders;
  IDirectSoundBuffer* replacement = nullptr;
};

class PlaybackCalls : public ::testing::Test {
 protected:
  // A load creates its buffer through this global. TearDown destroys the component before emptying
  // it, so the component lets go of its buffers while the fakes still exist.
  void SetUp() override { DirectSoundObject = RefPtr<IDirectSound>::Share(&directSound); }
  void TearDown() override {
    sound.reset();
    DirectSoundObject.Reset();
  }

  // Bypasses loading: no CreateSoundBuffer is logged, and the queue in `next` is untouched.
  void Store(FakeBuffer& buffer) { sound->BufferObject = RefPtr<IDirectSoundBuffer>::Share(&buffer); }

  // Puts the component into the state the demo's stream has while it plays: positions, a
  // handler, and Playing true.
  void PlayWithPositions(FakeBuffer& buffer) {
    Store(buffer);
    sound->AddNotification(10);
    sound->AddNotification(DSBPN_OFFSETSTOP);
    ASSERT_EQ(sound->Play(DSBPLAY_LOOPING), DS_OK);
    ASSERT_TRUE(sound->Playing());
    // Drops the calls made during setup, so that a test sees just what its own action causes.
    log.clear();
  }

  // Gives the first position, or log.size() if the call is absent. Comparing with log.size()
  // therefore checks presence. In a comparison of two calls, a missing first one fails, but a
  // missing second one passes, so its presence has to be shown separately.
  std::size_t IndexOf(const std::string& call) const {
    return static_cast<std::size_t>(std::find(log.begin(), log.end(), call) - log.begin());
  }

  // Declared ahead of the fakes, which keep a reference to it. Members are destroyed in reverse
  // order, so the log outlives them.
  CallLog log;
  FakeDirectSound directSound{log};
  FakeBuffer first{log, "A", 64, 0xEE};
  FakeBuffer second{log, "B", 64, 0xEE};
  Handlers handlers;
  std::unique_ptr<TDSoundBuffer> sound = std::make_unique<TDSoundBuffer>(nullptr);
};

// ---- Play ----

TEST_F(PlaybackCalls, PlayWithoutBufferObjectRaisesAndChangesNothing) {
  EXPECT_EQ(ErrorOf([&] { sound->Play(0); }), "TDSoundBuffer.Play: BufferObject = nil");
  EXPECT_FALSE(sound->Playing());
}

// The value 1 is a success code by the sign rule of HRESULT, yet Play must not take it for a
// running sound. Each result is also handed back unchanged.
TEST_F(PlaybackCalls, OnlyExactlyDsOkCountsAsPlaying) {
  struct Case {
    HRESULT result;
    bool playing;
  };
  for (Case c : {Case{DS_OK, true}, Case{1, false}, Case{DSERR_INVALIDCALL, false}}) {
    Store(first);
    sound->Play(0);  // start from Playing true, so that a false result has to clear it
    first.playResults = {c.result};
    EXPECT_EQ(sound->Play(DSBPLAY_LOOPING), c.result);
    EXPECT_EQ(sound->Playing(), c.playing) << std::hex << c.result;
  }
  // The last case failed with a code other than a lost buffer. Its Play being the final entry
  // shows that no Restore was tried.
  EXPECT_EQ(log.back(), "A.Play(looping)");
}

TEST_F(PlaybackCalls, LostBufferRestoredPlaysAgain) {
  Store(first);
  first.playResults = {DSERR_BUFFERLOST, DS_OK};
  EXPECT_EQ(sound->Play(0), DS_OK);
  EXPECT_THAT(log, ElementsAre("A.Play(once)", "A.Restore", "A.Play(once)"));
  EXPECT_TRUE(sound->Playing());
}

TEST_F(PlaybackCalls, LostBufferThatCannotBeRestoredWithoutHandlerStaysLost) {
  Store(first);
  // A first successful play makes Playing true, so the check below proves that the failure cleared
  // it.
  sound->Play(0);
  first.playResults = {DSERR_BUFFERLOST};
  first.restoreResult = DSERR_BUFFERLOST;
  EXPECT_EQ(sound->Play(0), DSERR_BUFFERLOST);
  EXPECT_FALSE(sound->Playing());
}

TEST_F(PlaybackCalls, LostBufferReloadedByOnRestorePlaysTheNewBufferObject) {
  Store(first);
  first.playResults = {DSERR_BUFFERLOST};
  first.restoreResult = DSERR_GENERIC;
  // An error that only B gives: getting it back from Play proves that the result comes from the
  // second buffer and not from A's loss or failed Restore.
  second.playResults = {DSERR_OUTOFMEMORY};
  handlers.replacement = &second;
  sound->OnRestore = TNotifyEvent::Of<&Handlers::Restore>(&handlers);

  EXPECT_EQ(sound->Play(0), DSERR_OUTOFMEMORY);
  EXPECT_THAT(handlers.senders, ElementsAre(sound.get()));
  EXPECT_THAT(log, ElementsAre("A.Play(once)", "A.Restore", "B.Play(once)"));
  EXPECT_FALSE(sound->Playing());
  // Once the handler has replaced A, nothing may still hold it, including Play itself.
  EXPECT_EQ(first.References(), 0u);
}

TEST_F(PlaybackCalls, OnRestoreLeavingNoBufferObjectGivesUp) {
  Store(first);
  first.playResults = {DSERR_BUFFERLOST};
  first.restoreResult = DSERR_GENERIC;
  handlers.replacement = nullptr;
  sound->OnRestore = TNotifyEvent::Of<&Handlers::Restore>(&handlers);

  // The caller gets the original loss, not the DSERR_GENERIC that Restore returned.
  EXPECT_EQ(sound->Play(0), DSERR_BUFFERLOST);
  EXPECT_EQ(handlers.senders.size(), 1u);
  EXPECT_FALSE(sound->Playing());
}

// ---- Stop ----

TEST_F(PlaybackCalls, StopWhileNotPlayingDoesNothingEvenWithoutBufferObject) {
  sound->Stop();
  Store(first);
  sound->Stop();
  EXPECT_TRUE(log.empty());
}

// Clearing BufferObject leaves Playing true, so Stop gets past its early return and finds nothing
// to stop.
TEST_F(PlaybackCalls, StopWhilePlayingWithoutBufferObjectRaises) {
  Store(first);
  sound->Play(0);
  sound->BufferObject = nullptr;
  EXPECT_EQ(ErrorOf([&] { sound->Stop(); }), "TDSoundBuffer.Stop: BufferObject = nil");
}

// A stop is pending only if there is both a handler to receive it and a DSBPN_OFFSETSTOP position
// to signal it. The second case lacks the position, the third the handler.
TEST_F(PlaybackCalls, StopLeavesPlayingToTheStopNotificationOnlyWhenOneWillCome) {
  struct Case {
    bool handler;
    DWORD lastOffset;
    bool pending;
  };
  for (Case c : {Case{true, DSBPN_OFFSETSTOP, true}, Case{true, 20, false},
                 Case{false, DSBPN_OFFSETSTOP, false}}) {
    // A new component for each case, so that no position or handler carries over from the one
    // before.
    sound = std::make_unique<TDSoundBuffer>(nullptr);
    Store(first);
    sound->AddNotification(c.lastOffset);
    if (c.handler) sound->SetOnNotify(TNotifyEvent::Of<&Handlers::Notify>(&handlers));
    sound->Play(DSBPLAY_LOOPING);
    log.clear();

    sound->Stop();
    EXPECT_FALSE(sound->Playing());
    EXPECT_EQ(sound->StopPending(), c.pending) << c.handler << " " << c.lastOffset;
    // Relying on the notification, Stop first asks whether the buffer is still playing.
    if (c.pending) {
      EXPECT_THAT(log, ElementsAre("A.GetStatus", "A.Stop"));
    } else {
      EXPECT_THAT(log, ElementsAre("A.Stop"));
    }
  }
}

// ---- loading ----

TEST_F(PlaybackCalls, LoadDescribesAStaticBufferOfTheWholeDataChunk) {
  directSound.next = {&first};
  sound->LoadFromStream(MemoryStream(WaveBytes(Pattern(64, 5))), DSBCAPS_CTRLVOLUME);

  const DSBUFFERDESC& desc = directSound.lastDesc;
  // Written as a number rather than sizeof, so the test does not silently follow a change in the
  // struct's size.
  EXPECT_EQ(desc.dwSize, 20u);
  EXPECT_EQ(desc.dwFlags, DSBCAPS_CTRLVOLUME | DSBCAPS_STATIC);
  EXPECT_EQ(desc.dwBufferBytes, 64u);
  EXPECT_EQ(desc.dwReserved, 0u);
  // Compares addresses: the descriptor must point at the component's own Wave.Format, not at a
  // temporary copy.
  EXPECT_EQ(desc.lpwfxFormat, &sound->Wave.Format);
  EXPECT_EQ(first.memory, Pattern(64, 5));
  EXPECT_THAT(log, ElementsAre("CreateSoundBuffer(64)", "A.GetCaps", "A.Lock", "A.Unlock"));
  EXPECT_FALSE(first.Locked());
}

TEST_F(PlaybackCalls, ReloadStopsTheOldBufferAndLetsGoOfItsNotifyInterface) {
  directSound.next = {&second};
  Store(first);
  sound->AddNotification(10);  // the notify interface now holds a reference to A as well
  sound->LoadFromStream(MemoryStream(WaveBytes(Pattern(64, 1))), 0);

  // The component is not playing here, and its own Stop would then do nothing, so the load has to
  // stop the old buffer directly. It does so before creating the new one.
  EXPECT_LT(IndexOf("A.Stop"), IndexOf("CreateSoundBuffer(64)"));
  // Zero means that both holders let go: BufferObject and the notify interface obtained for the
  // position.
  EXPECT_EQ(first.References(), 0u);
  EXPECT_EQ(sound->BufferObject.Get(), &second);
  EXPECT_TRUE(sound->Notifications.empty());
}

// Loading removes the positions, and changing positions restarts a playing sound. That restart
// must reach the new buffer only after its data is in, or it would play unfilled memory.
TEST_F(PlaybackCalls, LoadWhilePlayingWithPositionsFillsTheNewBufferBeforeItStarts) {
  directSound.next = {&second};
  PlayWithPositions(first);
  sound->LoadFromStream(MemoryStream(WaveBytes(Pattern(64, 9))), 0);

  ASSERT_LT(IndexOf("B.Play(once)"), log.size());  // the positions' removal restarted it
  EXPECT_LT(IndexOf("B.Unlock"), IndexOf("B.Play(once)"));
  // A single call reaches the old buffer. If the positions were removed while A was still in
  // place, its restart would add more.
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& s) { return s.rfind("A.", 0) == 0; }), 1);
  EXPECT_EQ(second.memory, Pattern(64, 9));
  EXPECT_TRUE(sound->Notifications.empty());
  EXPECT_TRUE(sound->Playing());
}

TEST_F(PlaybackCalls, ShortDataChunkUnlocksRaisesAndStillClearsThePositions) {
  directSound.next = {&second};
  PlayWithPositions(first);
  // The header claims 64 bytes, the file holds 40.
  EXPECT_EQ(ErrorOf([&] { sound->LoadFromStream(MemoryStream(WaveBytes(Pattern(40, 2), 64)), 0); }),
            "EOF beim Lesen der Audiodaten");
  // The buffer was locked when the read ran out, so it has to be unlocked before the exception
  // leaves the load.
  EXPECT_LT(IndexOf("B.Unlock"), log.size());
  EXPECT_FALSE(second.Locked());
  EXPECT_TRUE(sound->Notifications.empty());
  EXPECT_NE(sound->Wave.Stream, nullptr);  // kept until the next load
}

TEST_F(PlaybackCalls, FailedCreationLeavesNoBufferAndNotPlaying) {
  PlayWithPositions(first);
  directSound.createResult = DSERR_OUTOFMEMORY;
  EXPECT_EQ(ErrorOf([&] { sound->LoadFromStream(MemoryStream(WaveBytes(Pattern(64, 1))), 0); }),
            "Pufferobjekt anlegen: " + DirectSoundErrorText(DSERR_OUTOFMEMORY));
  // The old buffer is given up before creation is tried, so a failure does not bring the earlier
  // sound back.
  EXPECT_EQ(sound->BufferObject, nullptr);
  EXPECT_FALSE(sound->Playing());
  EXPECT_EQ(first.References(), 0u);
  // Playing is already false, so Stop returns before it needs a BufferObject. Had Playing stayed
  // true, this call would raise.
  EXPECT_EQ(ErrorOf([&] { sound->Stop(); }), "(nothing raised)");
}

// With no object to call, the load reports DSERR_UNINITIALIZED under the same context as a failed
// creation.
TEST_F(PlaybackCalls, LoadWithoutDirectSoundObjectReportsItUninitialized) {
  DirectSoundObject.Reset();
  EXPECT_EQ(ErrorOf([&] { sound->LoadFromStream(MemoryStream(WaveBytes(Pattern(64, 1))), 0); }),
            "Pufferobjekt anlegen: " + DirectSoundErrorText(DSERR_UNINITIALIZED));
}

TEST_F(PlaybackCalls, FailedCapsOrLockRaiseWithTheirContext) {
  struct Case {
    HRESULT caps;
    HRESULT lock;
    std::string message;
  };
  for (const Case& c :
       {Case{DSERR_BUFFERLOST, DS_OK, "TDSoundBuffer.LoadFromStream: GetCaps: "},
        Case{DS_OK, DSERR_BUFFERLOST, "TDSoundBuffer.LoadFromStream: Lock: "}}) {
    // Lives for one round only, so the component must release it before the round ends.
    FakeBuffer made(log, "C", 64, 0xEE);
    made.capsResult = c.caps;
    made.lockResult = c.lock;
    directSound.next = {&made};
    EXPECT_EQ(ErrorOf([&] { sound->LoadFromStream(MemoryStream(WaveBytes(Pattern(64, 1))), 0); }),
              c.message + DirectSoundErrorText(DSERR_BUFFERLOST));
    // Destroys the component while `made` still exists. The count then shows that a load failing
    // halfway leaks no reference.
    sound.reset();
    EXPECT_EQ(made.References(), 0u);
    sound = std::make_unique<TDSoundBuffer>(nullptr);
  }
}

// Unrecognised data is no error here: the load returns without raising. The empty log shows that
// the format is checked before the old buffer is even stopped.
TEST_F(PlaybackCalls, StreamThatIsNotAWaveKeepsTheEarlierSound) {
  Store(first);
  sound->LoadFromStream(MemoryStream(Bytes{'n', 'o', 't', ' ', 'a', ' ', 'w', 'a', 'v', 'e'}), 0);
  EXPECT_EQ(sound->BufferObject.Get(), &first);
  EXPECT_TRUE(log.empty());
}

TEST_F(PlaybackCalls, EveryStreamIsReleasedExactlyOnce) {
  directSound.next = {&first, &second};
  int firstReleased = 0;
  int secondReleased = 0;
  sound->LoadFromStream(std::make_unique<CountedStream>(WaveBytes(Pattern(64, 1)), firstReleased), 0);
  sound->LoadFromStream(std::make_unique<CountedStream>(WaveBytes(Pattern(64, 2)), secondReleased), 0);
  // The second load releases the first stream. Destroying the component below must release the
  // second without releasing the first again.
  EXPECT_EQ(firstReleased, 1);
  EXPECT_EQ(first.References(), 0u);
  sound.reset();
  EXPECT_EQ(firstReleased, 1);
  EXPECT_EQ(secondReleased, 1);
  EXPECT_EQ(second.References(), 0u);
}

class PlaybackFiles : public PlaybackCalls {
 protected:
  sound_testing::TempFolder files{"playback_calls"};
};

TEST_F(PlaybackFiles, LoadFromFileKeepsTheDataAndLetsGoOfTheFile) {
  directSound.next = {&first};
  sound->LoadFromFile(files.Write("sound.wav", WaveBytes(Pattern(64, 4))), 0);
  EXPECT_EQ(first.memory, Pattern(64, 4));
  // After a load from a file the stream is gone, so the file is not kept open, while DataSize
  // still describes the loaded sound.
  EXPECT_EQ(sound->Wave.Stream, nullptr);
  EXPECT_EQ(sound->Wave.DataSize, 64);
}

TEST_F(PlaybackFiles, MissingFileRaisesAndChangesNothing) {
  Store(first);
  const std::string missing = (files.Path() / "missing.wav").string();
  // The file is opened before the current sound is touched, so the earlier buffer survives the
  // exception.
  EXPECT_EQ(ErrorOf([&] { sound->LoadFromFile(missing, 0); }), "Cannot open file " + missing);
  EXPECT_EQ(sound->BufferObject.Get(), &first);
}

}  // namespace

}  // namespace soundparts
