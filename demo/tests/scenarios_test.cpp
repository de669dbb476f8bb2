// The four scenarios, played through the hand-clocked device.
#include <QScrollBar>

#include "demo/tests/demo_fixture.h"
#include "soundparts/vcl/dialogs.h"
#include "soundparts/vcl/testing/main_thread.h"
#include "soundparts/sound/dsound_buffer.h"
#include "soundparts/sound/dsound_device.h"
#include "soundparts/sound/dsound_stream_buffer.h"

namespace soundparts {

namespace {

// Each test begins with the device started and no box shown. The assertion in SetUp is fatal, so a
// start that raised a box ends the test before its body runs.
class ScenarioTest : public DemoFormTest {
 protected:
  void SetUp() override {
    DemoFormTest::SetUp();
    Start();
    ASSERT_TRUE(boxes_.Boxes().empty());
  }

  // Gives the play position as a byte offset into the sound's own buffer; the write position is
  // fetched but not used. The sound must have a BufferObject, since it is dereferenced unchecked.
  // A failed call is recorded as a test failure, and the test goes on.
  DWORD PlayCursor(TDSoundBuffer* sound) {
    DWORD play = 0, write = 0;
    EXPECT_EQ(sound->BufferObject->GetCurrentPosition(&play, &write), DS_OK);
    return play;
  }
  bool CopiesGone() { return Form().MultiSounds->empty(); }
};

TEST_F(ScenarioTest, AStaticSoundRestartsInsteadOfOverlapping) {
  TDSDemoForm& form = Form();
  form.bPlayStatic->click();
  EXPECT_TRUE(form.JumpSound->Playing());
  Render(200);
  EXPECT_GT(PlayCursor(form.JumpSound), 0u);
  form.bPlayStatic->click();
  // Exactly 0 can be expected because nothing is rendered between the click and this check, and
  // the device's clock moves by hand.
  EXPECT_EQ(PlayCursor(form.JumpSound), 0u);
  EXPECT_TRUE(form.JumpSound->Playing());
  EXPECT_EQ(form.ComponentCount(), 4u) << "the device and the three sounds: no new voice";
}

TEST_F(ScenarioTest, CopiesLogTheirCreationAndFreeThemselvesInOrder) {
  TDSDemoForm& form = Form();
  form.bPlayMultiFromList->click();
  Render(100);  // the first copy is ahead, so it ends first
  form.bPlayMultiFromList->click();
  EXPECT_EQ(ListEntries(form), (std::vector<std::string>{"New Sound: #0", "New Sound: #1"}));
  EXPECT_EQ(form.MultiSounds->size(), 2u);

  // The first copy has now played 100 + 450 = 550 and the second 450, so the sound's end must lie
  // between the two for one copy to remain. The next 200 bring the second to 650.
  Render(450);
  ASSERT_TRUE(ServeUntil([&] { return form.MultiSounds->size() == 1; }, "the first copy's end"));
  Render(200);
  ASSERT_TRUE(ServeUntil([&] { return CopiesGone(); }, "the second copy's end"));
  // The number after "Free" is the copy's place in the list when it ends, not the one it was
  // created with: once #0 has gone, the former #1 stands at 0, so "Free #0" appears twice.
  // "JumpList" then gives the number of copies left.
  EXPECT_EQ(ListEntries(form), (std::vector<std::string>{"New Sound: #0", "New Sound: #1", "Free #0",
                                                         "JumpList: 1", "Free #0", "JumpList: 0"}));
  EXPECT_EQ(GlobalDSound->Buffers.size(), 3u) << "the copies left the device's list";
}

TEST_F(ScenarioTest, ClearingTheLogLeavesTheCopiesAlone) {
  TDSDemoForm& form = Form();
  form.rSelectSoundWalk->click();
  EXPECT_EQ(form.SelectedSoundIndex(), 1);
  form.bPlayLooping->click();  // copies of the walk play once, also while the walk loops
  form.bPlayMultiFromList->click();
  form.bClearBox->click();
  EXPECT_TRUE(ListEntries(form).empty());
  EXPECT_EQ(form.MultiSounds->size(), 1u);
  // Twelve steps of 100 cover more than one pass of the walk, which takes about 1000. Serving
  // after each step lets the loop's notifications through as they come, and the loop ends early
  // once the copy has gone.
  for (int i = 0; i < 12 && !CopiesGone(); ++i) {
    Render(100);
    vcl_testing::ServePending();
  }
  ASSERT_TRUE(ServeUntil([&] { return CopiesGone(); }, "the walk copy's end"));
  // The creation entry went with the cleared log, while the copy's end is still logged because
  // MultiSounds kept the copy.
  EXPECT_EQ(ListEntries(form), (std::vector<std::string>{"Free #0", "JumpList: 0"}));
  EXPECT_TRUE(form.WalkSound->Playing());
}

TEST_F(ScenarioTest, TheLoopBarFollowsThePlayCursor) {
  TDSDemoForm& form = Form();
  form.bPlayLooping->click();
  EXPECT_FALSE(TDSDemoForm::OwnEnabled(form.bPlayLooping));
  const int passBytes = form.LoopBar->maximum();
  // Half a pass: the bar reaches about the middle, where the play cursor stands.
  Render(500);
  // The bar moves at notifications, which lie a fiftieth of the buffer apart, so it may trail the
  // cursor by one such step. With 50000 bytes, any value from 25000 - 1000 = 24000 is accepted.
  ASSERT_TRUE(ServeUntil([&] { return form.LoopBar->value() >= passBytes / 2 - passBytes / 50; },
                         "the loop's notifications"));
  // This comparison holds because the cursor is still in its first pass; after a wrap the cursor
  // could be below the bar's last value.
  EXPECT_LE(form.LoopBar->value(), static_cast<int>(PlayCursor(form.WalkSound)));

  form.bStopLooping->click();
  EXPECT_TRUE(TDSDemoForm::OwnEnabled(form.bPlayLooping));
  EXPECT_FALSE(form.WalkSound->Playing());
  const int stoppedAt = form.LoopBar->value();
  // Notifications signalled before the stop may still be queued, so they are served here to show
  // that they no longer move the bar.
  vcl_testing::ServePending();
  EXPECT_EQ(form.LoopBar->value(), stoppedAt) << "the bar stays where it was";

  form.bPlayLooping->click();
  EXPECT_EQ(PlayCursor(form.WalkSound), 0u) << "the loop starts again from the beginning";
}

TEST_F(ScenarioTest, AStreamPlayedToItsEndAlternatesItsHalvesThenStops) {
  TDSDemoForm& form = Form();
  form.bPlayStream->click();
  EXPECT_FALSE(TDSDemoForm::OwnEnabled(form.bPlayStream));

  DSBCAPS caps{};
  caps.dwSize = sizeof caps;
  ASSERT_EQ(form.StreamSound->BufferObject->GetCaps(&caps), DS_OK);
  // Half the buffer in bytes, divided by 4 bytes a frame: 176400 bytes would give 22050 frames.
  // Rendering that many takes the cursor across one half.
  const std::uint32_t halfFrames = caps.dwBufferBytes / 2 / 4;  // 16-bit stereo, as the output

  std::vector<std::string> shown;
  // The limit of 40 halves ends the test if the stream fails to stop.
  for (int half = 0; half < 40 && Text(form.lStreamPos) != "Stopped"; ++half) {
    const std::string before = Text(form.lStreamPos);
    RenderFrames(halfFrames);
    // Waiting for the text to change works because neighbouring notifications show different
    // texts. Two equal ones in a row would make this wait fail.
    ASSERT_TRUE(ServeUntil([&] { return Text(form.lStreamPos) != before; }, "the next stream notification"));
    shown.push_back(Text(form.lStreamPos));
  }
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back(), "Stopped");
  // The final "Stopped" is taken off so that what remains is the plain alternation checked below,
  // beginning with half 0.
  shown.pop_back();
  EXPECT_GE(shown.size(), 10u) << "12 seconds of sound in one-second halves";
  for (std::size_t i = 0; i < shown.size(); ++i) {
    EXPECT_EQ(shown[i], i % 2 == 0 ? "Load: 0" : "Load: 1") << i;
  }
  EXPECT_TRUE(TDSDemoForm::OwnEnabled(form.bPlayStream));
  EXPECT_FALSE(form.StreamSound->Playing());
  EXPECT_TRUE(ListEntries(form).empty()) << "no stray index";
}

TEST_F(ScenarioTest, StoppingTheStreamShowsStoppedThroughItsNotification) {
  TDSDemoForm& form = Form();
  form.bPlayStream->click();
  Render(1000);
  ASSERT_TRUE(ServeUntil([&] { return Text(form.lStreamPos) == "Load: 0"; }, "the first refill"));
  form.bStopStream->click();
  // The click stops the sound, but the label and the button change in the notification handler.
  // Nothing has been served since the click, so both still show the playing state.
  EXPECT_EQ(Text(form.lStreamPos), "Load: 0") << "not at once";
  EXPECT_FALSE(TDSDemoForm::OwnEnabled(form.bPlayStream));
  ASSERT_TRUE(ServeUntil([&] { return Text(form.lStreamPos) == "Stopped"; }, "the stop notification"));
  EXPECT_TRUE(TDSDemoForm::OwnEnabled(form.bPlayStream));
}

TEST_F(ScenarioTest, TheVolumeBarSetsTheStreamsVolumeAlsoWhileIdle) {
  TDSDemoForm& form = Form();
  // The bar counts attenuation upwards, so position 2000 means volume -2000, in DirectSound's
  // hundredths of a decibel. The order matters: the last case leaves -1, which the check after the
  // play relies on.
  const struct {
    int position;
    const char* label;
    LONG volume;
  } cases[] = {{0, "0", 0}, {2000, "-2000", -2000}, {1, "-1", -1}};
  for (const auto& c : cases) {
    form.VolumeBar->setValue(c.position);
    EXPECT_EQ(Text(form.lVolume), c.label);
    // DirectSound volumes run from -10000 to 0, so a starting value of 1 cannot pass for a result
    // if the call leaves it untouched.
    LONG volume = 1;
    ASSERT_EQ(form.StreamSound->BufferObject->GetVolume(&volume), DS_OK);
    EXPECT_EQ(volume, c.volume);
  }
  form.bPlayStream->click();
  LONG volume = 1;
  ASSERT_EQ(form.StreamSound->BufferObject->GetVolume(&volume), DS_OK);
  EXPECT_EQ(volume, -1) << "the next play uses that volume";
  EXPECT_TRUE(boxes_.Boxes().empty());
}

TEST_F(ScenarioTest, TenCopiesOverTheLoopAndTheStreamStopTheLoop) {
  TDSDemoForm& form = Form();
  form.bPlayLooping->click();
  form.bPlayStream->click();
  vcl_testing::ServePending();
  // The loop's 50 positions and the stream's 3 already take 53 places in the worker's wait list;
  // the ten copies overfill it.
  for (int i = 0; i < 10; ++i) form.bPlayMultiFromList->click();
  ASSERT_TRUE(ServeUntil([&] { return !boxes_.Messages().empty(); }, "the full wait list"));
  EXPECT_EQ(boxes_.Messages(), (std::vector<std::string>{"MaxEventsExceeded: LoopSound stopped"}));
  EXPECT_TRUE(TDSDemoForm::OwnEnabled(form.bPlayLooping));
  EXPECT_FALSE(form.WalkSound->Playing());

  // Without the loop's 50 positions the copies fit again and free themselves.
  for (int i = 0; i < 10 && !CopiesGone(); ++i) {
    Render(100);
    vcl_testing::ServePending();
  }
  ASSERT_TRUE(ServeUntil([&] { return CopiesGone(); }, "the copies' ends"));
  // The count is still 1 after all copies have ended, so stopping the loop once was enough and no
  // second box followed.
  EXPECT_EQ(boxes_.Messages().size(), 1u);
}

TEST_F(ScenarioTest, ClosingTheWindowWhileEverythingPlaysFreesEverything) {
  TDSDemoForm& form = Form();
  form.bPlayLooping->click();
  form.bPlayStream->click();
  for (int i = 0; i < 3; ++i) form.bPlayMultiFromList->click();
  Render(300);
  vcl_testing::ServePending();
  // This copy is started after the last serving, so the window closes with both older copies and a
  // fresh one in play.
  form.bPlayMultiFromList->click();
  Render(300);  // events are signalled, and the worker may be waiting to hand them over
  CloseForm();
  EXPECT_EQ(GlobalDSound, nullptr);
  EXPECT_FALSE(DirectSoundObject);
  Render(100);  // nothing left to play
}

TEST_F(ScenarioTest, NotificationHandlersCopeWithStaleAndStrayCalls) {
  TDSDemoForm& form = Form();
  // A stale loop notification after a failed reload left the sound without a buffer.
  form.LoopBar->setValue(7);
  // The handler is called directly with no buffer behind the sound; the bar keeping its 7 shows
  // that it returned without reading a position.
  form.WalkSound->BufferObject.Reset();
  form.WalkSound->OnNotify()(form.WalkSound);
  EXPECT_EQ(form.LoopBar->value(), 7);

  // A fourth stream position logs "!" and counts as a stop.
  form.StreamSound->NotifyIndex = 3;
  // Indexes 0 and 1 are the two halves and 2 is the stop, so 3 lies just past the stream's own
  // positions.
  form.StreamSound->OnNotify()(form.StreamSound);
  EXPECT_EQ(ListEntries(form), (std::vector<std::string>{"!"}));
  EXPECT_EQ(Text(form.lStreamPos), "Stopped");

  // Only a stream can be the stream's sender.
  EXPECT_FALSE(RunHandler([&] { form.StreamSound->OnNotify()(form.JumpSound); }));
  // JumpSound is a plain sound buffer, so the handler's cast throws; RunHandler catches that,
  // returns false and shows the text as an error.
  EXPECT_EQ(boxes_.Errors(), (std::vector<std::string>{"Invalid class typecast"}));
}

}  // namespace

}  // namespace soundparts
