// Reads the whole data of a 64 MB wave file in one WaveRead call, and the same bytes with a
// plain read(2) into the same buffer, in one run. Reading is meant to be a straight copy into
// the caller's memory: the run prints the ratio of the two best times and fails when
// WaveRead takes more than 1.1 times as long.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "soundparts/wave/testing/riff_builder.h"
#include "soundparts/wave/wave_file.h"

using namespace soundparts;

namespace {

// 67,108,864 bytes, which still fits the std::int32_t count that WaveRead takes and returns.
constexpr std::uint32_t kDataBytes = 64u << 20;
// Has to match the size of the header that WriteWaveFile puts first, or the two benchmarks would
// read different bytes.
constexpr off_t kDataStart = 44;
constexpr double kMaxRatio = 1.1;

struct Fixture {
  std::filesystem::path folder;
  std::filesystem::path file;
  std::vector<std::uint8_t> buffer;
};

// Points at a local of main, set before the benchmarks run; they receive only a State, so they
// reach the file and the buffer through it.
Fixture* fixture = nullptr;

// A 16-bit stereo 44100 Hz file with 64 MB of data.
bool WriteWaveFile(const std::filesystem::path& path) {
  const wave_test::Bytes header = wave_test::PcmWaveHeader({2, 16, 44100}, kDataBytes);
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  bool ok = std::fwrite(header.data(), 1, header.size(), out) == header.size();
  std::vector<std::uint8_t> data(kDataBytes);
  // The second term shifts the pattern by one every 4096 bytes, so neighbouring blocks differ:
  // byte 0 is 0, while byte 4096 is 126976 + 1, which is 1 modulo 256.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + (i >> 12));
  ok = ok && std::fwrite(data.data(), 1, data.size(), out) == data.size();
  // Closes the file even after a failed write, and counts its result too, since buffered data may
  // fail to reach the disk only here.
  return std::fclose(out) == 0 && ok;
}

void BM_WaveRead(benchmark::State& state) {
  TWaveFile wave;
  if (!WaveOpen(std::make_unique<TFileStream>(fixture->file.string(), fmOpenRead | fmShareDenyNone), wave)) {
    state.SkipWithError("WaveOpen failed");
    return;
  }
  for (auto _ : state) {
    // Each iteration has to start at the beginning of the data again, as the previous one read all
    // of it.
    WaveRewind(wave);
    std::int32_t got = WaveRead(wave, static_cast<std::int32_t>(kDataBytes), fixture->buffer.data());
    if (got != static_cast<std::int32_t>(kDataBytes)) state.SkipWithError("short WaveRead");
    benchmark::DoNotOptimize(fixture->buffer.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kDataBytes);
  WaveClose(wave);
}

void BM_PlainRead(benchmark::State& state) {
  int fd = ::open(fixture->file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    state.SkipWithError("open failed");
    return;
  }
  for (auto _ : state) {
    ::lseek(fd, kDataStart, SEEK_SET);
    ssize_t got = ::read(fd, fixture->buffer.data(), kDataBytes);
    if (got != static_cast<ssize_t>(kDataBytes)) state.SkipWithError("short read");
    benchmark::DoNotOptimize(fixture->buffer.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kDataBytes);
  ::close(fd);
}

// Wall time rather than CPU time, so that waiting for the file counts as well; the repetitions
// give BestTimes several runs to choose from.
BENCHMARK(BM_WaveRead)->Unit(benchmark::kMillisecond)->Repetitions(7)->UseRealTime();
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->Repetitions(7)->UseRealTime();

// Keeps the best time per iteration of each benchmark while printing as usual.
class BestTimes : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Repetitions also report aggregates such as the mean, which are no runs of their own;
      // failed runs would distort the best time.
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
      // The accumulated time covers all iterations of the run: 0.5 s over 10 iterations gives 0.05
      // s.
      double perIteration = run.real_accumulated_time / static_cast<double>(run.iterations);
      // The function name lacks the suffixes for repetitions and real time, so all repetitions
      // share one key, the one main looks up. emplace leaves an existing entry alone, hence the
      // minimum below.
      auto [it, inserted] = best.emplace(run.run_name.function_name, perIteration);
      if (!inserted) it->second = std::min(it->second, perIteration);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> best;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // mkdtemp replaces the X's in place, so afterwards this string holds the real folder name.
  std::string pattern = (std::filesystem::temp_directory_path() / "wave-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("cannot create a temporary folder");
    return 1;
  }
  // Filling the buffer touches its memory now, so that the first measured read does not pay for
  // it.
  Fixture data{pattern, std::filesystem::path(pattern) / "big.wav", std::vector<std::uint8_t>(kDataBytes, 1)};
  fixture = &data;
  if (!WriteWaveFile(data.file)) {
    std::fprintf(stderr, "cannot write %s\n", data.file.c_str());
    std::filesystem::remove_all(data.folder);
    return 1;
  }

  BestTimes reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Removed before the results are judged, so that every return below leaves no folder behind.
  std::filesystem::remove_all(data.folder);

  auto wave = reporter.best.find("BM_WaveRead");
  auto plain = reporter.best.find("BM_PlainRead");
  if (wave == reporter.best.end() || plain == reporter.best.end()) return 0;  // filtered out
  double ratio = wave->second / plain->second;
  std::printf("WaveRead / read of %u MB: %.3f (at most %.1f)\n", kDataBytes >> 20, ratio, kMaxRatio);
  // 10.5 ms against 10 ms gives 1.05 and passes; 12 ms against 10 ms gives 1.2 and exit status 1.
  return ratio <= kMaxRatio ? 0 : 1;
}
