// Stop notifications with the real worker and the mixer clocked by hand: a stop reaches
// OnNotify only while it still stands. A new Play, or a restart through new positions, before
// its dispatch supersedes it; every play that ends gets exactly one; the worker's interest in a
// stopped buffer ends with the stop it waits for. Each sequence runs twice: with the stop's
// signal still waiting in its event (the worker held in another step) and with the worker
// already holding it in a pending dispatch.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "soundparts/sound/dsound_buffer.h"
#include "soundparts/sound/dsound_stream_buffer.h"
#include "soundparts/sound/testing/device_test.h"
#include "soundparts/sound/testing/test_support.h"
#include "soundparts/wave/testing/riff_builder.h"

namespace soundparts {

namespace {

using sound_testing::Frames;
using sound_testing::NotifyLog;

enum class Held { SignalInItsEvent, DispatchPending };

std::string Name(Held held) {
  return held == Held::SignalInItsEvent ? "signal in its event" : "dispatch pending";
}

class StopNotification : public sound_testing::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    InitializeDevice();
  }

  TDSoundBuffer* Watched(std::uint32_t frames, std::vector<DWORD> positions, DWORD playFlags) {
    TDSoundBuffer* buffer = NewNotifyingBuffer(frames, positions, log);
    EXPECT_EQ(buffer->Play(playFlags), DS_OK);
    ServeEverything();
    EXPECT_TRUE(Watches(*buffer));
    return buffer;
  }

  // Runs `ending` (which signals a stop) and then `superseding` with the stop's signal held
  // as `held` says; then serves every step that is left.
  void InOrder(Held held, const std::function<void()>& ending,
               const std::function<void()>& superseding) {
    const std::uint32_t mark = HandOvers();
    if (held == Held::SignalInItsEvent) {
      // The worker takes the wake and is held in that rebuild until served.
      GlobalDSound->WakeThread();
      ASSERT_TRUE(AwaitHandOver(mark));
      ending();
    } else {
      ending();
      ASSERT_TRUE(AwaitHandOver(mark));  // the stop's dispatch is waiting for the main thread
    }
    superseding();
    ServeEverything();
  }

  // Serves until every signal that is pending now has been dispatched: a probe buffer joins
  // the end of the wait list and fires; the lowest index wins, so when the probe's own
  // notification comes, everything before it in the list has been handed over.
  void ServeEverything() {
    NotifyLog probeLog;
    auto* probe = new TDSoundBuffer(Owner());
    probe->Notifications.push_back(std::make_unique<DSBPOSITIONNOTIFY>(
        DSBPOSITIONNOTIFY{0, CreateEventA(nullptr, FALSE, FALSE, nullptr)}));
    probe->SetOnNotify(probeLog.Handler());
    probe->SetPlaying(true);
    ASSERT_TRUE(Serve([&] { return Watches(*probe); }, "the probe in the list"));
    SetEvent(probe->Notifications[0]->hEventNotify);
    ASSERT_TRUE(Serve([&] { return probeLog.Count() == 1; }, "the probe's notification"));
    // Out of the list before it goes, so that no later wait fails on its closed event: the
    // worker is left waiting with nothing signalled.
    probe->SetPlaying(false);
    ASSERT_TRUE(Serve([&] { return !Watches(*probe); }, "the probe out of the list"));
    delete probe;
  }

  std::size_t Stops(const TDSoundBuffer& buffer) const {
    std::size_t stops = 0;
    for (const NotifyLog::Call& call : log.calls) {
      if (call.sender == &buffer &&
          buffer.Notifications[call.index]->dwOffset == DSBPN_OFFSETSTOP) {
        ++stops;
      }
    }
    return stops;
  }

  NotifyLog log;
};

TEST_F(StopNotification, StopThenPlayBeforeItsDispatchDeliversNoStop) {
  for (Held held : {Held::SignalInItsEvent, Held::DispatchPending}) {
    SCOPED_TRACE(Name(held));
    log.calls.clear();
    TDSoundBuffer* buffer = Watched(4000, {3000, DSBPN_OFFSETSTOP}, DSBPLAY_LOOPING);
    InOrder(held, [&] { buffer->Stop(); }, [&] { buffer->Play(DSBPLAY_LOOPING); });
    EXPECT_EQ(log.Count(), 0u) << "a stop delivered while the buffer plays again";
    EXPECT_TRUE(buffer->Playing());
    EXPECT_FALSE(buffer->StopPending());
    EXPECT_TRUE(Watches(*buffer));

    // The play goes on to its own stop, which comes once.
    buffer->Stop();
    ASSERT_TRUE(Serve([&] { return log.Count() == 1; }, "the stop notification"));
    ServeEverything();
    EXPECT_EQ(log.Indexes(), (std::vector<std::int32_t>{1}));
    EXPECT_FALSE(Watches(*buffer));
    delete buffer;
  }
}

