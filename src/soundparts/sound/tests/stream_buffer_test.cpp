// TDSoundStreamBuffer on its own: the size of its buffer, which half a refill writes, the
// silence after the data, the self-stop, and loads that must fail cleanly. The buffers are the
// real ones of the hand-clocked device; nothing here needs the notification worker.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "soundparts/dsound/testing/manual_device.h"
#include "soundparts/vcl/exception.h"
#include "soundparts/vcl/streams.h"
#include "soundparts/sound/dsound_buffer.h"
#include "soundparts/sound/dsound_device.h"
#include "soundparts/sound/dsound_stream_buffer.h"
#include "soundparts/sound/testing/fake_sound_buffer.h"
#include "soundparts/sound/testing/test_support.h"
#include "soundparts/sound/results.h"
#include "soundparts/wave/testing/riff_builder.h"
#include "soundparts/wave/wave_file.h"

namespace soundparts {

namespace {

using sound_testing::ErrorOf;
using wave_test::Bytes;
using wave_test::kMono8;
using wave_test::kStereo16;
using wave_test::Pcm;
using wave_test::PcmWave;

// Data that tells every position apart within a few hundred kilobytes.
Bytes Pattern(std::size_t n) {
  // Multiplying by 7 alone would repeat after 256 bytes; adding i / 251 shifts each later run.
  // Byte 0 is 0, while byte 256 is 1792 + 1, which the cast cuts to 1, so data taken from the
  // wrong offset shows up in a comparison.
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return out;
}

// The range is not checked: from + count must stay within bytes.size().
Bytes Slice(const Bytes& bytes, std::size_t from, std::size_t count) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
               bytes.begin() + static_cast<std::ptrdiff_t>(from + count));
}

// ---- the buffer's size ----

struct SizeCase {
  const char* what;
  DWORD avgBytesPerSec;
  WORD blockAlign;
  // Signed, as Wave.DataSize takes it, so a chunk of 0xFFFFFFF0 bytes appears here as -16.
  std::int32_t dataSize;
  std::int32_t bufferTime;
  DWORD expectedBytes;
  // 1 when the data are strictly smaller than the rounded buffer size, since the load itself is
  // then already a short chunk; data that fill the buffer exactly give 0.
  std::int32_t expectedEndCount;
  std::int32_t expectedBufferTime;
};

// The size is rate * time / 1000, rounded down to two frames so that each half holds whole frames.
// For 88200 bytes/s at 505 ms that is 44541, cut to a multiple of 8: 44536. Rounding comes before
// the comparison with the data: 44540 data bytes are fewer than 44541 but more than 44536, so the
// buffer stays at 44536 and EndCount at 0.
TEST(StreamBufferSize, FollowsBufferTimeInWholeFramePairsUpToTheData) {
  const SizeCase cases[] = {
      {"8-bit mono", 22050, 1, 1000000, 2000, 44100, 0, 2000},
      {"44100 Hz 16-bit stereo", 176400, 4, 10000000, 2000, 352800, 0, 2000},
      {"raised to 500 ms, then whole frame pairs", 88200, 4, 1000000, 100, 44096, 0, 500},
      {"an odd size rounded down", 88200, 4, 1000000, 505, 44536, 0, 505},
      {"rounded before it meets the data", 88200, 4, 44540, 505, 44536, 0, 505},
      {"data smaller than the buffer", 22050, 1, 10000, 2000, 10000, 1, 2000},
      {"odd data smaller than the buffer stays as is", 22050, 1, 10001, 2000, 10001, 1, 2000},
      {"data exactly the buffer", 22050, 1, 44100, 2000, 44100, 0, 2000},
      {"no data", 22050, 1, 0, 2000, 0, 1, 2000},
      {"beyond 32 bits, no wrap", 0xFFFFFFFFu, 4, 1000000, INT_MAX, 1000000, 1, INT_MAX},
      {"a rate whose 32-bit product would overflow", 1073744, 4, INT_MAX, 2000, 2147488, 0, 2000},
      {"a data size above 2 GB", 88200, 4, -16, 2000, 0xFFFFFFFFu, 1, 2000},
  };
  for (const SizeCase& c : cases) {
    TDSoundStreamBuffer stream(nullptr);
    stream.BufferTime = c.bufferTime;
    stream.Wave.Format.nAvgBytesPerSec = c.avgBytesPerSec;
    stream.Wave.Format.nBlockAlign = c.blockAlign;
    stream.Wave.DataSize = c.dataSize;
    // Neither expected value is 7, so a call that left EndCount alone would fail in each row; the
    // 99 in dwReserved serves the same end.
    stream.EndCount = 7;
    DSBUFFERDESC desc{};
    desc.dwReserved = 99;
    stream.FillBufferDesc(DSBCAPS_CTRLVOLUME | DSBCAPS_CTRLPOSITIONNOTIFY, desc);

    EXPECT_EQ(desc.dwBufferBytes, c.expectedBytes) << c.what;
    EXPECT_EQ(stream.EndCount, c.expectedEndCount) << c.what;
    EXPECT_EQ(stream.BufferTime, c.expectedBufferTime) << c.what;
    // Four DWORDs and a 32-bit pointer make 20; the literal is used because sizeof would grow with
    // the build's pointer size.
    EXPECT_EQ(desc.dwSize, 20u);
    EXPECT_EQ(desc.dwFlags, DSBCAPS_CTRLVOLUME | DSBCAPS_CTRLPOSITIONNOTIFY) << "no static flag";
    EXPECT_EQ(desc.dwReserved, 0u);
    // The descriptor points into the stream's own Wave rather than at a copy, so it is usable just
    // as long as the stream lives and its Wave is in place.
    EXPECT_EQ(desc.lpwfxFormat, &stream.Wave.Format);
  }
}

