// What comes out of the mixer, sample for sample, through the manual device.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "soundparts/dsound/testing/manual_fixture.h"

namespace soundparts {

namespace dsound::testing {
namespace {

// Checks the mixer by filling sound buffers with known samples, starting them and asking a manual
// device for an exact number of frames, so that output and cursors can be predicted to the sample
// and byte. Render calls carry on where the last one ended, so their order and sizes decide where
// a voice stands. Unless a test sets another layout, output is 22050 Hz, stereo, 16-bit: a frame
// is two samples, or 4 bytes. Ramp supplies samples that climb by a fixed step from -30000 and
// wrap before 30000, which makes a lost or repeated sample visible.
std::vector<std::int16_t> Ramp(std::size_t samples, int step) {
  std::vector<std::int16_t> v(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    v[i] = static_cast<std::int16_t>(static_cast<int>(i * step % 60000) - 30000);
  }
  return v;
}

using MixerTest = ManualFixture;

// The buffer holds 1000 frames and the first four renders add up to exactly that (1 + 219 + 333 +
// 447), so the play ends on a call boundary. The fifth must then give 300 frames of silence, 600
// zero samples, with the voice stopped and its cursor back at 0.
TEST_F(MixerTest, MatchingFormatAtFullVolumeComesOutSampleForSample) {
  const auto samples = Ramp(2 * 1000, 37);
  auto buffer = MakeBuffer(Pcm(22050, 2, 16), 4000);
  Fill(buffer.Get(), Bytes16(samples));
  ASSERT_EQ(buffer->Play(0, 0, 0), DS_OK);

  // Uneven render sizes: quanta and calls must join without a gap or a repeat.
  std::vector<std::int16_t> out;
  for (std::uint32_t frames : {1u, 219u, 333u, 447u, 300u}) {
    const auto part = Render16(frames);
    out.insert(out.end(), part.begin(), part.end());
  }
  ASSERT_EQ(out.size(), 2u * 1300);
  EXPECT_EQ(std::vector<std::int16_t>(out.begin(), out.begin() + 2000), samples);
  EXPECT_EQ(std::vector<std::int16_t>(out.begin() + 2000, out.end()), std::vector<std::int16_t>(600, 0));
  EXPECT_EQ(Status(buffer.Get()), 0u);
  EXPECT_EQ(PlayCursor(buffer.Get()), 0u);
}

TEST_F(MixerTest, EightBitMonoAtHalfRateIsConvertedAndInterpolated) {
  std::vector<std::uint8_t> source(500);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 7 % 256);
  auto buffer = MakeBuffer(Pcm(11025, 1, 8), 500);
  Fill(buffer.Get(), source);
  ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);

