// What the demo does when things go wrong: starts that fail, a box raised in the worker's
// step, a wave file shorter than its header says, and a file that is no regular file.
#include <sys/stat.h>

#include <QLabel>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "demo/tests/demo_fixture.h"
#include "soundparts/sound/dsound_buffer.h"
#include "soundparts/sound/dsound_device.h"
#include "soundparts/sound/dsound_stream_buffer.h"
#include "soundparts/vcl/testing/main_thread.h"
#include "tools/demo_waves.h"

namespace soundparts {

namespace {

class RobustnessTest : public DemoFormTest {
 protected:
  std::uint32_t StreamHalfFrames() {
    DSBCAPS caps{};
    caps.dwSize = sizeof caps;
    EXPECT_EQ(Form().StreamSound->BufferObject->GetCaps(&caps), DS_OK);
    return caps.dwBufferBytes / 2 / 4;  // 16-bit stereo, as the output
  }
};

TEST_F(RobustnessTest, AFailedStartLeavesEachButtonForAnotherTry) {
  Start();
  TDSDemoForm& form = Form();
  // The output is gone and cannot be reopened: every Play fails, also after the reload.
  device_->ForceLoss();
  device_->SetRestoreFails(true);
  const std::string streamLabel = Text(form.lStreamPos);

  form.bPlayLooping->click();
  EXPECT_TRUE(TDSDemoForm::OwnEnabled(form.bPlayLooping));
  EXPECT_FALSE(form.WalkSound->Playing());
  form.bPlayStream->click();
  EXPECT_TRUE(TDSDemoForm::OwnEnabled(form.bPlayStream));
  EXPECT_EQ(Text(form.lStreamPos), streamLabel);
  form.bPlayMultiFromList->click();
  EXPECT_EQ(ListEntries(form), (std::vector<std::string>{"New Sound: #0", "Free #0", "JumpList: 0"}));
  EXPECT_TRUE(form.MultiSounds->empty());
  EXPECT_EQ(form.ComponentCount(), 4u) << "the failed copy is freed at once";
  EXPECT_TRUE(boxes_.Boxes().empty());

  // The output is back: one click each plays again.
  device_->SetRestoreFails(false);
  form.bPlayLooping->click();
  EXPECT_TRUE(form.WalkSound->Playing());
  EXPECT_FALSE(TDSDemoForm::OwnEnabled(form.bPlayLooping));
  form.bPlayStream->click();
  EXPECT_TRUE(form.StreamSound->Playing());
  EXPECT_FALSE(TDSDemoForm::OwnEnabled(form.bPlayStream));
  form.bPlayMultiFromList->click();
  ASSERT_EQ(form.MultiSounds->size(), 1u);
  EXPECT_TRUE(form.MultiSounds->front()->Playing());
  Render(800);
  ASSERT_TRUE(ServeUntil([&] { return form.MultiSounds->empty(); }, "the copy's end"));
  EXPECT_EQ(ListEntries(form).back(), "JumpList: 0");
}

// The box comes from the worker's rebuild of its wait list; it opens after that step, so the
// stream's refills go on while it stands open.
TEST_F(RobustnessTest, TheStreamRefillsInOrderWhileTheMaxEventsBoxIsOpen) {
  Start();
  TDSDemoForm& form = Form();
  form.bPlayLooping->click();
  form.bPlayStream->click();
  vcl_testing::ServePending();
  const std::uint32_t halfFrames = StreamHalfFrames();

  std::vector<std::string> shownWhileOpen;
  boxes_.WhileOpen([&](const vcl_testing::Box&) {
    for (int half = 0; half < 6; ++half) {
      const std::string before = Text(form.lStreamPos);
      RenderFrames(halfFrames);
      if (!ServeUntil([&] { return Text(form.lStreamPos) != before; }, "a refill while the box is open")) return;
      shownWhileOpen.push_back(Text(form.lStreamPos));
    }
  });
  for (int i = 0; i < 10; ++i) form.bPlayMultiFromList->click();
  ASSERT_TRUE(ServeUntil([&] { return !boxes_.Messages().empty(); }, "the full wait list"));
  EXPECT_EQ(boxes_.Messages(), (std::vector<std::string>{"MaxEventsExceeded: LoopSound stopped"}));

  ASSERT_EQ(shownWhileOpen.size(), 6u);
  for (std::size_t i = 0; i < shownWhileOpen.size(); ++i) {
    EXPECT_TRUE(shownWhileOpen[i] == "Load: 0" || shownWhileOpen[i] == "Load: 1") << shownWhileOpen[i];
    if (i > 0) {
      EXPECT_NE(shownWhileOpen[i], shownWhileOpen[i - 1]) << "the halves alternate, " << i;
    }
  }
  EXPECT_TRUE(form.StreamSound->Playing());
}

// Memory that the short data never reached plays as 8-bit silence, not as its lowest sample.
TEST_F(RobustnessTest, AJumpSoundShorterThanItsHeaderSaysEndsInSilence) {
  const demo_waves::Sound jump = demo_waves::MakeJump();
  std::vector<std::uint8_t> file = demo_waves::WaveFileBytes(jump);
  const std::size_t kept = jump.data.size() * 2 / 5;
  // The data chunk still claims all of it; the RIFF header agrees with the file, as a file
  // cut short by a writer that gave up after its header would.
  file.resize(file.size() - jump.data.size() + kept);
  const auto riffSize = static_cast<std::uint32_t>(file.size() - 8);
  for (int i = 0; i < 4; ++i) file[4 + i] = static_cast<std::uint8_t>(riffSize >> (8 * i));
  WriteSound("jump.wav", file);
  const std::uint8_t lowest = *std::min_element(jump.data.begin(), jump.data.begin() + kept);
  ASSERT_GT(lowest, 0);

  Start();
  TDSDemoForm& form = Form();
  EXPECT_EQ(boxes_.Messages(), (std::vector<std::string>{"EOF beim Lesen der Audiodaten"}));
  ASSERT_TRUE(form.JumpSound->BufferObject);
  for (int play = 0; play < 2; ++play) {
    SCOPED_TRACE(play);
    form.bPlayStatic->click();
    const std::vector<std::uint8_t> bytes = device_->Render(kFramesPerSecond * 700 / 1000);
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    // The 8-bit sample's own level at full volume, less a step for rounding.
    const int floor = (lowest - 128) * 256 - 256;
    EXPECT_GE(*std::min_element(samples.begin(), samples.end()), floor);
  }
}

TEST_F(RobustnessTest, AFifoInPlaceOfAWaveFileIsRefusedWithoutWaiting) {
  RemoveSound("jump.wav");
  const std::string fifo = Folder() + "/jump.wav";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Start();
  TDSDemoForm& form = Form();
  EXPECT_EQ(boxes_.Messages(), (std::vector<std::string>{"Cannot open file " + fifo}));
  EXPECT_FALSE(form.JumpSound->BufferObject);
  EXPECT_TRUE(form.WalkSound->BufferObject);
  EXPECT_TRUE(form.StreamSound->BufferObject);
}

}  // namespace

}  // namespace soundparts