TEST(StreamBufferUnloaded, RefillRaisesAndRewindDoesNothing) {
  TDSoundStreamBuffer stream(nullptr);
  EXPECT_EQ(stream.BufferTime, 2000);
  EXPECT_EQ(stream.EndCount, 0);
  // A non-zero start value shows that the refused refill does not count as a short chunk.
  stream.EndCount = 2;
  EXPECT_EQ(ErrorOf([&] { stream.LoadNextChunk(); }), "LoadNextChunk: BufferObject = nil or not playing");
  EXPECT_EQ(stream.EndCount, 2);
  EXPECT_EQ(ErrorOf([&] { stream.Rewind(); }), "(nothing raised)");
}

TEST(StreamBufferRefill, FailedLockOrUnlockRaisesWithTheRefillsContextAndCountsNothing) {
  struct Case {
    HRESULT lock;
    HRESULT unlock;
    std::int32_t readAfter;  // where the data stand afterwards: an Unlock failure comes too late
  };
  // A failed Lock must leave the stream unread, at 0. By the time Unlock fails, the 8 bytes of one
  // half have been read from the 10 in the file.
  for (Case c : {Case{DSERR_INVALIDPARAM, DS_OK, 0}, Case{DS_OK, DSERR_INVALIDCALL, 8}}) {
    sound_testing::FakeSoundBuffer buffer(16);
    // Exactly the middle of the 16 bytes: the first half counts as played, so the refill has a
    // half to write and gets as far as Lock.
    buffer.playCursor = 8;
    buffer.lockResult = c.lock;
    buffer.unlockResult = c.unlock;
    TDSoundStreamBuffer stream(nullptr);
    ASSERT_TRUE(WaveOpen(std::make_unique<TMemoryStream>(PcmWave(kMono8, Pattern(10))), stream.Wave));
    stream.BufferObject = RefPtr<IDirectSoundBuffer>::Share(&buffer);
    stream.EndCount = 1;

    EXPECT_EQ(ErrorOf([&] { stream.LoadNextChunk(); }),
              "TDSoundStreamBuffer.LoadNextChunk: " + DirectSoundErrorText(FAILED(c.lock) ? c.lock : c.unlock));
    EXPECT_EQ(stream.EndCount, 1);
    EXPECT_EQ(stream.Wave.Stream->Position() - stream.Wave.DataStart, c.readAfter);
    // Gives up the reference while the fake, a local of this loop, is still alive.
    stream.BufferObject = nullptr;
  }
}

