// A static sound on the hand-clocked device: what a load puts in the buffer is what plays, and
// a reload silences the sound it replaces.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "soundparts/sound/testing/device_test.h"
#include "soundparts/sound/testing/test_support.h"
#include "soundparts/wave/testing/riff_builder.h"

namespace soundparts {

namespace {

using sound_testing::Noise;
using wave_test::Bytes;

class PlaybackOnDevice : public sound_testing::DeviceTest {
 protected:
  void SetUp() override {
    sound_testing::DeviceTest::SetUp();
    InitializeDevice();
    sound = new TDSoundBuffer(Owner());  // owned by the owner
  }

  // 22050 Hz 16-bit stereo, the output format, so that at full volume the output is the data.
  void LoadFile(const Bytes& data) {
    const std::string path = files.Write(wave_test::PcmWave(wave_test::kStereo16, data));
    sound->LoadFromFile(path, DSBCAPS_CTRLPOSITIONNOTIFY | DSBCAPS_GETCURRENTPOSITION2);
  }

  TDSoundBuffer* sound = nullptr;
  sound_testing::TempFolder files{"playback_device"};
};

TEST_F(PlaybackOnDevice, PlaysTheWholeFileOnceThenSilence) {
  const Bytes data = Noise(4 * 5000, 7);
  LoadFile(data);
  ASSERT_EQ(sound->Play(0), DS_OK);
  Bytes expected = data;
  expected.resize(data.size() + 4 * 1000, 0);
  EXPECT_EQ(Output().Render(6000), expected);
}

TEST_F(PlaybackOnDevice, ReloadingALoopSilencesIt) {
  LoadFile(Noise(4 * 2000, 1));
  ASSERT_EQ(sound->AddNotification(100), 0);  // the notify interface holds the first buffer too
  ASSERT_EQ(sound->Play(DSBPLAY_LOOPING), DS_OK);
  Output().Render(500);

  sound->ClearNotification();  // no positions: the reload does not start the new buffer
  LoadFile(Noise(4 * 2000, 2));
  EXPECT_EQ(Output().Render(3000), Bytes(4 * 3000, 0));
}

}  // namespace

}  // namespace soundparts