  const auto out = Render16(200);
  const auto level = [&](std::size_t i) { return (source[i] - 128) * 256; };
  for (std::size_t k = 0; k < 200; ++k) {
    // Half rate puts output frame k at source position k / 2, so odd frames lie midway between two
    // samples. At k = 73 the neighbours are 252 and 3, levels 31744 and -32000, and the mean is
    // -128. Levels are multiples of 256, so halving their sum is exact.
    const int expected = k % 2 == 0 ? level(k / 2) : (level(k / 2) + level(k / 2 + 1)) / 2;
    ASSERT_EQ(out[2 * k], expected) << "frame " << k;
    ASSERT_EQ(out[2 * k + 1], expected) << "frame " << k;
  }
  // The last point (99.5) read frames 99 and 100: 101 frames are taken.
  EXPECT_EQ(PlayCursor(buffer.Get()), 101u);
}

struct ConversionCase {
  const char* name;
  WORD sourceChannels, sourceBits, outputChannels, outputBits;
  std::vector<std::uint8_t> sourceFrame;  // one frame of the source
  std::vector<int> expected;              // the output frame, as integer samples
};

class ConversionTest : public ManualFixture, public ::testing::WithParamInterface<ConversionCase> {};

TEST_P(ConversionTest, OneFrameInEveryLayout) {
  const ConversionCase& c = GetParam();
  SetOutput(22050, c.outputChannels, c.outputBits);
  const WAVEFORMATEX format = Pcm(22050, c.sourceChannels, c.sourceBits);
  std::vector<std::uint8_t> bytes;
  // The frame is repeated so that a neighbour read by the mixer holds the same samples and cannot
  // change the one frame checked.
  for (int i = 0; i < 4; ++i) bytes.insert(bytes.end(), c.sourceFrame.begin(), c.sourceFrame.end());
  auto buffer = MakeBuffer(format, static_cast<DWORD>(bytes.size()));
  Fill(buffer.Get(), bytes);
  ASSERT_EQ(buffer->Play(0, 0, 0), DS_OK);
  const auto out = device->Render(1);
  std::vector<int> got;
  for (std::size_t i = 0; i < c.outputChannels; ++i) {
    // 8-bit output is compared as unsigned bytes, with silence at 128, and 16-bit output as signed
    // samples.
    got.push_back(c.outputBits == 8 ? out[i] : Samples16(out)[i]);
  }
  EXPECT_EQ(got, c.expected);
}

// Stereo to mono is the mean: 0x1000 and 0x3000 give 0x2000. For 8-bit output, 32767 / 256 + 128
// is just under 256 and must end at 0xFF, not wrap to 0.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ConversionTest,
    ::testing::Values(
        // 0x1234 little-endian; 8-bit 0xC0 is +64 steps of 256.
        ConversionCase{"Mono16ToStereo16", 1, 16, 2, 16, {0x34, 0x12}, {0x1234, 0x1234}},
        ConversionCase{"Mono8ToStereo16", 1, 8, 2, 16, {0xC0}, {16384, 16384}},
        ConversionCase{"Stereo8ToStereo16", 2, 8, 2, 16, {0x00, 0xFF}, {-32768, 32512}},
        ConversionCase{"Stereo16ToMono16", 2, 16, 1, 16, {0x00, 0x10, 0x00, 0x30}, {0x2000}},
        ConversionCase{"Stereo16ToStereo8", 2, 16, 2, 8, {0x00, 0x80, 0xFF, 0x7F}, {0x00, 0xFF}},
        ConversionCase{"Mono8ToMono8", 1, 8, 1, 8, {0x42}, {0x42}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MixerTest, VolumeScalesByItsGainAndTheLowestIsSilence) {
  auto buffer = MakeBuffer(Pcm(22050, 2, 16), 4000, DSBCAPS_CTRLVOLUME);
  Fill(buffer.Get(), Bytes16(std::vector<std::int16_t>(2000, 20000)));
  ASSERT_EQ(buffer->SetVolume(-600), DS_OK);
  LONG volume = 0;
  ASSERT_EQ(buffer->GetVolume(&volume), DS_OK);
  EXPECT_EQ(volume, -600);
  ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
  // Volume is in hundredths of a decibel, so -600 is a factor of 10^(-600 / 2000), about 0.501,
  // and 20000 becomes about 10024.
  const double expected = 20000 * std::pow(10.0, -0.3);
  for (std::int16_t s : Render16(300)) ASSERT_NEAR(s, expected, 1.0);

  ASSERT_EQ(buffer->SetVolume(DSBVOLUME_MIN), DS_OK);
  // The loop is 1000 frames long, so 300 more frames take the cursor from byte 1200 to 2400
  // without wrapping back onto the same place.
  const DWORD before = PlayCursor(buffer.Get());
  for (std::int16_t s : Render16(300)) ASSERT_EQ(s, 0);
  EXPECT_NE(PlayCursor(buffer.Get()), before) << "a silent voice still advances";
}

TEST_F(MixerTest, VoicesAreSummedAndSaturatedOnce) {
  std::vector<RefPtr<IDirectSoundBuffer>> voices;
  for (std::int16_t level : {30000, 30000, -30000}) {
    voices.push_back(MakeBuffer(Pcm(22050, 2, 16), 400));
    Fill(voices.back().Get(), Bytes16(std::vector<std::int16_t>(200, level)));
    ASSERT_EQ(voices.back()->Play(0, 0, 0), DS_OK);
  }
  // Clipping any partial sum would lose the 30000 that the full sum keeps.
  for (std::int16_t s : Render16(50)) ASSERT_EQ(s, 30000);
  // Only 50 of each voice's 100 frames are used up, so the other two still play; their sum of
  // 60000 is held at 32767.
  ASSERT_EQ(voices[2]->Stop(), DS_OK);
  for (std::int16_t s : Render16(1)) ASSERT_EQ(s, 32767);
}

TEST_F(MixerTest, DuplicatePlaysIndependentlyFromSharedMemory) {
  auto source = MakeBuffer(Pcm(22050, 2, 16), 4000, DSBCAPS_CTRLVOLUME);
  const auto samples = Ramp(2000, 11);
  Fill(source.Get(), Bytes16(samples));
  ASSERT_EQ(source->SetVolume(-600), DS_OK);
  ASSERT_EQ(source->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
  // Moves the source to byte 1000, so the checks below can tell a copied position from a fresh
  // one.
  Render16(250);

  RefPtr<IDirectSoundBuffer> copy;
  ASSERT_EQ(ds->DuplicateSoundBuffer(source.Get(), copy.ReleaseAndGetAddressOf()), DS_OK);
  EXPECT_EQ(PlayCursor(copy.Get()), 0u);
  EXPECT_EQ(Status(copy.Get()), 0u);
  LONG volume = 0;
  ASSERT_EQ(copy->GetVolume(&volume), DS_OK);
  EXPECT_EQ(volume, -600);

  // Same memory: what is written through one is seen by the other.
  void* p1 = nullptr;
  void* q1 = nullptr;
  DWORD n1 = 0;
  DWORD m1 = 0;
  ASSERT_EQ(source->Lock(0, 4000, &p1, &n1, nullptr, nullptr, 0), DS_OK);
  ASSERT_EQ(copy->Lock(0, 4000, &q1, &m1, nullptr, nullptr, 0), DS_OK);
  EXPECT_EQ(p1, q1);
  EXPECT_EQ(n1, m1);

  // With the source stopped and the copy at full volume, the output is the copy's samples,
  // unscaled, from frame 0.
  ASSERT_EQ(source->Stop(), DS_OK);
  ASSERT_EQ(copy->SetVolume(0), DS_OK);
  ASSERT_EQ(copy->Play(0, 0, 0), DS_OK);
  const auto out = Render16(100);
  EXPECT_EQ(out, std::vector<std::int16_t>(samples.begin(), samples.begin() + 200));
  EXPECT_EQ(PlayCursor(source.Get()), 1000u) << "the source keeps its own position";
  EXPECT_EQ(PlayCursor(copy.Get()), 400u);
}

TEST_F(MixerTest, WriteCursorLeadsByOneDevicePeriodWhilePlaying) {
  auto buffer = MakeBuffer(Pcm(11025, 2, 16), 40000);
  DWORD play = 1;
  DWORD write = 1;
  ASSERT_EQ(buffer->GetCurrentPosition(&play, &write), DS_OK);
  EXPECT_EQ(play, 0u);
  EXPECT_EQ(write, 0u);
  ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
  Render16(100);
  ASSERT_EQ(buffer->GetCurrentPosition(&play, &write), DS_OK);
  // 100 output frames at 22050 take 50 source frames (+1 neighbour); a 220-frame period is 110.
  EXPECT_EQ(play, 51u * 4);
  EXPECT_EQ(write, (51u + 110) * 4);
  ASSERT_EQ(buffer->Stop(), DS_OK);
  ASSERT_EQ(buffer->GetCurrentPosition(&play, &write), DS_OK);
  EXPECT_EQ(play, 51u * 4) << "Stop keeps the position";
  EXPECT_EQ(write, play);
}

TEST_F(MixerTest, SetCurrentPositionMovesTheNextRead) {
  auto buffer = MakeBuffer(Pcm(22050, 2, 16), 4000);
  const auto samples = Ramp(2000, 3);
  Fill(buffer.Get(), Bytes16(samples));
  ASSERT_EQ(buffer->SetCurrentPosition(1003), DS_OK);  // rounded down to the frame at 1000
  EXPECT_EQ(PlayCursor(buffer.Get()), 1000u);
  ASSERT_EQ(buffer->Play(0, 0, 0), DS_OK);
  // Byte 1000 is frame 250, which at two samples a frame starts at sample 500.
  EXPECT_EQ(Render16(2), std::vector<std::int16_t>(samples.begin() + 500, samples.begin() + 504));
  EXPECT_EQ(buffer->SetCurrentPosition(4000), DSERR_INVALIDPARAM);
}

TEST_F(MixerTest, RenderWithoutDirectSoundObjectIsSilence) {
  ds.Reset();
  auto other = ManualDevice::Install();
  EXPECT_EQ(other->Render(10), std::vector<std::uint8_t>(40, 0));
}

}  // namespace
}  // namespace dsound::testing

}  // namespace soundparts
