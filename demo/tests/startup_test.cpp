// Bringing up the sound device and the three sounds, its failures, and the end of the window.
#include <QPointer>
#include <QScrollBar>
#include <tuple>

#include "demo/tests/demo_fixture.h"
#include "soundparts/sound/dsound_buffer.h"
#include "soundparts/sound/dsound_device.h"
#include "soundparts/sound/dsound_stream_buffer.h"
#include "tools/demo_waves.h"

namespace soundparts {

namespace {

using StartupTest = DemoFormTest;

// Reads the buffer's size from the device. DirectSound needs dwSize filled in before GetCaps, and
// as the rest starts at zero, a failed call that writes nothing gives 0 besides the recorded
// failure. The sound must have a BufferObject.
DWORD BufferBytes(TDSoundBuffer* sound) {
  DSBCAPS caps{};
  caps.dwSize = sizeof caps;
  EXPECT_EQ(sound->BufferObject->GetCaps(&caps), DS_OK);
  return caps.dwBufferBytes;
}

// Lists the offsets in the order in which the sound holds them, which the tests compare too. It
// reads the component's own list and not the buffer, so it also works for a sound whose file
// failed to load.
std::vector<DWORD> Offsets(const TDSoundBuffer* sound) {
  std::vector<DWORD> offsets;
  for (const auto& entry : sound->Notifications) offsets.push_back(entry->dwOffset);
  return offsets;
}

// The starting value 1 lies above DirectSound's maximum of 0, so an unwritten result cannot be
// mistaken for a real volume.
LONG Volume(TDSoundBuffer* sound) {
  LONG volume = 1;
  EXPECT_EQ(sound->BufferObject->GetVolume(&volume), DS_OK);
  return volume;
}

// Builds a silent wave file, 128 being the middle level of unsigned 8-bit samples. One byte is one
// whole frame here, so any length is valid, including odd ones such as 1049.
std::vector<std::uint8_t> EightBitMonoFile(std::size_t dataBytes) {
  demo_waves::Sound sound{{1, 11025, 8}, std::vector<std::uint8_t>(dataBytes, 128)};
  return demo_waves::WaveFileBytes(sound);
}

TEST_F(StartupTest, NormalStartEnablesTheScenariosAndSetsTheVolume) {
  TDSDemoForm& form = Form();
  // What VolumeBarChange left behind each time it ran (this runs after it).
  std::vector<std::tuple<int, std::string, LONG>> changes;
  // Connected before Start so that the changes made during the start are recorded. Qt calls slots
  // in the order of their connection, so the form's own handler has already set the label and the
  // volume. Reading the volume needs the stream's buffer, so the start must load the stream before
  // it moves the bar.
  QObject::connect(form.VolumeBar, &QScrollBar::valueChanged, [&](int position) {
    changes.emplace_back(position, Text(form.lVolume), Volume(form.StreamSound));
  });
  Start();

  EXPECT_TRUE(boxes_.Boxes().empty());
  // One comparison covers both sides: the start button must be disabled and each other control
  // enabled.
  for (QWidget* control : form.WindowedControls()) {
    EXPECT_EQ(TDSDemoForm::OwnEnabled(control), control != form.bCreateSoundObject)
        << control->objectName().toStdString();
  }
  // The bar goes to 2000 first and then to 1000, and at each step the label and the stream's
  // volume already match it.
  EXPECT_EQ(changes, (std::vector<std::tuple<int, std::string, LONG>>{{2000, "-2000", -2000},
                                                                       {1000, "-1000", -1000}}));
  EXPECT_EQ(Text(form.lVolume), "-1000");
  EXPECT_EQ(form.VolumeBar->minimum(), 0);
  EXPECT_EQ(form.VolumeBar->maximum(), 2000);
  EXPECT_EQ(form.VolumeBar->value(), 1000);
  EXPECT_EQ(Volume(form.StreamSound), -1000);

  // These assertions are fatal because the checks below dereference the sounds and their buffers.
  ASSERT_TRUE(form.JumpSound && form.WalkSound && form.StreamSound);
  ASSERT_TRUE(form.JumpSound->BufferObject && form.WalkSound->BufferObject && form.StreamSound->BufferObject);
  for (TComponent* sound : {static_cast<TComponent*>(form.JumpSound), static_cast<TComponent*>(form.WalkSound),
                            static_cast<TComponent*>(form.StreamSound)}) {
    EXPECT_EQ(sound->Owner(), &form);
  }
  EXPECT_EQ(GlobalDSound->Owner(), &form);
  EXPECT_EQ(GlobalDSound->Buffers.size(), 3u);
  EXPECT_TRUE(form.WalkSound->OnNotify().Assigned());
  EXPECT_TRUE(form.StreamSound->OnNotify().Assigned());
  EXPECT_TRUE(form.JumpSound->OnRestore.Assigned());

  // The loop's bar spans walk.wav's buffer, with 50 positions; the stream has its three.
  const DWORD walkBytes = BufferBytes(form.WalkSound);
  EXPECT_EQ(form.LoopBar->maximum(), static_cast<int>(walkBytes));
  const std::vector<DWORD> loopOffsets = Offsets(form.WalkSound);
  ASSERT_EQ(loopOffsets.size(), 50u);
  EXPECT_EQ(loopOffsets.front(), 0u);
  // Position i lies at i * size / 50, so number 25 falls on half the buffer.
  EXPECT_EQ(loopOffsets[25], walkBytes / 2);
  const DWORD streamBytes = BufferBytes(form.StreamSound);
  // The first two positions are the last byte of each half, so each is reached when its half has
  // been played through; the third is signalled when the buffer stops.
  EXPECT_EQ(Offsets(form.StreamSound), (std::vector<DWORD>{streamBytes / 2 - 1, streamBytes - 1, DSBPN_OFFSETSTOP}));
  EXPECT_TRUE(Offsets(form.JumpSound).empty());
}

TEST_F(StartupTest, LoopPositionsAreComputedWithTheProductFirst) {
  // 1049 is no multiple of 50, so the order of the arithmetic shows. Position 2 is 2 * 1049 / 50 =
  // 41, where dividing first would give 20 * 2 = 40; position 49 is 1028 against 980.
  WriteSound("walk.wav", EightBitMonoFile(1049));
  Start();
  TDSDemoForm& form = Form();
  EXPECT_EQ(form.LoopBar->maximum(), 1049);
  const std::vector<DWORD> offsets = Offsets(form.WalkSound);
  ASSERT_EQ(offsets.size(), 50u);
  EXPECT_EQ((std::vector<DWORD>(offsets.begin(), offsets.begin() + 5)), (std::vector<DWORD>{0, 20, 41, 62, 83}));
  EXPECT_EQ(offsets[25], 524u);
  EXPECT_EQ(offsets[49], 1028u);
}

TEST_F(StartupTest, AMissingFileGivesOneMessageAndTheOthersStillLoad) {
  RemoveSound("jump.wav");
  Start();
  TDSDemoForm& form = Form();
  ASSERT_EQ(boxes_.Messages().size(), 1u);
  EXPECT_NE(boxes_.Messages()[0].find("jump.wav"), std::string::npos) << boxes_.Messages()[0];
  // The component itself exists even though its file is missing; it just has no buffer.
  EXPECT_FALSE(form.JumpSound->BufferObject);
  EXPECT_EQ(Offsets(form.WalkSound).size(), 50u);
  EXPECT_EQ(Offsets(form.StreamSound).size(), 3u);
  EXPECT_TRUE(TDSDemoForm::OwnEnabled(form.bPlayMultiFromList));
  EXPECT_TRUE(TDSDemoForm::OwnEnabled(form.bPlayStream));

  // Playing the sound without a buffer ends in the application's error box, and goes on.
  form.bPlayStatic->click();
  EXPECT_EQ(boxes_.Errors(), (std::vector<std::string>{"TDSoundBuffer.Play: BufferObject = nil"}));
}

TEST_F(StartupTest, AMissingWalkSoundLeavesTheLoopBarAndTheOtherScenarios) {
  RemoveSound("walk.wav");
  Start();
  TDSDemoForm& form = Form();
  ASSERT_EQ(boxes_.Messages().size(), 1u);
  // The bar's range is taken from the walk's buffer, so without one it keeps the maximum of 100
  // that it had before.
  EXPECT_EQ(form.LoopBar->maximum(), 100);
  EXPECT_TRUE(TDSDemoForm::OwnEnabled(form.bPlayMultiFromList));
  EXPECT_EQ(Offsets(form.StreamSound).size(), 3u);

  form.bPlayLooping->click();
  EXPECT_EQ(boxes_.Errors(), (std::vector<std::string>{"TDSoundBuffer.Play: BufferObject = nil"}));
  EXPECT_TRUE(TDSDemoForm::OwnEnabled(form.bPlayLooping)) << "the handler ended before disabling it";
}

TEST_F(StartupTest, WithoutPositionNotificationTheDependentScenariosAreOff) {
  device_->SetNoPositionNotify(true);
  Start();
  TDSDemoForm& form = Form();
  const std::vector<std::string> messages = boxes_.Messages();
  ASSERT_EQ(messages.size(), 2u);
  // The first text is not fixed here, so the test asks merely that there is one.
  EXPECT_FALSE(messages[0].empty());  // the component's own box with the error text
  EXPECT_EQ(messages[1], "Das scheint DirectX 3 zu sein. Sorry...");
  EXPECT_FALSE(TDSDemoForm::OwnEnabled(form.bPlayMultiFromList));
  EXPECT_FALSE(TDSDemoForm::OwnEnabled(form.bPlayStream));
  EXPECT_TRUE(Offsets(form.WalkSound).empty());
  EXPECT_TRUE(Offsets(form.StreamSound).empty());
  // Plain and looping playback work without positions, so their buttons stay on while the copies
  // and the stream, which wait for notifications, are off.
  EXPECT_TRUE(TDSDemoForm::OwnEnabled(form.bPlayStatic));
  EXPECT_TRUE(TDSDemoForm::OwnEnabled(form.bPlayLooping));
}

TEST_F(StartupTest, AFailedDeviceLeavesTheWindowInItsStartState) {
  device_->SetFailCreate(true);
  Start();
  TDSDemoForm& form = Form();
  EXPECT_EQ(boxes_.Messages(), (std::vector<std::string>{"Fehler beim Anlegen des DirectSound-Objekts."}));
  // The reverse of a normal start: the start button alone is enabled, so the user can press it
  // again.
  for (QWidget* control : form.WindowedControls()) {
    EXPECT_EQ(TDSDemoForm::OwnEnabled(control), control == form.bCreateSoundObject)
        << control->objectName().toStdString();
  }
  EXPECT_EQ(form.JumpSound, nullptr);

  // The device component stays, so a second press meets it.
  boxes_.Clear();
  Start();
  // Creation is still set to fail, yet the message differs from the first, so the check for an
  // existing component comes before the device is opened. The text is single-byte, with \xF6 for
  // the umlaut; the escape ends there because g is no hex digit.
  EXPECT_EQ(boxes_.Errors(), (std::vector<std::string>{"Nur eine DSound-Komponente m\xF6glich!"}));
  EXPECT_TRUE(boxes_.Messages().empty());
  EXPECT_TRUE(TDSDemoForm::OwnEnabled(form.bCreateSoundObject));
}

TEST_F(StartupTest, ALostBufferThatCannotBeRestoredReloadsAllThreeSounds) {
  Start();
  TDSDemoForm& form = Form();
  // A wrong maximum is planted so that the check below can pass only if the reload sets the range
  // again.
  form.LoopBar->setMaximum(5);
  device_->ForceLoss();
  device_->SetRestoreFails(true);
  // Playing the one sound is enough: its failed restore reloads the walk and the stream as well.
  form.bPlayStatic->click();
  // Each sound was loaded anew (a load leaves no positions) and got its positions again.
  EXPECT_TRUE(boxes_.Boxes().empty());
  EXPECT_EQ(form.LoopBar->maximum(), static_cast<int>(BufferBytes(form.WalkSound)));
  EXPECT_EQ(Offsets(form.WalkSound).size(), 50u);
  EXPECT_EQ(Offsets(form.StreamSound).size(), 3u);
  EXPECT_TRUE(form.JumpSound->BufferObject);
}

TEST_F(StartupTest, ClosingWithoutTheDeviceFreesOnlyTheList) {
  Form();
  CloseForm();
  EXPECT_EQ(GlobalDSound, nullptr);
  EXPECT_TRUE(boxes_.Boxes().empty());
}

TEST_F(StartupTest, TheWindowsEndFreesEverySoundAndForgetsItsHandler) {
  Start();
  EXPECT_TRUE(OnMaxEventsExceeded.Assigned());
  // Torn down by Qt rather than by its holder: FormDestroy still runs first.
  auto* form = new TDSDemoForm(nullptr, Folder() + "/");
  // The QPointer turns null when the window is destroyed, so the deletion can be checked without
  // touching freed memory. The window is on the heap because WA_DeleteOnClose deletes it.
  QPointer<TDSDemoForm> watch(form);
  form->setAttribute(Qt::WA_DeleteOnClose);
  form->show();
  CloseForm();  // the first window, with the device
  EXPECT_EQ(GlobalDSound, nullptr);
  EXPECT_FALSE(OnMaxEventsExceeded.Assigned());

  // A second device component is refused while one exists, so this start depends on the first
  // window having freed its own.
  form->bCreateSoundObject->click();
  ASSERT_NE(GlobalDSound, nullptr);
  form->close();
  // Closing only posts the deletion, and no event loop runs here to carry it out, so it is
  // delivered by hand before the checks.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(watch.isNull());
  EXPECT_EQ(GlobalDSound, nullptr);
  EXPECT_FALSE(OnMaxEventsExceeded.Assigned());
  DirectSoundShutdown();
}

TEST_F(StartupTest, AnotherHandlerInTheGlobalEventIsLeftAlone) {
  struct Listener : TObject {
    void Called(TObject*) {}
  } listener;
  Start();
  const TNotifyEvent other = TNotifyEvent::Of<&Listener::Called>(&listener);
  // Replaced after Start, because the start puts the form's own handler into this global event.
  // Closing must clear the event only if it still holds that handler.
  OnMaxEventsExceeded = other;
  CloseForm();
  EXPECT_TRUE(OnMaxEventsExceeded == other);
  // The listener is local to this test, so the global event must let go of it before it is
  // destroyed.
  OnMaxEventsExceeded = TNotifyEvent();
}

}  // namespace

}  // namespace soundparts
