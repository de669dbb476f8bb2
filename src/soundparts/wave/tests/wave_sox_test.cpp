// The reader against files that sox writes: what WaveOpen finds must agree with soxi, and
// WaveRead must hand out exactly the sample bytes that sox stored.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "soundparts/wave/testing/riff_builder.h"
#include "soundparts/wave/wave_file.h"

namespace soundparts {

namespace {

using namespace wave_test;
namespace fs = std::filesystem;

struct CommandResult {
  int status;
  std::string output;
};

// The status is the raw value from pclose, so 0 means the shell exited with 0; it stays -1 when no
// pipe could be opened.
CommandResult RunCommand(const std::string& command) {
  CommandResult result{-1, {}};
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[512];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  result.status = ::pclose(pipe);
  return result;
}

// Single quotes stop the shell from splitting or expanding the path; the path itself must contain
// none.
std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }

Bytes ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Each byte is widened before its shift, because a byte of 0x80 or more promoted to int would
// overflow at 24 bits. The caller ensures that at + 3 is inside the buffer.
std::uint32_t At32(const Bytes& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// Inserts `extra` chunk bytes before the data chunk of a file written by sox and corrects
// the RIFF size.
Bytes SpliceBeforeData(Bytes file, const Bytes& extra) {
  // Chunks start after the RIFF id, the size field and the WAVE id, 4 bytes each.
  std::size_t at = 12;
  while (at + 8 <= file.size() && std::string(file.begin() + at, file.begin() + at + 4) != "data") {
    std::uint32_t size = At32(file, at + 4);
    // An odd size is followed by a pad byte that it does not count: size 5 advances 8 + 5 + 1 = 14
    // bytes.
    at += 8 + size + (size & 1u);
  }
  // A fatal ASSERT needs a void function, so this one records the failure and carries on.
  EXPECT_LE(at + 8, file.size()) << "sox wrote no data chunk";
  file.insert(file.begin() + static_cast<std::ptrdiff_t>(at), extra.begin(), extra.end());
  // The RIFF size leaves out its own 8-byte header. WaveOpen compares it with the stream size and
  // fails with code 5 on a mismatch, so it must follow every insertion.
  std::uint32_t riffSize = static_cast<std::uint32_t>(file.size() - 8);
  for (int i = 0; i < 4; ++i) file[4 + i] = static_cast<std::uint8_t>(riffSize >> (8 * i));
  return file;
}

// The size field holds the unpadded length, while the returned chunk always has an even length, so
// chunks can be joined end to end.
Bytes ChunkBytes(const std::string& id, const Bytes& content) {
  Bytes out;
  PutId(out, id);
  Put32(out, static_cast<std::uint32_t>(content.size()));
  out.insert(out.end(), content.begin(), content.end());
  if (content.size() % 2 == 1) out.push_back(0);
  return out;
}

Bytes ListChunk() {
  Bytes info;
  PutId(info, "INFO");
  Bytes software = ChunkBytes("ISFT", {'t', 'e', 's', 't', 's', 0});
  info.insert(info.end(), software.begin(), software.end());
  return ChunkBytes("LIST", info);
}

// A sample here is one frame across all channels: 999 samples of 16-bit stereo take 999 * 2 * 16 /
// 8 = 3996 bytes.
struct SoxFormat {
  int rate;
  int bits;
  int channels;
  int samples;
};

class SoxFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (RunCommand("command -v sox && command -v soxi").status != 0) {
      FAIL() << "sox and soxi are needed to write and describe the reference files; "
                "scripts/install-deps.sh installs them";
    }
    // mkdtemp overwrites the X characters in place, hence the writable string. dir_ is set only
    // after it succeeds, so TearDown never removes a folder that was not created here.
    std::string pattern = (fs::path(::testing::TempDir()) / "wave-sox-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << "cannot create a temporary folder";
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  long Soxi(const char* option, const fs::path& file) {
    CommandResult r = RunCommand(std::string("soxi ") + option + " " + Quoted(file));
    EXPECT_EQ(r.status, 0) << r.output;
    return std::strtol(r.output.c_str(), nullptr, 10);
  }

  fs::path dir_;
};

TEST_F(SoxFiles, ReaderAgreesWithSoxi) {
  const SoxFormat formats[] = {
      {8000, 8, 1, 1001},  {11025, 8, 2, 777},  {22050, 16, 1, 2205},
      {22050, 16, 2, 4410}, {44100, 16, 2, 999}, {48000, 8, 1, 4801},
      {32000, 16, 1, 1},
  };
  const Bytes list = ListChunk();
  // Five content bytes force a pad byte, so a walk that ignored padding would miss the data chunk.
  const Bytes odd = ChunkBytes("odd ", {1, 2, 3, 4, 5});
  for (const SoxFormat& f : formats) {
    const std::string name = std::to_string(f.rate) + "-" + std::to_string(f.bits) + "-" +
                             std::to_string(f.channels);
    SCOPED_TRACE(name);
    const fs::path original = dir_ / (name + ".wav");
    const fs::path raw = dir_ / (name + ".raw");
    // The s suffix makes the synth length a sample count. The second sox run stores the same audio
    // without a header, as the expected bytes.
    CommandResult made = RunCommand("sox -V1 -r " + std::to_string(f.rate) + " -c " + std::to_string(f.channels) +
                                    " -n -b " + std::to_string(f.bits) + " " + Quoted(original) + " synth " +
                                    std::to_string(f.samples) + "s sine 300-3000 gain -3 && sox " +
                                    Quoted(original) + " -t raw " + Quoted(raw));
    ASSERT_EQ(made.status, 0) << made.output;
    const Bytes file = ReadFile(original);
    const Bytes data = ReadFile(raw);
    ASSERT_EQ(data.size(), static_cast<std::size_t>(f.samples * f.channels * f.bits / 8));

    // The reader takes a count from this chunk only for format tag 2; for PCM it must step over it
    // and derive the count from the data size.
    const Bytes fact = ChunkBytes("fact", Le32(static_cast<std::uint32_t>(f.samples)));
    Bytes all = list;
    all.insert(all.end(), odd.begin(), odd.end());
    all.insert(all.end(), fact.begin(), fact.end());
    const std::pair<const char*, Bytes> variants[] = {
        {"plain", file},
        {"LIST", SpliceBeforeData(file, list)},
        {"odd", SpliceBeforeData(file, odd)},
        {"fact", SpliceBeforeData(file, fact)},
        {"all three", SpliceBeforeData(file, all)},
    };
    for (const auto& [variant, bytes] : variants) {
      SCOPED_TRACE(variant);
      const fs::path copy = dir_ / (name + "-" + variant + ".wav");
      WriteFile(copy, bytes);

      TWaveFile wave;
      ASSERT_TRUE(WaveOpen(std::make_unique<TFileStream>(copy.string(), fmOpenRead | fmShareDenyNone), wave));
      // The unary plus yields a temporary, since gtest takes its arguments by reference and a
      // field of a packed record may not be bound to one.
      EXPECT_EQ(+wave.Format.wFormatTag, WAVE_FORMAT_PCM);
      EXPECT_EQ(+wave.Format.nChannels, Soxi("-c", copy));
      EXPECT_EQ(+wave.Format.nSamplesPerSec, static_cast<DWORD>(Soxi("-r", copy)));
      EXPECT_EQ(+wave.Format.wBitsPerSample, Soxi("-b", copy));
      EXPECT_EQ(wave.SampleCount, Soxi("-s", copy));
      EXPECT_EQ(wave.DataSize, static_cast<std::int32_t>(data.size()));

      // Asking for 16 bytes too many checks that WaveRead stops at the end of the data, even where
      // a pad byte follows, as with 1001 bytes of 8-bit mono.
      Bytes read(data.size() + 16);
      EXPECT_EQ(WaveRead(wave, static_cast<std::int32_t>(read.size()), read.data()),
                static_cast<std::int32_t>(data.size()));
      read.resize(data.size());
      EXPECT_EQ(read, data);
      // True only while the record still holds its stream, so this also shows that reading did not
      // release it.
      EXPECT_TRUE(WaveClose(wave));
    }
  }
}

}  // namespace

}  // namespace soundparts
