// A static sound on the hand-clocked device: what a load puts in the buffer is what plays, and
// a reload silences the sound it replaces.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sound/testing/device_test.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void Put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Put32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void PutId(Bytes& out, const char* id) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(id[i]));
}

// 22050 Hz 16-bit stereo, the output format, so that at full volume the output is the data.
Bytes WaveBytes(const Bytes& data) {
  Bytes out;
  PutId(out, "RIFF");
  Put32(out, static_cast<std::uint32_t>(4 + 24 + 8 + data.size()));
  PutId(out, "WAVE");
  PutId(out, "fmt ");
  Put32(out, 16);
  Put16(out, 1);
  Put16(out, 2);
  Put32(out, 22050);
  Put32(out, 22050 * 4);
  Put16(out, 4);
  Put16(out, 16);
  PutId(out, "data");
  Put32(out, static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes Noise(std::size_t n, std::uint32_t seed) {
  Bytes out(n);
  for (auto& byte : out) {
    seed = seed * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>((seed >> 24) | 1);
  }
  return out;
}

class PlaybackOnDevice : public sound_testing::DeviceTest {
 protected:
  void SetUp() override {
    sound_testing::DeviceTest::SetUp();
    InitializeDevice();
    sound = new TDSoundBuffer(Owner());  // owned by the owner
  }
  void TearDown() override {
    sound_testing::DeviceTest::TearDown();
    std::filesystem::remove_all(dir);
  }

  void LoadFile(const Bytes& data) {
    std::filesystem::create_directories(dir);
    const std::string path = (dir / ("sound" + std::to_string(files++) + ".wav")).string();
    const Bytes wave = WaveBytes(data);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(wave.data()), static_cast<std::streamsize>(wave.size()));
    sound->LoadFromFile(path, DSBCAPS_CTRLPOSITIONNOTIFY | DSBCAPS_GETCURRENTPOSITION2);
  }

  TDSoundBuffer* sound = nullptr;
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("playback_device_" + std::to_string(::getpid()) + "_" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  int files = 0;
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
