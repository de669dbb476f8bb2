// An output that keeps a long queue goes away (its server died): every buffer that was heard
// playing ends there, as with the fixed period, and tells nothing that was never heard.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "soundparts/dsound/engine/mixer.h"
#include "soundparts/dsound/testing/manual_fixture.h"

namespace soundparts {

namespace dsound::testing {
namespace {

constexpr std::uint32_t kFrameBytes = 4;  // the output: 22050 Hz, 16 bits, stereo
constexpr std::uint32_t kMarginFrames = 220;
constexpr std::uint32_t kAheadQuanta = 30;  // 300 ms queued
constexpr DWORD kFrames = 22050;            // a second, mono

struct LossCase {
  const char* what;
  DWORD playFlags;
  bool stopAhead;  // Stop called, its point ahead of what is heard
  bool stopTold;   // the stop is told at the loss (else it was told by the Stop)
};

class QueueLoss : public ManualFixture, public ::testing::WithParamInterface<LossCase> {};

TEST_P(QueueLoss, EndsEveryBufferHeardPlayingAndTellsNothingUnheard) {
  const LossCase& c = GetParam();
  const std::shared_ptr<Mixer> mixer = device->CurrentMixer();
  mixer->UseQueue(true, kMarginFrames);
  RefPtr<IDirectSoundBuffer> buffer = MakeBuffer(Pcm(22050, 1, 16), kFrames * 2, DSBCAPS_CTRLPOSITIONNOTIFY);
  Fill(buffer.Get(), std::vector<std::uint8_t>(kFrames * 2, 0x11));
  const HANDLE half = NewEvent();
  const HANDLE stop = NewEvent();
  DSBPOSITIONNOTIFY points[] = {{kFrames, half}, {DSBPN_OFFSETSTOP, stop}};
  ASSERT_EQ(NotifyOf(buffer.Get())->SetNotificationPositions(2, points), DS_OK);
  std::vector<std::uint8_t> block(std::size_t{mixer->QueueQuantumFrames()} * kFrameBytes * kAheadQuanta);
  ASSERT_EQ(buffer->Play(0, 0, c.playFlags), DS_OK);
  mixer->RenderAhead(block.data(), kAheadQuanta);
  // 200 ms heard: the position at half the buffer (500 ms) is queued, never heard.
  mixer->HeardUpTo(4410);
  mixer->PublishEstimate({.frame = 4410});
  if (c.stopAhead) {
    ASSERT_EQ(buffer->Stop(), DS_OK);
  }
  std::vector<HANDLE> told = device->TakeSignalled();

  mixer->MarkLost();
  const std::vector<HANDLE> atLoss = device->TakeSignalled();
  told.insert(told.end(), atLoss.begin(), atLoss.end());
  EXPECT_EQ(std::count(told.begin(), told.end(), stop), 1);
  EXPECT_EQ(std::count(atLoss.begin(), atLoss.end(), stop), c.stopTold ? 1 : 0);
  EXPECT_EQ(std::count(told.begin(), told.end(), half), 0) << "never heard";
  // The worker takes a stop as the end only where the buffer no longer says it plays.
  EXPECT_EQ(Status(buffer.Get()), DWORD{DSBSTATUS_BUFFERLOST});
}

INSTANTIATE_TEST_SUITE_P(
    Buffers, QueueLoss,
    ::testing::Values(LossCase{"a looping buffer", DSBPLAY_LOOPING, false, true},
                      LossCase{"a buffer played once", 0, false, true},
                      LossCase{"a buffer whose Stop is still ahead in the queue", DSBPLAY_LOOPING, true, false}),
    [](const ::testing::TestParamInfo<LossCase>& info) {
      return std::string(info.index == 0 ? "Looping" : info.index == 1 ? "PlayedOnce" : "StoppedAhead");
    });

}  // namespace
}  // namespace dsound::testing

}  // namespace soundparts
