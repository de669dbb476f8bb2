// A stream played to its end exactly as the demo drives it: three positions (H - 1, B - 1 and
// the stop), OnNotify refilling at the first two, the real notification worker, and the mixer
// clocked by hand. The file is in the output format (or converted from 8-bit mono) and plays at
// full volume, so what comes out must be the file's samples, in order, then silence, and the
// stream must stop itself where the refills say, with one stop notification.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "soundparts/sound/dsound_stream_buffer.h"
#include "soundparts/sound/testing/device_test.h"
#include "soundparts/sound/testing/test_support.h"
#include "soundparts/wave/testing/riff_builder.h"

namespace soundparts {

namespace {

using sound_testing::Noise;
using sound_testing::RefillsThenStop;
using wave_test::Bytes;
using wave_test::kMono8;
using wave_test::kStereo16;
using wave_test::Pcm;
using wave_test::Put16;

// What the mixer makes of the file's data in the output format (22050 Hz 16-bit stereo).
Bytes AsOutput(Pcm pcm, const Bytes& data) {
  if (pcm.bits == 16 && pcm.channels == 2) return data;
  Bytes out;
  for (std::uint8_t sample : data) {
    const auto value = static_cast<std::uint16_t>(static_cast<std::int16_t>((sample - 128) * 256));
    Put16(out, value);
    Put16(out, value);
  }
  return out;
}

// Where the output first differs from `expected` followed by silence, or -1.
std::int64_t FirstDifference(const Bytes& output, const Bytes& expected) {
  for (std::size_t i = 0; i < output.size(); ++i) {
    const std::uint8_t want = i < expected.size() ? expected[i] : 0;
    if (output[i] != want) return static_cast<std::int64_t>(i);
  }
  return output.size() < expected.size() ? static_cast<std::int64_t>(output.size()) : -1;
}

struct Playback {
  Bytes output;
  std::uint64_t stoppedAfter = 0;  // buffer bytes consumed when the stop came (end of that block)
  std::uint64_t stoppedBlockStart = 0;
};

class StreamProof : public sound_testing::DeviceTest {
 protected:
  // Loads as the demo does and adds its three positions; OnNotify refills at 0 and 1.
  void Load(Pcm pcm, const Bytes& data, std::int32_t bufferTime) {
    InitializeDevice();
    stream = new TDSoundStreamBuffer(Owner());  // owned by the owner
    stream->BufferTime = bufferTime;
    const std::string path = files.Write("stream.wav", wave_test::PcmWave(pcm, data));
    stream->LoadFromFile(path, DSBCAPS_CTRLVOLUME | DSBCAPS_CTRLPOSITIONNOTIFY | DSBCAPS_GETCURRENTPOSITION2);
    ASSERT_TRUE(stream->BufferObject);

    DSBCAPS caps{};
    caps.dwSize = sizeof caps;
    ASSERT_EQ(stream->BufferObject->GetCaps(&caps), DS_OK);
    B = caps.dwBufferBytes;
    H = B / 2;
    blockAlign = pcm.BlockAlign();
    ASSERT_EQ(H % blockAlign, 0u) << "halves of whole frames";
    ASSERT_EQ(stream->AddNotification(H - 1), 0);
    ASSERT_EQ(stream->AddNotification(B - 1), 1);
    ASSERT_EQ(stream->AddNotification(DSBPN_OFFSETSTOP), 2);
    notifications.then = [](TObject* sender) {
      auto* sound = static_cast<TDSoundStreamBuffer*>(sender);
      if (sound->NotifyIndex == 0 || sound->NotifyIndex == 1) sound->LoadNextChunk();
    };
    stream->SetOnNotify(notifications.Handler());
  }

  // The next block's frames: sizes that vary, cut so that some blocks end exactly at H or at B
  // (the handler then reads a play cursor of exactly H or 0) while others straddle them.
  std::uint32_t NextBlock(std::uint64_t consumedFrames) {
    static constexpr std::uint32_t kSizes[] = {1103, 2205, 4410, 517, 3001, 64, 1999};
    std::uint32_t frames = kSizes[blocks++ % std::size(kSizes)];
    const std::uint64_t halfFrames = H / blockAlign;
    frames = static_cast<std::uint32_t>(std::min<std::uint64_t>(frames, halfFrames));
    const std::uint64_t boundary = (consumedFrames / halfFrames + 1);
    const bool cut = boundary % 4 == 1 || boundary % 4 == 2;
    if (cut && consumedFrames + frames > boundary * halfFrames) {
      frames = static_cast<std::uint32_t>(boundary * halfFrames - consumedFrames);
    }
    return frames;
  }