// ---- on the device ----

class StreamOnDevice : public ::testing::Test {
 protected:
  // The hand-clocked device must be installed before DirectSoundCreate, so that the object made
  // here and the buffers loaded later belong to it.
  void SetUp() override {
    device = dsound::ManualDevice::Install();
    ASSERT_EQ(DirectSoundCreate(nullptr, DirectSoundObject.ReleaseAndGetAddressOf(), nullptr), DS_OK);
  }
  // Released from the inside out: the stream with its buffer, then the DirectSound object, then
  // the device. The stream is a fixture member and would otherwise outlive the other two.
  void TearDown() override {
    stream.reset();
    DirectSoundObject.Reset();
    dsound::ManualDevice::Uninstall();
  }

  // May be called again on the same stream, which is how the tests below make a reload.
  void Load(const Bytes& wave) {
    stream->LoadFromFile(files.Write(wave), DSBCAPS_CTRLPOSITIONNOTIFY | DSBCAPS_GETCURRENTPOSITION2);
  }

  DWORD BufferBytes() {
    DSBCAPS caps{};
    caps.dwSize = sizeof caps;
    EXPECT_EQ(stream->BufferObject->GetCaps(&caps), DS_OK);
    return caps.dwBufferBytes;
  }

  // Locking from offset 0 over the full size cannot wrap, so the first region holds the whole
  // buffer and the second stays empty.
  Bytes Contents() {
    void* p1 = nullptr;
    void* p2 = nullptr;
    DWORD n1 = 0;
    DWORD n2 = 0;
    const DWORD bytes = BufferBytes();
    EXPECT_EQ(stream->BufferObject->Lock(0, bytes, &p1, &n1, &p2, &n2, 0), DS_OK);
    Bytes out(static_cast<std::uint8_t*>(p1), static_cast<std::uint8_t*>(p1) + n1);
    stream->BufferObject->Unlock(p1, n1, p2, n2);
    return out;
  }

  // Puts the play cursor in place by hand and refills at once, in the role of a position
  // notification.
  void RefillAt(DWORD playPosition) {
    ASSERT_EQ(stream->BufferObject->SetCurrentPosition(playPosition), DS_OK);
    stream->LoadNextChunk();
  }

  std::shared_ptr<dsound::ManualDevice> device;
  sound_testing::TempFolder files{"stream_buffer"};
  std::unique_ptr<TDSoundStreamBuffer> stream = std::make_unique<TDSoundStreamBuffer>(nullptr);
};

TEST_F(StreamOnDevice, RefillWritesTheHalfThatHasBeenPlayed) {
  // 8-bit mono at 2000 ms: B = 44100, H = 22050. After the load the buffer holds data [0, B).
  constexpr DWORD H = 22050;
  constexpr DWORD B = 2 * H;
  const Bytes data = Pattern(5 * B);
  struct Case {
    const char* what;
    // Play positions, each followed by one refill. In the whole pass, H puts [B, B + H) in the
    // first half, 0 puts [B + H, 2B) in the second, and B - 1 puts [2B, 2B + H) in the first
    // again.
    std::vector<DWORD> positions;
    std::size_t firstHalfFrom;  // data offsets that each half holds afterwards
    std::size_t secondHalfFrom;
  };
  const Case cases[] = {
      {"H - 1: the first half plays, the second was just loaded", {H - 1}, 0, H},
      {"exactly H: the first half has played", {H}, B, H},
      {"H + 1", {H + 1}, B, H},
      {"then back in the first half", {H, H - 1}, B, B + H},
      {"twice in the same half refills once", {H, H + 1}, B, H},
      {"a whole pass", {H, 0, B - 1}, 2 * B, B + H},
  };
  for (const Case& c : cases) {
    // A new stream for each case, because the read position and the half written last carry over
    // from one refill to the next.
    stream = std::make_unique<TDSoundStreamBuffer>(nullptr);
    Load(PcmWave(kMono8, data));
    ASSERT_EQ(BufferBytes(), B);
    for (DWORD position : c.positions) RefillAt(position);
    const Bytes contents = Contents();
    EXPECT_EQ(Slice(contents, 0, H), Slice(data, c.firstHalfFrom, H)) << c.what;
    EXPECT_EQ(Slice(contents, H, H), Slice(data, c.secondHalfFrom, H)) << c.what;
    EXPECT_EQ(stream->EndCount, 0) << c.what;
  }
}

