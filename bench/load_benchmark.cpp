// A static load reads the data chunk straight into the locked buffer memory, so it should cost
// little more than reading the file; a streaming refill of half a 2000 ms buffer must stay far
// below the half's playing time (1 s).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "soundparts/dsound/testing/manual_device.h"
#include "soundparts/sound/dsound_buffer.h"
#include "soundparts/sound/dsound_device.h"
#include "soundparts/sound/dsound_stream_buffer.h"
#include "soundparts/wave/testing/riff_builder.h"

using namespace soundparts;

namespace {

constexpr std::uint32_t kDataBytes = 64u << 20;

// A 22050 Hz 16-bit stereo wave file with 64 MB of data, written once per run.
class WaveFile {
 public:
  WaveFile() {
    path_ = (std::filesystem::temp_directory_path() / ("bench_load_" + std::to_string(::getpid()) + ".wav")).string();
    std::ofstream out(path_, std::ios::binary);
    const wave_test::Bytes header = wave_test::PcmWaveHeader(wave_test::kStereo16, kDataBytes);
    out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31);
    for (std::uint32_t written = 0; written < kDataBytes; written += static_cast<std::uint32_t>(block.size())) {
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    if (!out) throw std::runtime_error("cannot write " + path_);
  }
  ~WaveFile() { std::filesystem::remove(path_); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

const WaveFile& File() {
  static const WaveFile file;
  return file;
}

// A DirectSound object on the hand-clocked device: nothing plays, so only loading is measured.
struct DirectSound {
  DirectSound() {
    dsound::ManualDevice::Install();
    if (FAILED(DirectSoundCreate(nullptr, DirectSoundObject.ReleaseAndGetAddressOf(), nullptr))) {
      throw std::runtime_error("DirectSoundCreate failed");
    }
  }
  ~DirectSound() {
    DirectSoundObject.Reset();
    dsound::ManualDevice::Uninstall();
  }
};

// The yardstick: open the file and read it whole into fresh page-aligned memory, as a load must
// (a sound buffer's memory is fresh, page-aligned pages too).
void BM_PlainRead(benchmark::State& state) {
  const std::string& path = File().Path();
  constexpr std::size_t kCapacity = kDataBytes + 4096;
  for (auto _ : state) {
    std::unique_ptr<char, decltype(&std::free)> memory(
        static_cast<char*>(std::aligned_alloc(4096, kCapacity)), &std::free);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t total = 0;
    for (ssize_t got; (got = ::read(fd, memory.get() + total, kCapacity - total)) > 0;) {
      total += static_cast<std::size_t>(got);
    }
    ::close(fd);
    benchmark::DoNotOptimize(memory.get());
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kDataBytes);
}

void BM_StaticLoadFromFile(benchmark::State& state) {
  const std::string& path = File().Path();
  DirectSound directSound;
  TDSoundBuffer sound(nullptr);
  for (auto _ : state) {
    sound.LoadFromFile(path, 0);
    benchmark::DoNotOptimize(sound.BufferObject.Get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kDataBytes);
}

// One refill of half a 2000 ms buffer (88200 bytes of 22050 Hz 16-bit stereo), alternating
// halves as a playing stream does.
void BM_StreamLoadNextChunk(benchmark::State& state) {
  DirectSound directSound;
  TDSoundStreamBuffer stream(nullptr);
  stream.LoadFromFile(File().Path(), DSBCAPS_GETCURRENTPOSITION2);
  DSBCAPS caps{};
  caps.dwSize = sizeof caps;
  stream.BufferObject->GetCaps(&caps);
  const DWORD half = caps.dwBufferBytes / 2;
  bool inSecondHalf = true;
  for (auto _ : state) {
    stream.BufferObject->SetCurrentPosition(inSecondHalf ? half : 0);
    inSecondHalf = !inSecondHalf;
    stream.LoadNextChunk();
    if (stream.EndCount > 0) {  // the data ran out: start the file over
      WaveRewind(stream.Wave);
      stream.EndCount = 0;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * half);
}

}  // namespace

BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StaticLoadFromFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamLoadNextChunk)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
