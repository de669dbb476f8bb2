// Every instruction set's mixing loops give the same bits: the same voices, from the same
// state, mixed on each path this CPU runs and compared byte for byte with the baseline.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "soundparts/dsound/engine/buffer_memory.h"
#include "soundparts/dsound/engine/mix_kernels.h"

namespace soundparts {

namespace dsound::testing {
namespace {

std::vector<MixPath> WiderPaths() {
  std::vector<MixPath> paths;
  for (MixPath path : {MixPath::kAvx2, MixPath::kAvx512}) {
    if (MixPathSupported(path)) paths.push_back(path);
  }
  return paths;
}

std::string Name(MixPath path) { return path == MixPath::kAvx2 ? "AVX2" : "AVX-512"; }

// Sample memory filled with noise. Where it can be arranged, a whole number of pages is
// followed by a page that cannot be read, so that a loop reading past a buffer's last frame
// faults: the guard is mapped first, and new mappings are placed below the last ones.
class GuardedMemory {
 public:
  GuardedMemory(std::uint32_t bytes, std::uint32_t seed) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    if (bytes % page == 0) {
      guard_ = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (guard_ == MAP_FAILED) guard_ = nullptr;
    }
    memory_ = BufferMemory::Allocate(bytes);
    if (guard_ != nullptr && memory_->Data() + bytes != guard_) {
      munmap(guard_, page);
      guard_ = nullptr;
    }
    std::uint32_t x = seed;
    for (std::uint32_t i = 0; i < bytes; ++i) {
      x = x * 1664525u + 1013904223u;
      memory_->Data()[i] = static_cast<std::uint8_t>(x >> 24);
    }
  }
  ~GuardedMemory() {
    if (guard_ != nullptr) munmap(guard_, static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
  }
  GuardedMemory(const GuardedMemory&) = delete;
  GuardedMemory& operator=(const GuardedMemory&) = delete;

  const std::shared_ptr<BufferMemory>& Memory() const { return memory_; }

 private:
  std::shared_ptr<BufferMemory> memory_;
  void* guard_ = nullptr;
};

struct VoiceCase {
  PcmFormat source;
  std::uint32_t frequency;
  std::uint32_t outputRate;
  std::uint32_t frames;  // of the buffer
  std::uint32_t start;   // first frame played
  bool looping;
};

// Everything a mixed quantum leaves behind: the mix, how far the voice went and its state.
std::vector<std::uint8_t> MixQuanta(const VoiceCase& c, int outChannels, MixPath path,
                                    const std::shared_ptr<BufferMemory>& memory) {
  Voice voice(memory, c.source);
  voice.frequency = c.frequency;
  voice.gain = 0.7071f;
  voice.looping = c.looping;
  voice.playing = true;
  voice.readFrame = c.start;
  const PcmFormat output{c.outputRate, static_cast<std::uint16_t>(outChannels), 16};
  const std::uint32_t quantum = c.outputRate / 100;
  std::vector<std::uint8_t> record;
  const auto keep = [&record](const void* p, std::size_t n) {
    const auto* bytes = static_cast<const std::uint8_t*>(p);
    record.insert(record.end(), bytes, bytes + n);
  };
  // Uneven quanta, over a mix that already holds other voices.
  for (std::uint32_t frames : {quantum, 1u, 7u, quantum - 3, 64u, quantum, quantum / 2 + 1, quantum}) {
    std::vector<float> mix(std::size_t{frames} * outChannels);
    for (std::size_t i = 0; i < mix.size(); ++i) mix[i] = static_cast<float>(i % 97) * 31.5f - 1500.0f;
    const VoiceAdvance advance = MixVoice(voice, mix.data(), frames, output, path);
    keep(mix.data(), mix.size() * sizeof(float));
    keep(&advance.frames, sizeof advance.frames);
    record.push_back(advance.ended ? 1 : 0);
    keep(&voice.readFrame, sizeof voice.readFrame);
    keep(&voice.phase, sizeof voice.phase);
    keep(&voice.historyCount, sizeof voice.historyCount);
    keep(voice.history, sizeof voice.history);
    if (advance.ended) break;
  }
  return record;
}

TEST(MixPathsTest, EveryPathMixesEveryLayoutAndRateToTheBaselineBits) {
  const auto paths = WiderPaths();
  if (paths.empty()) GTEST_SKIP() << "this CPU runs only the baseline loops";
  struct Rates {
    std::uint32_t frequency, outputRate;
  };
  // Same rate, up by less than two, by more, down by less than two (the runs of the wide
  // loops), down by more, and a step that never lines up.
  const Rates rates[] = {{48000, 48000}, {22050, 48000}, {44100, 48000}, {11025, 48000},
                         {32000, 22050}, {48000, 22050}, {100000, 8000},  {22051, 44100}};
  // A long buffer whose end is a page end, and a tiny one that wraps many times a quantum.
  const std::uint32_t lengths[] = {8192, 7};
  int compared = 0;
  for (std::uint16_t bits : {8, 16}) {
    for (std::uint16_t channels : {1, 2}) {
      const PcmFormat source{22050, channels, bits};
      for (std::uint32_t bytes : lengths) {
        const std::uint32_t frames = bytes / source.BlockAlign();
        if (frames == 0) continue;
        const GuardedMemory memory(frames * source.BlockAlign(), bits * 7u + channels);
        for (const Rates& r : rates) {
          for (bool looping : {false, true}) {
            for (std::uint32_t start : {0u, frames > 900 ? frames - 900 : frames / 2}) {
              const VoiceCase c{source, r.frequency, r.outputRate, frames, start, looping};
              for (int outChannels : {1, 2}) {
                SCOPED_TRACE(::testing::Message()
                             << bits << "-bit " << channels << "ch, " << r.frequency << " -> "
                             << r.outputRate << " " << outChannels << "ch, " << frames
                             << " frames from " << start << (looping ? " looping" : " once"));
                const auto expected = MixQuanta(c, outChannels, MixPath::kBaseline, memory.Memory());
                for (MixPath path : paths) {
                  ASSERT_EQ(MixQuanta(c, outChannels, path, memory.Memory()), expected) << Name(path);
                  ++compared;
                }
              }
            }
          }
        }
      }
    }
  }
  EXPECT_GT(compared, 0);
}

TEST(MixPathsTest, EveryPathSaturatesAndRoundsTheMixToTheBaselineBits) {
  const auto paths = WiderPaths();
  if (paths.empty()) GTEST_SKIP() << "this CPU runs only the baseline loops";
  // Past both limits, halves that round to even, and lengths around the vector widths.
  std::vector<float> mix;
  for (float v : {-1e9f, -40000.0f, -32768.5f, -32768.0f, -32767.5f, -128.5f, -0.5f, -0.0f, 0.0f,
                  0.5f, 1.5f, 127.5f, 255.5f, 32766.5f, 32767.0f, 32767.49f, 32767.5f, 40000.0f, 1e9f}) {
    mix.push_back(v);
  }
  for (int i = 0; i < 700; ++i) mix.push_back(static_cast<float>(i * 977 % 80000 - 40000) + 0.25f * (i % 4));
  for (std::uint16_t bits : {8, 16}) {
    for (std::uint32_t frames : {1u, 7u, 16u, 33u, 360u}) {
      const PcmFormat output{22050, 2, bits};
      const std::size_t bytes = std::size_t{frames} * output.BlockAlign();
      std::vector<std::uint8_t> expected(bytes);
      WriteOutput(mix.data(), frames, output, expected.data(), MixPath::kBaseline);
      for (MixPath path : paths) {
        std::vector<std::uint8_t> got(bytes);
        WriteOutput(mix.data(), frames, output, got.data(), path);
        EXPECT_EQ(got, expected) << Name(path) << ", " << bits << "-bit, " << frames << " frames";
      }
    }
  }
}

}  // namespace
}  // namespace dsound::testing

}  // namespace soundparts
