/*
 * Checks opening, reading, rewinding and closing of wave files against RIFF images built in
 * memory. Most tests build bytes with Riff, open them through Opened, whose stream counts its
 * release, and compare the record's fields and the bytes from ReadAll with what went in. An open
 * has three outcomes here: true with the stream held, false with a nonzero ErrorCode and the
 * stream released, or false with ErrorCode 0 and the stream still held for the caller to close.
 * Expected offsets add up 12 bytes of RIFF header, 8 per chunk header, the contents and a pad byte
 * after odd content.
 */
#include "soundparts/wave/wave_file.h"

#include <gtest/gtest.h>

#include <cstring>

#include "soundparts/wave/testing/riff_builder.h"

namespace soundparts {

namespace {

using namespace wave_test;

// Takes 24 bytes in the file with its header; one frame is 2 * 16 / 8 = 4 bytes, the divisor
// behind the sample counts expected below.
Chunk Fmt16BitStereo() { return {"fmt ", FmtContent(1, 2, 22050, 16)}; }

// Opens `bytes` through a stream that counts its destruction.
struct Opened {
  // Must stay declared before `wave`: members are destroyed in reverse order, and a stream
  // released along with the record still increments this counter through its reference.
  int destroyed = 0;
  TWaveFile wave;
  bool result = false;