TEST_F(StopNotification, RewindThenPlayOnAPlayingStreamDeliversNoStop) {
  sound_testing::TempFolder files("stop_notification");
  const std::string path = files.Write(
      wave_test::PcmWave(wave_test::kStereo16, sound_testing::Noise(4 * 22050 * 3)));
  for (Held held : {Held::SignalInItsEvent, Held::DispatchPending}) {
    SCOPED_TRACE(Name(held));
    log.calls.clear();
    auto* stream = new TDSoundStreamBuffer(Owner());
    stream->LoadFromFile(path, DSBCAPS_CTRLPOSITIONNOTIFY | DSBCAPS_GETCURRENTPOSITION2);
    DSBCAPS caps{};
    caps.dwSize = sizeof caps;
    ASSERT_EQ(stream->BufferObject->GetCaps(&caps), DS_OK);
    stream->AddNotification(caps.dwBufferBytes / 2 - 1);
    stream->AddNotification(caps.dwBufferBytes - 1);
    stream->AddNotification(DSBPN_OFFSETSTOP);
    stream->SetOnNotify(log.Handler());
    stream->Rewind();
    ASSERT_EQ(stream->Play(DSBPLAY_LOOPING), DS_OK);
    Render(1000);
    ServeEverything();

    // The play button again while it plays: Rewind stops it, Play starts it from the start.
    InOrder(held, [&] { stream->Rewind(); }, [&] { stream->Play(DSBPLAY_LOOPING); });
    EXPECT_EQ(log.Count(), 0u);
    EXPECT_TRUE(stream->Playing());
    EXPECT_FALSE(stream->StopPending());
    delete stream;
  }
}

TEST_F(StopNotification, NewPositionsRestartingAOneShotThatEndedDropItsEnd) {
  for (Held held : {Held::SignalInItsEvent, Held::DispatchPending}) {
    SCOPED_TRACE(Name(held));
    log.calls.clear();
    TDSoundBuffer* once = Watched(1000, {DSBPN_OFFSETSTOP}, 0);
    // It ends by itself (Playing stays true), and a position is added before the end's
    // dispatch: the change restarts it from the start.
    InOrder(held, [&] { Render(1100); }, [&] { once->AddNotification(Frames(500)); });
    EXPECT_EQ(log.Count(), 0u) << "the end of the play that the restart superseded";
    EXPECT_TRUE(once->Playing());

    // The restarted play passes the new position and ends once.
    Render(1100);
    ASSERT_TRUE(Serve([&] { return log.Count() == 2; }, "the restarted play's notifications"));
    ServeEverything();
    EXPECT_EQ(log.Indexes(), (std::vector<std::int32_t>{1, 0}));
    EXPECT_EQ(Stops(*once), 1u);
    delete once;
  }
}

TEST_F(StopNotification, StopAfterTheEndAddsNoStopAndLeavesNoMark) {
  // Played once to its end and its end delivered; then the owner presses Stop.
  TDSoundBuffer* once = Watched(1000, {DSBPN_OFFSETSTOP}, 0);
  Render(1100);
  ASSERT_TRUE(Serve([&] { return log.Count() == 1; }, "the end notification"));
  once->Stop();
  EXPECT_FALSE(once->Playing());
  EXPECT_FALSE(once->StopPending()) << "no stop is on its way";
  ServeEverything();
  EXPECT_EQ(log.Count(), 1u);
  EXPECT_FALSE(Watches(*once));

  // Stop before the end's dispatch: that end is the one stop, and the mark lasts until it.
  for (Held held : {Held::SignalInItsEvent, Held::DispatchPending}) {
    SCOPED_TRACE(Name(held));
    log.calls.clear();
    TDSoundBuffer* another = Watched(1000, {DSBPN_OFFSETSTOP}, 0);
    bool pendingAtStop = false;
    InOrder(held, [&] { Render(1100); }, [&] {
      another->Stop();
      pendingAtStop = another->StopPending();
    });
    EXPECT_EQ(pendingAtStop, held == Held::SignalInItsEvent)
        << "a mark only while the signal waits to be taken";
    EXPECT_EQ(log.Indexes(), (std::vector<std::int32_t>{0}));
    EXPECT_FALSE(another->StopPending());
    EXPECT_FALSE(Watches(*another));
    delete another;
  }
}

TEST_F(StopNotification, APlayThatFailsLeavesTheStopStanding) {
  TDSoundBuffer* buffer = Watched(4000, {3000, DSBPN_OFFSETSTOP}, DSBPLAY_LOOPING);
  InOrder(Held::SignalInItsEvent, [&] { buffer->Stop(); }, [&] {
    // The output has gone meanwhile: the play fails and cannot restore.
    Output().SetRestoreFails(true);
    Output().ForceLoss();
    EXPECT_EQ(buffer->Play(DSBPLAY_LOOPING), DSERR_BUFFERLOST);
  });
  ASSERT_TRUE(Serve([&] { return log.Count() == 1; }, "the stop that stood"));
  ServeEverything();
  EXPECT_EQ(log.Indexes(), (std::vector<std::int32_t>{1}));
  EXPECT_FALSE(buffer->Playing());
  EXPECT_FALSE(buffer->StopPending());
  Output().SetRestoreFails(false);
}

}  // namespace

}  // namespace soundparts