  // Plays from the start (Rewind, then Play looping, as the demo's play button) until the
  // stream stops itself, or until `stopAfter` buffer bytes when the owner stops it, then renders
  // a little more to show that silence follows.
  Playback Play(bool rewind = true, std::uint64_t stopAfter = UINT64_MAX) {
    if (rewind) stream->Rewind();
    EXPECT_EQ(stream->Play(DSBPLAY_LOOPING), DS_OK);
    Playback run;
    std::uint64_t consumed = 0;  // buffer bytes taken by the mixer, counted across passes
    std::size_t expectedCalls = notifications.Count();
    int trailingBlocks = 0;
    bool stopped = false;
    while (trailingBlocks < 3) {
      const std::uint32_t frames = NextBlock(consumed / blockAlign);
      const Bytes block = Output().Render(frames);
      run.output.insert(run.output.end(), block.begin(), block.end());
      if (stopped) {
        ++trailingBlocks;
        continue;
      }
      const std::uint64_t from = consumed;
      consumed += std::uint64_t{frames} * blockAlign;
      for (std::uint64_t offset : {std::uint64_t{H - 1}, std::uint64_t{B - 1}}) {
        // Positions from..consumed-1 were taken; each pass signals an offset once.
        const std::uint64_t first = from + (offset + B - from % B) % B;
        if (first < consumed) expectedCalls += 1 + (consumed - 1 - first) / B;
      }
      if (!Serve([&] { return notifications.Count() >= expectedCalls; }, "the refill notifications")) break;
      if (consumed >= stopAfter && stream->Playing()) stream->Stop();
      if (!stream->Playing()) {
        stopped = true;
        run.stoppedBlockStart = from;
        run.stoppedAfter = consumed;
        if (!Serve([&] { return notifications.Count() == expectedCalls + 1; }, "the stop notification")) break;
      }
    }
    EXPECT_TRUE(stopped);
    return run;
  }

  std::uint64_t ExpectedStop(std::uint64_t dataBytes) const {
    return sound_testing::StreamStopByte(dataBytes, H);
  }

  void ExpectStopWithin(const Playback& run, std::uint64_t stop) const {
    EXPECT_LT(run.stoppedBlockStart, stop);
    EXPECT_GE(run.stoppedAfter, stop);
  }

  TDSoundStreamBuffer* stream = nullptr;
  sound_testing::NotifyLog notifications;
  DWORD B = 0;
  DWORD H = 0;
  DWORD blockAlign = 4;
  std::size_t blocks = 0;
  sound_testing::TempFolder files{"stream_proof"};
};

struct ProofCase {
  const char* name;
  Pcm pcm;
  std::size_t dataBytes;
  std::int32_t bufferTime;
  DWORD expectedBufferBytes;
};

class StreamProofCases : public StreamProof, public ::testing::WithParamInterface<ProofCase> {};

TEST_P(StreamProofCases, PlaysTheFileInOrderThenSilenceThenStopsOnce) {
  const ProofCase& c = GetParam();
  const Bytes data = Noise(c.dataBytes);
  Load(c.pcm, data, c.bufferTime);
  ASSERT_EQ(B, c.expectedBufferBytes);

  const Playback run = Play();
  const Bytes expected = AsOutput(c.pcm, data);
  EXPECT_EQ(FirstDifference(run.output, expected), -1);
  ExpectStopWithin(run, ExpectedStop(c.dataBytes));
  const std::size_t refills = notifications.Count() - 1;
  EXPECT_EQ(notifications.Indexes(), RefillsThenStop(refills));
  EXPECT_EQ(stream->EndCount, 3);
  EXPECT_TRUE(Boxes().Boxes().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Streams, StreamProofCases,
    ::testing::Values(
        // 5 s and a bit of 16-bit stereo through the default 2000 ms buffer (H = 88200).
        ProofCase{"Default", kStereo16, 5 * 88200 + 4936, 2000, 176400},
        ProofCase{"BufferTime500", kStereo16, 5 * 88200 + 4936, 500, 44096},
        // 505 ms gives 44541 bytes, rounded to whole frame pairs.
        ProofCase{"BufferTime505", kStereo16, 5 * 88200 + 4936, 505, 44536},
        ProofCase{"Mono8Bit", kMono8, 3 * 22050 + 333, 2000, 44100},
        ProofCase{"EndsAtAHalfBoundary", kStereo16, 5 * 88200, 2000, 176400},
        ProofCase{"ShorterThanTheBuffer", kStereo16, 60000, 2000, 60000}),
    [](const ::testing::TestParamInfo<ProofCase>& info) { return std::string(info.param.name); });

TEST_F(StreamProof, DataShorterThanTheBufferPlayedStraightAfterLoadingStopsAsItEnds) {
  const Bytes data = Noise(60000);
  Load(kStereo16, data, 2000);
  ASSERT_EQ(stream->EndCount, 1);
  const Playback run = Play(/*rewind=*/false);
  EXPECT_EQ(FirstDifference(run.output, data), -1);
  ExpectStopWithin(run, 60000);
  EXPECT_EQ(notifications.Indexes(), RefillsThenStop(2));
}

TEST_F(StreamProof, StoppedHalfWayAndPlayedAgainStartsFromTheFirstByte) {
  const Bytes data = Noise(5 * 88200 + 4936);
  Load(kStereo16, data, 2000);

  // Stopped by the owner somewhere in the second pass, in the middle of a half.
  const Playback first = Play(true, 176400 + 50000);
  EXPECT_EQ(FirstDifference(Bytes(first.output.begin(), first.output.begin() + 176400),
                            Bytes(data.begin(), data.begin() + 176400)),
            -1);
  EXPECT_EQ(notifications.Indexes().back(), 2);
  notifications.calls.clear();

  blocks = 0;
  const Playback again = Play();
  EXPECT_EQ(FirstDifference(again.output, data), -1);
  ExpectStopWithin(again, ExpectedStop(data.size()));
  EXPECT_EQ(notifications.Indexes(), RefillsThenStop(notifications.Count() - 1));
}

}  // namespace

}  // namespace soundparts