  explicit Opened(Bytes bytes) {
    result = WaveOpen(std::make_unique<CountedStream>(std::move(bytes), destroyed), wave);
  }
};

// Reads from the current position until WaveRead returns 0 or less, so an error ends the loop just
// as the end of the data does. A small `piece` forces several reads and a short last one.
Bytes ReadAll(TWaveFile& wave, std::int32_t piece = 4096) {
  Bytes out;
  Bytes buffer(static_cast<std::size_t>(piece));
  for (;;) {
    std::int32_t got = WaveRead(wave, piece, buffer.data());
    if (got <= 0) break;
    out.insert(out.end(), buffer.begin(), buffer.begin() + got);
  }
  return out;
}

TEST(WaveOpen, WithoutStreamFailsWithCode1) {
  TWaveFile wave;
  EXPECT_FALSE(WaveOpen(nullptr, wave));
  EXPECT_EQ(wave.ErrorCode, 1);
  EXPECT_EQ(wave.Stream, nullptr);
}

// Every failure with a code releases the stream once and leaves the record closed.
TEST(WaveOpen, RejectsWhatItCannotUseAndReleasesTheStream) {
  // 52 bytes long with a stated RIFF size of 44. The variants below change one thing each, so that
  // only the intended test can fail.
  const Bytes pcm = Riff({Fmt16BitStereo(), {"data", Pattern(8)}});
  Bytes oneByteMore = pcm;
  oneByteMore.push_back(0);
  Bytes lowerCaseId = pcm;
  std::memcpy(lowerCaseId.data(), "riff", 4);
  Bytes otherId = pcm;
  std::memcpy(otherId.data(), "RIFX", 4);

  struct Case {
    const char* name;
    Bytes bytes;
    std::uint8_t code;
  };
  // The size test comes before the form type: eight bytes stating size 0 agree with themselves and
  // fail with 4, while the bare id has no size and fails with 5. In the average cases, 22049 /
  // 22050 is 0 in integer division, and 0x80000000 is negative as a signed 32-bit number.
  const Case cases[] = {
      {"empty stream", {}, 1},
      {"three bytes", {'R', 'I', 'F'}, 3},
      {"bare RIFF id", {'R', 'I', 'F', 'F'}, 5},
      {"one byte more than the RIFF size", oneByteMore, 5},
      {"lower-case id", lowerCaseId, 3},
      {"other id", otherId, 3},
      {"form type AVI", Riff({Fmt16BitStereo(), {"data", Pattern(8)}}, "AVI "), 4},
      {"no form type", {'R', 'I', 'F', 'F', 0, 0, 0, 0}, 4},
      {"tag 3", Riff({{"fmt ", FmtContent(3, 2, 22050, 32)}, {"data", Pattern(8)}}), 5},
      {"tag 0xFFFE", Riff({{"fmt ", FmtContent(0xFFFE, 2, 22050, 16, 24)}, {"data", Pattern(8)}}), 5},
      {"tag 2", Riff({{"fmt ", FmtContent(2, 1, 22050, 4, 4)}, {"data", Pattern(8)}}), 9},
      {"zero sample rate", Riff({{"fmt ", FmtContentRaw(1, 0, 44100)}, {"data", Pattern(8)}}), 5},
      {"average below the rate", Riff({{"fmt ", FmtContentRaw(1, 22050, 22049)}, {"data", Pattern(8)}}), 5},
      {"negative frame size", Riff({{"fmt ", FmtContentRaw(1, 22050, 0x80000000)}, {"data", Pattern(8)}}), 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Opened opened(c.bytes);
    EXPECT_FALSE(opened.result);
    EXPECT_EQ(opened.wave.ErrorCode, c.code);
    EXPECT_EQ(opened.wave.Stream, nullptr);
    EXPECT_EQ(opened.destroyed, 1);
    // The failed open already let go of the stream, so closing has nothing to do and must not
    // release it a second time.
    EXPECT_FALSE(WaveClose(opened.wave));
    EXPECT_EQ(opened.destroyed, 1);
  }
}

TEST(WaveOpen, ReadsPcmFormatAndPlacesTheData) {
  const Bytes data = Pattern(1000);
  const Chunk fmt = Fmt16BitStereo();
  Opened opened(Riff({fmt, {"data", data}}));
  ASSERT_TRUE(opened.result);
  TWaveFile& wave = opened.wave;
  EXPECT_EQ(wave.ErrorCode, 0);
  // 12 bytes of RIFF header, 24 of fmt chunk and 8 of data header make 44; 1000 bytes in frames of
  // 4 make 250 samples.
  EXPECT_EQ(wave.DataStart, 44);
  EXPECT_EQ(wave.DataSize, 1000);
  EXPECT_EQ(wave.SampleCount, 250);
  EXPECT_EQ(std::memcmp(&wave.Format, fmt.content.data(), 16), 0);
  // The unary plus yields a temporary value, so EXPECT_EQ binds its reference to that and not to
  // the field itself, which a packed field would not allow.
  EXPECT_EQ(+wave.Format.cbSize, 0);  // a 16-byte fmt chunk does not reach it
  // The open leaves the stream at the first sample byte, so reading can start without a rewind.
  EXPECT_EQ(wave.Stream->Position(), 44);
  EXPECT_EQ(ReadAll(wave), data);
  EXPECT_EQ(opened.destroyed, 0);
  EXPECT_TRUE(WaveClose(wave));
  EXPECT_EQ(opened.destroyed, 1);
  EXPECT_FALSE(WaveClose(wave));
  EXPECT_EQ(opened.destroyed, 1);
  EXPECT_EQ(wave.DataStart, 0);
  EXPECT_EQ(wave.DataSize, 0);
  EXPECT_EQ(wave.SampleCount, 0);
  EXPECT_EQ(+wave.Format.wFormatTag, 0);
}

TEST(WaveOpen, SampleCountTruncatesPartialFrames) {
  struct Case {
    std::uint16_t channels, bits;
    std::size_t dataBytes;
    std::int32_t samples;
  };
  // Seven bytes hold 7 / 2 = 3 whole frames of two bytes, or 7 / 4 = 1 of four. The pad byte Riff
  // adds after the odd data must not count as an eighth.
  for (const Case& c : {Case{1, 8, 7, 7}, Case{2, 8, 7, 3}, Case{1, 16, 7, 3}, Case{2, 16, 7, 1},
                        Case{2, 16, 0, 0}}) {
    Opened opened(Riff({{"fmt ", FmtContent(1, c.channels, 8000, c.bits)}, {"data", Pattern(c.dataBytes)}}));
    ASSERT_TRUE(opened.result);
    EXPECT_EQ(opened.wave.SampleCount, c.samples) << c.channels << "x" << c.bits << " " << c.dataBytes;
  }
}

TEST(WaveOpen, LongFmtChunkIsReadUpTo18BytesAndSkipped) {
  const Bytes data = Pattern(12);
  Chunk fmt{"fmt ", FmtContent(1, 1, 11025, 8, 34)};  // 50 bytes
  Opened opened(Riff({fmt, {"LIST", Pattern(6)}, {"data", data}}));
  ASSERT_TRUE(opened.result);
  EXPECT_EQ(std::memcmp(&opened.wave.Format, fmt.content.data(), 18), 0);
  // The first two extra bytes, 0xC0 and 0xC1, land in this field in little-endian order.
  EXPECT_EQ(+opened.wave.Format.cbSize, 0xC1C0);
  // The 50 bytes and their header take 58, the LIST chunk 14 and the data header 8, so the data
  // starts at 92. A walk that went on from byte 18 of the format would miss it.
  EXPECT_EQ(opened.wave.DataStart, 12 + 58 + 14 + 8);
  EXPECT_EQ(ReadAll(opened.wave), data);
}

// A truncated PCM format still opens; the fields it does not reach stay zero, so code using
// wBitsPerSample has to expect 0.
TEST(WaveOpen, ShortFmtChunkLeavesTheRestZero) {
  Bytes fmt = FmtContent(1, 1, 8000, 8);
  fmt.resize(14);  // reaches nBlockAlign but not wBitsPerSample
  Opened opened(Riff({{"fmt ", fmt}, {"data", Pattern(4)}}));
  ASSERT_TRUE(opened.result);
  EXPECT_EQ(+opened.wave.Format.nBlockAlign, 1);
  EXPECT_EQ(+opened.wave.Format.wBitsPerSample, 0);
}

TEST(WaveOpen, LaterFmtChunksArePassedOverOnceATagIsKnown) {
  Opened opened(Riff({{"fmt ", FmtContent(1, 1, 8000, 8)},
                      {"fmt ", FmtContent(1, 2, 44100, 16)},
                      {"data", Pattern(10)}}));
  ASSERT_TRUE(opened.result);
  EXPECT_EQ(+opened.wave.Format.nSamplesPerSec, 8000u);
  // The first format gives 10 / 1 = 10 samples; the second, with frames of 4 bytes, would give 2.
  EXPECT_EQ(opened.wave.SampleCount, 10);
}

TEST(WaveOpen, FactChunkCountsOnlyAfterAnAdpcmFormat) {
  const Chunk adpcm{"fmt ", FmtContent(2, 1, 22050, 4, 4)};
  const Chunk fact{"fact", Le32(12345)};
  {
    Opened after(Riff({adpcm, fact, {"data", Pattern(8)}}));
    EXPECT_FALSE(after.result);
    EXPECT_EQ(after.wave.ErrorCode, 9);
    // The count taken from the fact chunk survives the failure, although the stream is gone.
    EXPECT_EQ(after.wave.SampleCount, 12345);
    EXPECT_EQ(after.destroyed, 1);
  }
  {
    Opened before(Riff({fact, adpcm, {"data", Pattern(8)}}));
    EXPECT_EQ(before.wave.ErrorCode, 9);
    // When this fact chunk is met no format is known yet, so its value is ignored.
    EXPECT_EQ(before.wave.SampleCount, 0);
  }
  {
    // A PCM file's fact chunk is passed over; the count comes from the data.
    Opened pcm(Riff({Fmt16BitStereo(), fact, {"data", Pattern(8)}}));
    ASSERT_TRUE(pcm.result);
    EXPECT_EQ(pcm.wave.SampleCount, 2);
  }
}

// Code 0 with a false result means that no usable format came before the data. The stream stays in
// the record, so the caller has to close it even though the open failed.
TEST(WaveOpen, DataBeforeFmtIsNoWaveButKeepsTheStream) {
  Opened opened(Riff({{"data", Pattern(8)}, Fmt16BitStereo()}));
  EXPECT_FALSE(opened.result);
  EXPECT_EQ(opened.wave.ErrorCode, 0);
  ASSERT_NE(opened.wave.Stream, nullptr);
  EXPECT_EQ(opened.wave.DataStart, 20);
  EXPECT_EQ(opened.destroyed, 0);
  EXPECT_TRUE(WaveClose(opened.wave));
  EXPECT_EQ(opened.destroyed, 1);
}

TEST(WaveOpen, KeepsWalkingPastPosition2048) {
  // fmt chunk (12..36), then filler up to exactly 2048, then the data chunk.
  const Bytes data = Pattern(100);
  // The fmt chunk ends at 36 and the filler's header takes 8, so 2004 bytes of filler put the data
  // header at exactly 2048. The count is even and gets no pad byte.
  const std::size_t filler = 2048 - 36 - 8;
  Opened opened(Riff({Fmt16BitStereo(), {"JUNK", Bytes(filler, 0)}, {"data", data}}));
  ASSERT_TRUE(opened.result);
  EXPECT_EQ(opened.wave.DataStart, 2056);
  EXPECT_EQ(opened.wave.DataSize, 100);
  EXPECT_EQ(opened.wave.SampleCount, 25);
  EXPECT_EQ(ReadAll(opened.wave), data);
}

TEST(WaveOpen, SkipsThePadByteAfterOddSizedContent) {
  const Bytes data = Pattern(9);
  Opened opened(Riff({{"LIST", Pattern(5)}, Fmt16BitStereo(), {"odd ", Pattern(3)}, {"data", data}}));
  ASSERT_TRUE(opened.result);
  // The LIST chunk takes 8 + 5 + 1 bytes and the odd one 8 + 3 + 1; without the pad bytes the walk
  // would read the next header one byte early.
  EXPECT_EQ(opened.wave.DataStart, 12 + 14 + 24 + 12 + 8);
  EXPECT_EQ(opened.wave.DataSize, 9);
  EXPECT_EQ(ReadAll(opened.wave), data);
}

// The walk ends where no whole chunk header fits; a PCM format without data is then a wave
// with nothing to read.
TEST(WaveOpen, EndOfStreamDuringTheWalk) {
  Bytes trailing = Riff({Fmt16BitStereo()});
  trailing.insert(trailing.end(), {'d', 'a', 't', 'a', 1});
  // Raises the low byte of the RIFF size from 28 to 33 to cover the five added bytes; otherwise
  // the open would fail with code 5 before the walk.
  trailing[4] += 5;
  struct Case {
    const char* name;
    Bytes bytes;
    bool result;
  };
  // The stated sizes are such that signed 32-bit arithmetic would step backwards or overflow:
  // 0xFFFFFFFF is -1 there. The walk has to end instead, and a data chunk behind the false size is
  // not found, hence the zero DataStart.
  const Case cases[] = {
      {"fmt chunk only", Riff({Fmt16BitStereo()}), true},
      {"part of a header after fmt", trailing, true},
      {"chunk reaching past the end", Riff({Fmt16BitStereo(), {"LIST", Pattern(4), 0xFFFFFFFF}, {"data", Pattern(8)}}), true},
      {"chunk of 0x7FFFFFFF bytes", Riff({Fmt16BitStereo(), {"LIST", Pattern(4), 0x7FFFFFFF}, {"data", Pattern(8)}}), true},
      {"fmt chunk reaching past the end", Riff({{"fmt ", FmtContent(1, 2, 22050, 16), 0xFFFFFFF0}}), true},
      {"no chunks at all", Riff({}), false},
      {"huge chunk before fmt", Riff({{"LIST", Pattern(4), 0xFFFFFFFE}, Fmt16BitStereo()}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Opened opened(c.bytes);
    EXPECT_EQ(opened.result, c.result);
    EXPECT_EQ(opened.wave.ErrorCode, 0);
    ASSERT_NE(opened.wave.Stream, nullptr);
    EXPECT_EQ(opened.wave.DataStart, 0);
    EXPECT_EQ(opened.wave.DataSize, 0);
    EXPECT_EQ(opened.wave.SampleCount, 0);
    std::uint8_t byte = 0;
    // With a stream held, nothing to read gives 0 and not -1, and a repeated read gives the same.
    EXPECT_EQ(WaveRead(opened.wave, 1, &byte), 0);
    EXPECT_EQ(WaveRead(opened.wave, 1, &byte), 0);
    EXPECT_TRUE(WaveClose(opened.wave));
    EXPECT_EQ(opened.destroyed, 1);
  }
}

TEST(WaveRead, NeverReadsPastTheDataChunk) {
  const Bytes data = Pattern(10);
  Opened opened(Riff({{"fmt ", FmtContent(1, 1, 8000, 8)}, {"data", data}, {"LIST", Pattern(6)}}));
  ASSERT_TRUE(opened.result);
  Bytes buffer(64, 0xEE);
  EXPECT_EQ(WaveRead(opened.wave, 4, buffer.data()), 4);
  // Asks for 64 with 6 bytes left. The LIST chunk follows directly in the stream, so the 0xEE at
  // index 10 shows that none of it was copied.
  EXPECT_EQ(WaveRead(opened.wave, 64, buffer.data() + 4), 6);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 10), data);
  EXPECT_EQ(buffer[10], 0xEE);
  EXPECT_EQ(WaveRead(opened.wave, 64, buffer.data()), 0);
}

TEST(WaveRead, NonPositiveCountReadsNothing) {
  Opened opened(Riff({{"fmt ", FmtContent(1, 1, 8000, 8)}, {"data", Pattern(10)}}));
  ASSERT_TRUE(opened.result);
  std::uint8_t byte = 0xEE;
  for (std::int32_t count : {0, -1, INT32_MIN}) {
    EXPECT_EQ(WaveRead(opened.wave, count, &byte), 0) << count;
    EXPECT_EQ(byte, 0xEE);
  }
  // The refused reads must not have moved the position either, so the data still comes out whole.
  EXPECT_EQ(ReadAll(opened.wave), Pattern(10));
}

TEST(WaveRead, DataClaimingMoreThanTheStreamHoldsGivesWhatIsThere) {
  const Bytes data = Pattern(10);
  // Sizes that a 32-bit signed field holds as positive and as negative.
  for (std::uint32_t stated : {1000u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
    Opened opened(Riff({{"fmt ", FmtContent(1, 1, 8000, 8)}, {"data", data, stated}}));
    ASSERT_TRUE(opened.result) << stated;
    // DataSize is signed and holds 0xFFFFFFFF as -1, so a caller has to convert it to unsigned
    // before comparing or dividing.
    EXPECT_EQ(static_cast<std::uint32_t>(opened.wave.DataSize), stated);
    EXPECT_GT(opened.wave.SampleCount, 0);
    EXPECT_EQ(ReadAll(opened.wave, 3), data) << stated;
    std::uint8_t byte = 0;
    EXPECT_EQ(WaveRead(opened.wave, 1, &byte), 0);
  }
}

TEST(WaveRead, SampleCountOfAnOversizedClaimIsThatOfTheUnsignedSize) {
  Opened opened(Riff({Fmt16BitStereo(), {"data", Pattern(8), 0xFFFFFFFC}}));
  ASSERT_TRUE(opened.result);
  // 0xFFFFFFFC / 4 is 0x3FFFFFFF. With frames of one byte, 0xFFFFFFFF samples would not fit the
  // signed field, so the count is capped at INT32_MAX.
  EXPECT_EQ(opened.wave.SampleCount, 0x3FFFFFFF);
  Opened bytes(Riff({{"fmt ", FmtContent(1, 1, 8000, 8)}, {"data", Pattern(8), 0xFFFFFFFF}}));
  EXPECT_EQ(bytes.wave.SampleCount, INT32_MAX);
}

TEST(WaveRewind, GoesBackToTheFirstSampleByte) {
  const Bytes data = Pattern(30);
  Opened opened(Riff({{"LIST", Pattern(7)}, {"fmt ", FmtContent(1, 1, 8000, 8)}, {"data", data}}));
  ASSERT_TRUE(opened.result);
  // Pieces of 7 give four full reads and one of 2, leaving the stream at the end of the data
  // before the first rewind.
  EXPECT_EQ(ReadAll(opened.wave, 7), data);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(WaveRewind(opened.wave));
    EXPECT_EQ(opened.wave.Stream->Position(), opened.wave.DataStart);
    EXPECT_EQ(ReadAll(opened.wave, 11), data);
  }
}

TEST(WaveReader, WithoutStreamReportsCode1) {
  TWaveFile wave;
  std::uint8_t byte = 0;
  EXPECT_EQ(WaveRead(wave, 1, &byte), -1);
  EXPECT_EQ(wave.ErrorCode, 1);
  // Cleared so that the next check proves WaveRewind sets the code itself.
  wave.ErrorCode = 0;
  EXPECT_FALSE(WaveRewind(wave));
  EXPECT_EQ(wave.ErrorCode, 1);
  EXPECT_FALSE(WaveClose(wave));
  // Closing resets the code even when there was no stream to release.
  EXPECT_EQ(wave.ErrorCode, 0);
}

// Positions close to 2^31 and sizes close to 2^32 must neither wrap nor loop.
TEST(WaveOpen, ChunksNearThe32BitLimits) {
  const std::int64_t size = INT32_MAX;
  // Leaves room for the 8-byte data header and 17 sample bytes, which end exactly at the end of
  // the stream.
  const std::int64_t dataHeaderAt = size - 8 - 17;  // even, so the filler needs no pad
  auto stream = std::make_unique<SparseStream>(size);
  Bytes head;
  PutId(head, "RIFF");
  Put32(head, static_cast<std::uint32_t>(size - 8));
  PutId(head, "WAVE");
  PutId(head, "fmt ");
  Put32(head, 16);
  const Bytes fmt = FmtContent(1, 1, 8000, 8);
  head.insert(head.end(), fmt.begin(), fmt.end());
  PutId(head, "JUNK");
  // The filler's content begins at 12 + 24 + 8 = 44 and reaches up to the data header, so a single
  // skip covers nearly 2 GiB.
  Put32(head, static_cast<std::uint32_t>(dataHeaderAt - 44));
  stream->Place(0, head);
  Bytes tail;
  PutId(tail, "data");
  Put32(tail, 0xFFFFFFFF);
  const Bytes data = Pattern(17);
  tail.insert(tail.end(), data.begin(), data.end());
  stream->Place(dataHeaderAt, tail);

  TWaveFile wave;
  ASSERT_TRUE(WaveOpen(std::move(stream), wave));
  EXPECT_EQ(wave.DataStart, dataHeaderAt + 8);
  EXPECT_EQ(wave.DataSize, -1);
  Bytes buffer(64);
  // The buffer has only 64 bytes; the huge count works here because just 17 remain in the stream
  // and no more are written.
  EXPECT_EQ(WaveRead(wave, INT32_MAX, buffer.data()), 17);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 17), data);
  EXPECT_EQ(WaveRead(wave, INT32_MAX, buffer.data()), 0);
  WaveClose(wave);
}

TEST(WaveOpen, OverwritesARecordThatStillHoldsAStream) {
  int first = 0;
  int second = 0;
  TWaveFile wave;
  const Bytes pcm = Riff({Fmt16BitStereo(), {"data", Pattern(8)}});
  ASSERT_TRUE(WaveOpen(std::make_unique<CountedStream>(pcm, first), wave));
  // Opening into a record in use releases the old stream without a WaveClose; each stream has its
  // own copy of the bytes and its own counter.
  ASSERT_TRUE(WaveOpen(std::make_unique<CountedStream>(pcm, second), wave));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  EXPECT_TRUE(WaveClose(wave));
  EXPECT_EQ(second, 1);
}

}  // namespace

}  // namespace soundparts
