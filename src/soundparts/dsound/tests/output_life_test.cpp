// The output's life cycle on the manual device: closed after a second of silence, opened again
// by the next Play with cursors and notifications as before, and what a failed or slow open
// gives the caller.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "soundparts/dsound/engine/output_life.h"
#include "soundparts/dsound/testing/manual_fixture.h"

namespace soundparts {
namespace dsound::testing {
namespace {

constexpr std::uint32_t kRate = 22050;
constexpr std::uint32_t kGraceFrames = kRate * OutputLife::kIdleGraceMs / 1000;

class OutputLifeTest : public ManualFixture {
 public:
  void TearDown() override {
    device->SetHoldOpens(false);  // a held open would keep the DirectSound object from ending
    ManualFixture::TearDown();
  }

  // 100 frames of a constant level, played once.
  RefPtr<IDirectSoundBuffer> Blip(std::int16_t level = 3000) {
    auto buffer = MakeBuffer(Pcm(kRate, 2, 16), 400, DSBCAPS_CTRLPOSITIONNOTIFY);
    Fill(buffer.Get(), Bytes16(std::vector<std::int16_t>(200, level)));
    return buffer;
  }

  // Renders silence in device-sized pieces until the grace time has passed, then waits for the
  // keeper to close the output.
  void IdleUntilClosed() {
    const int closes = device->Counts().closes;
    for (std::uint32_t done = 0; done < kGraceFrames; done += 512) device->Render(512);
    ASSERT_TRUE(device->WaitForCounts([&](const ManualDevice::OutputCounts& c) {
      return !c.open && c.closes == closes + 1;
    }));
  }
};

// What an output's library keeps for the keeper thread alone (SDL's error message of a failed
// open) goes as the thread ends: the output is told once, when the object goes.
TEST_F(OutputLifeTest, TheKeeperTellsTheOutputThatItsThreadEnds) {
  EXPECT_EQ(device->Counts().keeperEnds, 0);
  ds.Reset();
  EXPECT_EQ(device->Counts().keeperEnds, 1);
}

TEST_F(OutputLifeTest, ClosesAfterTheGraceOfSilenceOnlyAndReopensOnPlay) {
  auto blip = Blip();
  const HANDLE middle = NewEvent();
  const HANDLE stop = NewEvent();
  const DSBPOSITIONNOTIFY entries[] = {{200, middle}, {DSBPN_OFFSETSTOP, stop}};
  ASSERT_EQ(NotifyOf(blip.Get())->SetNotificationPositions(2, entries), DS_OK);
  EXPECT_TRUE(device->Counts().open) << "open from the DirectSound object's creation";

  // A looping sound keeps the output open however long it plays.
  auto loop = MakeBuffer(Pcm(kRate, 2, 16), 400);
  ASSERT_EQ(loop->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
  for (std::uint32_t done = 0; done < 2 * kGraceFrames; done += 512) device->Render(512);
  ASSERT_EQ(loop->Stop(), DS_OK);
  // Short of the grace time the output's thread has not asked for a close.
  device->Render(kGraceFrames - 1);
  EXPECT_EQ(device->Counts().closes, 0);
  device->Render(1);
  ASSERT_TRUE(device->WaitForCounts([](const ManualDevice::OutputCounts& c) { return !c.open; }));
  EXPECT_EQ(device->Counts().closes, 1);

  // Closed: nothing is asked of the mixer, and the buffers keep their state.
  EXPECT_EQ(Render16(100), std::vector<std::int16_t>(200, 0));
  EXPECT_EQ(Status(blip.Get()), 0u);
  EXPECT_EQ(Status(loop.Get()), 0u);
  EXPECT_TRUE(device->TakeSignalled().empty());

  ASSERT_EQ(blip->Play(0, 0, 0), DS_OK);
  EXPECT_TRUE(device->Counts().open);
  EXPECT_EQ(device->Counts().opens, 2);
  EXPECT_EQ(Status(blip.Get()), DSBSTATUS_PLAYING);
  EXPECT_EQ(Render16(60), std::vector<std::int16_t>(120, 3000));
  EXPECT_EQ(PlayCursor(blip.Get()), 240u);
  EXPECT_EQ(device->TakeSignalled(), std::vector<HANDLE>{middle});
  const auto rest = Render16(60);
  EXPECT_EQ(std::vector<std::int16_t>(rest.begin(), rest.begin() + 80), std::vector<std::int16_t>(80, 3000));
  EXPECT_EQ(device->TakeSignalled(), std::vector<HANDLE>{stop});

  // And after the next grace time it closes again.
  IdleUntilClosed();
}

TEST_F(OutputLifeTest, AFailedReopenOnPlayLosesEveryBufferUntilRestored) {
  auto blip = Blip();
  auto other = Blip(-500);
  const HANDLE stop = NewEvent();
  const DSBPOSITIONNOTIFY entries[] = {{DSBPN_OFFSETSTOP, stop}};
  ASSERT_EQ(NotifyOf(blip.Get())->SetNotificationPositions(1, entries), DS_OK);
  IdleUntilClosed();

  device->SetRestoreFails(true);
  EXPECT_EQ(blip->Play(0, 0, 0), DSERR_BUFFERLOST);
  EXPECT_EQ(Status(blip.Get()), DSBSTATUS_BUFFERLOST);
  EXPECT_EQ(Status(other.Get()), DSBSTATUS_BUFFERLOST);
  EXPECT_EQ(other->Play(0, 0, 0), DSERR_BUFFERLOST) << "no second try from a lost mixer's Play";
  EXPECT_EQ(blip->Restore(), DSERR_NODRIVER);
  EXPECT_EQ(device->Counts().failedOpens, 2);
  EXPECT_TRUE(device->TakeSignalled().empty()) << "a Play that failed has no stop to tell";

  device->SetRestoreFails(false);
  ASSERT_EQ(blip->Restore(), DS_OK);
  EXPECT_EQ(Status(blip.Get()), 0u);
  EXPECT_EQ(Status(other.Get()), DSBSTATUS_BUFFERLOST) << "each buffer is restored on its own";
  ASSERT_EQ(other->Restore(), DS_OK);
  EXPECT_EQ(device->Counts().opens, 2) << "the second Restore found the output open";
  ASSERT_EQ(blip->Play(0, 0, 0), DS_OK);
  EXPECT_EQ(Render16(50), std::vector<std::int16_t>(100, 3000));
}

TEST_F(OutputLifeTest, ASlowOpenDoesNotHoldTheCaller) {
  auto blip = Blip();
  const HANDLE stop = NewEvent();
  const DSBPOSITIONNOTIFY entries[] = {{DSBPN_OFFSETSTOP, stop}};
  ASSERT_EQ(NotifyOf(blip.Get())->SetNotificationPositions(1, entries), DS_OK);
  IdleUntilClosed();
  device->SetAnswerLimit(std::chrono::milliseconds(20));
  device->SetHoldOpens(true);

  // The open goes on in the keeper; Play counts as started and the sound comes with the output.
  ASSERT_EQ(blip->Play(0, 0, 0), DS_OK);  // would never return if it waited for the held open
  EXPECT_EQ(Status(blip.Get()), DSBSTATUS_PLAYING);
  EXPECT_EQ(Render16(10), std::vector<std::int16_t>(20, 0));
  device->SetHoldOpens(false);
  ASSERT_TRUE(device->WaitForCounts([](const ManualDevice::OutputCounts& c) { return c.open; }));
  EXPECT_EQ(Render16(10), std::vector<std::int16_t>(20, 3000));
  ASSERT_EQ(blip->Stop(), DS_OK);
  EXPECT_EQ(device->TakeSignalled(), std::vector<HANDLE>{stop});
  EXPECT_EQ(WaitForSingleObject(stop, 0), WAIT_OBJECT_0);  // taken, to be set again below

  // Should the slow open fail, a play that counted as started stops as lost, with its stop.
  IdleUntilClosed();
  device->SetHoldOpens(true);
  ASSERT_EQ(blip->Play(0, 0, 0), DS_OK);
  device->SetRestoreFails(true);
  device->SetHoldOpens(false);
  // The limit only keeps a fault from hanging the test.
  ASSERT_EQ(WaitForSingleObject(stop, 20000), WAIT_OBJECT_0);
  ASSERT_EQ(blip->Stop(), DS_OK);  // takes the mixer's lock: the keeper's marking is complete
  EXPECT_EQ(device->TakeSignalled(), std::vector<HANDLE>{stop});
  EXPECT_EQ(Status(blip.Get()), DSBSTATUS_BUFFERLOST);
  EXPECT_EQ(device->Counts().failedOpens, 1);

  // A Restore while the output still does not answer fails at once; its late success counts.
  device->SetRestoreFails(false);
  device->SetHoldOpens(true);
  EXPECT_EQ(blip->Restore(), DSERR_NODRIVER);
  EXPECT_EQ(blip->Play(0, 0, 0), DSERR_BUFFERLOST);
  device->SetHoldOpens(false);
  ASSERT_TRUE(device->WaitForCounts([](const ManualDevice::OutputCounts& c) { return c.open; }));
  device->SetAnswerLimit(std::chrono::milliseconds::max());
  ASSERT_EQ(blip->Restore(), DS_OK);
  ASSERT_EQ(blip->Play(0, 0, 0), DS_OK);
  EXPECT_EQ(Render16(10), std::vector<std::int16_t>(20, 3000));
}

TEST_F(OutputLifeTest, AFormatSetWhileClosedIsTheNextOpensFormat) {
  auto blip = MakeBuffer(Pcm(kRate, 1, 16), 200);
  Fill(blip.Get(), Bytes16(std::vector<std::int16_t>(100, 1200)));
  IdleUntilClosed();
  SetOutput(44100, 1, 16);
  EXPECT_EQ(device->Counts().opens, 1) << "no open for a format alone";
  EXPECT_EQ(device->OutputFormat().nSamplesPerSec, 44100u);
  ASSERT_EQ(blip->Play(0, 0, 0), DS_OK);
  // Mono at twice the buffer's rate: each frame twice (the interpolated point halfway between
  // two equal frames is the same level).
  EXPECT_EQ(Render16(20), std::vector<std::int16_t>(20, 1200));
}

}  // namespace
}  // namespace dsound::testing
}  // namespace soundparts