// The stop has to wait for the third short chunk. The first refill puts the last data in the first
// half, the second writes silence behind it, and when the cursor reaches H again those data have
// been played. Stopping one refill earlier would cut them off.
TEST_F(StreamOnDevice, AfterTheDataComesSilenceAndTheThirdShortChunkStops) {
  struct Case {
    Pcm pcm;
    std::uint8_t silence;
  };
  for (Case c : {Case{kMono8, 128}, Case{kStereo16, 0}}) {
    stream = std::make_unique<TDSoundStreamBuffer>(nullptr);
    // 44100 bytes for 8-bit mono and 176400 for 16-bit stereo, both at 22050 Hz.
    const DWORD B = 44100u * (c.pcm.bits / 8) * c.pcm.channels;  // 2000 ms
    const DWORD H = B / 2;
    const Bytes data = Pattern(B + H / 2);  // the first refill finds a quarter of B
    Load(PcmWave(c.pcm, data));
    ASSERT_EQ(BufferBytes(), B);
    ASSERT_EQ(stream->Play(DSBPLAY_LOOPING), DS_OK);

    RefillAt(H);
    Bytes expected = Slice(data, B, H / 2);
    // Pads the last H / 2 data bytes to a full half. Unsigned 8-bit samples rest at 128, signed
    // 16-bit ones at 0.
    expected.resize(H, c.silence);
    EXPECT_EQ(Slice(Contents(), 0, H), expected);
    EXPECT_EQ(stream->EndCount, 1);

    RefillAt(0);
    EXPECT_EQ(Slice(Contents(), H, H), Bytes(H, c.silence));
    EXPECT_EQ(stream->EndCount, 2);
    EXPECT_TRUE(stream->Playing());

    RefillAt(H);
    EXPECT_EQ(stream->EndCount, 3);
    EXPECT_FALSE(stream->Playing());
    DWORD status = 0;
    // Asks the buffer as well, so that the stop is seen on the device and not just in what
    // Playing() reports.
    stream->BufferObject->GetStatus(&status);
    EXPECT_EQ(status & DSBSTATUS_PLAYING, 0u);
  }
}

TEST_F(StreamOnDevice, DataSmallerThanTheBufferLiesInItWhole) {
  const Bytes data = Pattern(10000);
  Load(PcmWave(kMono8, data));
  EXPECT_EQ(BufferBytes(), 10000u);
  // The load already came up short, so two refills are enough to reach 3, and between them they
  // overwrite both halves with silence.
  EXPECT_EQ(stream->EndCount, 1);
  EXPECT_EQ(Contents(), data);
  RefillAt(5000);
  RefillAt(0);
  EXPECT_EQ(stream->EndCount, 3);
  EXPECT_EQ(Contents(), Bytes(10000, 128));
}

TEST_F(StreamOnDevice, RewindStartsOverFromTheFirstByteAtPlayPositionZero) {
  constexpr DWORD H = 22050;
  // The load takes two halves and the refill at H exactly the third, which is not short; the
  // refill at 0 is the first to find nothing.
  const Bytes data = Pattern(3 * H);
  Load(PcmWave(kMono8, data));
  ASSERT_EQ(stream->Play(DSBPLAY_LOOPING), DS_OK);
  RefillAt(H);
  RefillAt(0);  // data ran out: EndCount 1
  ASSERT_EQ(stream->EndCount, 1);
  // Any place but 0 would do: it proves that Rewind itself moves the cursor back.
  stream->BufferObject->SetCurrentPosition(H + 17);

  stream->Rewind();
  EXPECT_FALSE(stream->Playing());
  EXPECT_EQ(stream->EndCount, 0);
  EXPECT_EQ(Contents(), Slice(data, 0, 2 * H));
  DWORD play = 1;
  DWORD write = 1;
  stream->BufferObject->GetCurrentPosition(&play, &write);
  EXPECT_EQ(play, 0u);
  // The whole buffer was just filled: the next refill is the first half's, at H.
  RefillAt(H - 1);
  EXPECT_EQ(Contents(), Slice(data, 0, 2 * H));
  RefillAt(H);
  EXPECT_EQ(Slice(Contents(), 0, H), Slice(data, 2 * H, H));
}

// A data chunk before any fmt chunk: the reader keeps the stream but accepts no format.
Bytes DataBeforeFmt() {
  // 0x55 differs from the 8-bit silence of 128, so bytes of this chunk reaching the buffer would
  // be noticed.
  return wave_test::Riff({{"data", Bytes(30000, 0x55)}, {"fmt ", wave_test::FmtContent(1, 1, 22050, 8)}});
}

TEST_F(StreamOnDevice, FileThatIsNoWaveKeepsTheBufferButNeverFeedsIt) {
  const Bytes data = Pattern(100000);
  Load(PcmWave(kMono8, data));
  IDirectSoundBuffer* loaded = stream->BufferObject.Get();

  Load(DataBeforeFmt());

  EXPECT_EQ(stream->BufferObject.Get(), loaded);
  EXPECT_EQ(stream->Wave.Stream, nullptr);
  // 30000 lies in the second half, so the first is written. With no stream to read from, the
  // refill does not raise but fills it with silence.
  RefillAt(30000);
  EXPECT_EQ(Slice(Contents(), 0, 22050), Bytes(22050, 128));
}

// The silence has to follow the buffer's format: 128 in each byte would make 16-bit samples of
// -32640 instead of 0.
TEST_F(StreamOnDevice, AfterAFailedReloadThe16BitBufferIsRefilledWithItsOwnSilence) {
  Load(PcmWave(kStereo16, Pattern(400000)));
  const DWORD H = BufferBytes() / 2;
  Load(DataBeforeFmt());  // clears Wave: no format is left to take the silence from
  ASSERT_EQ(stream->Wave.Stream, nullptr);

  RefillAt(H);
  EXPECT_EQ(Slice(Contents(), 0, H), Bytes(H, 0));
}

TEST_F(StreamOnDevice, SizesThePlatformCannotCreateAreReportedByTheCreation) {
  struct Case {
    const char* what;
    bool streaming;
    // Written as the data chunk's size in place of the true one; when empty, the header tells the
    // truth about presentBytes.
    std::optional<std::uint32_t> statedSize;
    std::size_t presentBytes;
  };
  const Case cases[] = {
      {"static, empty data chunk", false, {}, 0},
      {"static, data chunk above the platform's maximum", false, 0x7FFFFFF0, 64},
      {"static, data chunk above 2 GB", false, 0xFFFFFFF0, 64},
      {"streaming, empty data chunk", true, {}, 0},
      {"streaming, data chunk above 2 GB", true, 0xFFFFFFF0, 64},
  };
  for (const Case& c : cases) {
    std::unique_ptr<TDSoundBuffer> sound = c.streaming ? std::make_unique<TDSoundStreamBuffer>(nullptr)
                                                       : std::make_unique<TDSoundBuffer>(nullptr);
    const std::string path = files.Write(PcmWave(kStereo16, Pattern(c.presentBytes), c.statedSize));
    const std::string message = ErrorOf([&] { sound->LoadFromFile(path, DSBCAPS_CTRLPOSITIONNOTIFY); });
    // rfind from position 0 can match just at the start, so this tests the prefix and leaves the
    // error text after it open.
    EXPECT_EQ(message.rfind("Pufferobjekt anlegen: ", 0), 0u) << c.what << ": " << message;
    // A failed creation must not leave a buffer object behind.
    EXPECT_EQ(sound->BufferObject, nullptr) << c.what;
  }
}

}  // namespace

}  // namespace soundparts
