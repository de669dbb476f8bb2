// A real-time soak of the sound components through their public interface: the device on
// SDL's disk driver (which plays in real time into a file), a 0.25 s loop with 50 positions, an
// 11025 Hz loop with 6, a stream that starts again at each end, and one-shot copies that free
// themselves on their stop notification, all served by this program's own main loop.
//
// Per buffer it reports deliveries, lost, duplicated, out-of-order and late notifications (see
// position_tracker.h), and it checks the stream sample by sample in the recording of the
// output: the loops and copies are silent, so the recording holds the stream alone.
//
// Late: for a position, the play cursor stands more than --late-ms (50 ms, about two device
// periods of 23.2 ms) past the position's offset when OnNotify runs; for a stop, OnNotify runs
// more than --late-ms after the stop (the stream: after the refill that stopped it; a copy:
// after its length has played since its Play).
//
// Exit status: 0 when nothing was lost, duplicated, out of order or delivered for a position
// not yet reached, and the stream's data are exact; 1 otherwise; 2 for bad arguments.
//
//   soak_components [--seconds N] [--late-ms MS] [--busy N]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/soak/busy_load.h"
#include "bench/soak/main_loop.h"
#include "bench/soak/recording_check.h"
#include "bench/soak/soak_files.h"
#include "bench/soak/soak_scenario.h"
#include "bench/soak/thread_cpu.h"
#include "soundparts/sound/dsound_device.h"
#include "soundparts/sound/results.h"
#include "soundparts/vcl/component.h"
#include "soundparts/vcl/dialogs.h"
#include "soundparts/vcl/thread.h"

namespace soundparts::soak {
namespace {

constexpr std::uint32_t kRate = 22050;
// 4.3 s: the last refill with data is a part of a half, then two of silence stop it.
constexpr std::uint32_t kStreamFrames = kRate * 43 / 10;
// How long the copies still playing at the end may take to deliver their stops.
constexpr auto kDrainLimit = std::chrono::seconds(3);

struct Options {
  double seconds = 20;
  double lateMs = 50;
  int busy = 0;
};

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(argv[++i], &end);
    if (end == argv[i] || *end != '\0') return std::nullopt;
    if (name == "--seconds" && value > 0) {
      options.seconds = value;
    } else if (name == "--late-ms" && value > 0) {
      options.lateMs = value;
    } else if (name == "--busy" && value >= 0 && value <= 1024) {
      options.busy = static_cast<int>(value);
    } else {
      return std::nullopt;
    }
  }
  return options;
}

// A private folder for the sound files and the recording, removed at the end.
class TempFolder {
 public:
  TempFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/soak-components-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("Cannot create a folder for the soak's files: " +
                               std::string(std::strerror(errno)));
    }
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void PrintTable(const Scenario& scenario) {
  std::printf("%-28s %10s %6s %10s %12s %8s %6s %8s %8s %8s\n", "buffer", "deliveries", "lost",
              "duplicated", "out-of-order", "unpassed", "late", "p50 ms", "p99 ms", "max ms");
  for (const Scenario::Row& row : scenario.Rows()) {
    const DeliveryStats& s = *row.stats;
    std::printf(
        "%-28s %10llu %6llu %10llu %12llu %8llu %6llu %8.1f %8.1f %8.1f\n", row.name.c_str(),
        static_cast<unsigned long long>(s.deliveries), static_cast<unsigned long long>(s.lost),
        static_cast<unsigned long long>(s.duplicated),
        static_cast<unsigned long long>(s.outOfOrder), static_cast<unsigned long long>(s.unpassed),
        static_cast<unsigned long long>(s.late), LagPercentile(s, 0.5), LagPercentile(s, 0.99),
        LagPercentile(s, 1.0));
  }
}

void PrintCpu(const std::vector<ThreadCpu>& threads, double seconds) {
  std::printf("cpu per thread (schedstat):");
  for (const ThreadCpu& t : threads) {
    std::printf("  %s[%d] %.0f ms (%.2f %%)", t.name.c_str(), t.tid, t.cpuMs,
                t.cpuMs / (seconds * 10));
  }
  std::printf("\n");
}

std::string LoadAverage() {
  char text[128] = {};
  std::FILE* file = std::fopen("/proc/loadavg", "r");
  if (file == nullptr) return "?";
  if (std::fgets(text, sizeof text, file) == nullptr) text[0] = '\0';
  std::fclose(file);
  std::string load = text;
  if (!load.empty() && load.back() == '\n') load.pop_back();
  return load;
}

int Run(const Options& options) {
  // Children first: nothing may run in other threads when they are forked.
  const auto limit = std::chrono::seconds(static_cast<long>(options.seconds) + 60);
  BusyLoad load(options.busy, limit);

  TempFolder folder;
  ScenarioFiles files{folder.File("loop.wav"), folder.File("loop11025.wav"),
                      folder.File("stream.wav")};
  WriteSilentWave(files.loop, {kRate, 2, 16}, kRate / 4);
  WriteSilentWave(files.slowLoop, {11025, 1, 8}, 11025 / 2);
  WritePatternWave(files.stream, kRate, kStreamFrames);
  const std::string recording = folder.File("output.raw");

  // SDL's disk driver plays in real time into the file; SDL leaves the signals alone, so
  // Ctrl+C ends a long run.
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", recording.c_str(), 1);
  setenv("SDL_NO_SIGNAL_HANDLERS", "1", 0);

  std::vector<std::string> shown;
  const auto record = [&shown](const std::string& text) {
    std::fprintf(stderr, "soak: shown: %s\n", text.c_str());
    shown.push_back(text);
  };
  SetShowMessageHook(record);
  SetShowExceptionHook(record);

  std::printf(
      "soak: %.0f s on SDL's disk driver, 22050 Hz 16-bit stereo; late = more than %.0f ms "
      "behind; %d busy processes; load average %s\n",
      options.seconds, options.lateMs, options.busy, LoadAverage().c_str());
  std::fflush(stdout);

  MainLoop loop(std::chrono::milliseconds(20));
  auto owner = std::make_unique<TComponent>(nullptr);
  int status = 0;
  std::vector<ThreadCpu> cpu;
  double ranSeconds = 0;
  std::unique_ptr<Scenario> scenario;
  try {
    if (!DirectSoundInitialize(owner.get())) {
      throw std::runtime_error("DirectSoundInitialize: no DirectSound object (SDL's disk driver)");
    }
    HRESULT result = DirectSoundObject->SetCooperativeLevel(nullptr, DSSCL_PRIORITY);
    if (FAILED(result))
      throw std::runtime_error("SetCooperativeLevel: " + DirectSoundErrorText(result));
    result = SetPrimaryBufferFormat(2, 16, static_cast<std::int32_t>(kRate));
    if (FAILED(result))
      throw std::runtime_error("SetPrimaryBufferFormat: " + DirectSoundErrorText(result));

    scenario = std::make_unique<Scenario>(owner.get(), files, options.lateMs);
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(options.seconds));
    loop.Run([&] {
      const Clock::time_point now = Clock::now();
      try {
        scenario->Tick(now, now < end);
      } catch (const std::exception& error) {
        scenario->Fail(error.what());
      }
      return now < end || (scenario->CopiesAlive() > 0 && now < end + kDrainLimit);
    });
    const Clock::time_point finished = Clock::now();
    scenario->Finish(finished);
    ranSeconds = std::chrono::duration<double>(finished - start).count();
    cpu = ReadThreadCpu();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "soak: %s\n", error.what());
    status = 1;
  }

  DirectSoundFinalize();
  owner.reset();
  DirectSoundShutdown();
  if (!scenario) return 1;

  PrintTable(*scenario);
  const RecordingResult data = CheckRecording(recording, kStreamFrames);
  if (!data.readable) {
    std::printf("stream data: %s\n", data.error.c_str());
    status = 1;
  } else {
    std::printf(
        "stream data: %llu plays, %llu passes in the output (%llu whole), %llu breaks in "
        "%llu frames",
        static_cast<unsigned long long>(scenario->StreamPlays()),
        static_cast<unsigned long long>(data.passes),
        static_cast<unsigned long long>(data.wholePasses),
        static_cast<unsigned long long>(data.breaks), static_cast<unsigned long long>(data.frames));
    if (data.breaks > 0) {
      std::printf("; first at output frame %llu: %s",
                  static_cast<unsigned long long>(data.firstBreakFrame), data.firstBreak.c_str());
    }
    std::printf("\n");
    // Every play but the last (cut by the end of the run) reaches the output whole.
    if (data.breaks > 0 || data.passes == 0 || data.wholePasses + 1 < scenario->StreamPlays()) {
      status = 1;
    }
  }
  std::printf(
      "main loop: longest turn %.1f ms; cursor readings bridged by the clock: %llu; "
      "MaxEventsExceeded: %llu; load average %s\n",
      loop.LongestTurnMs(), static_cast<unsigned long long>(scenario->CursorGaps()),
      static_cast<unsigned long long>(scenario->MaxEventsExceeded()), LoadAverage().c_str());
  if (!cpu.empty()) PrintCpu(cpu, ranSeconds);

  for (const Scenario::Row& row : scenario->Rows()) {
    if (row.stats->Faulty()) status = 1;
  }
  if (scenario->MaxEventsExceeded() > 0 || !scenario->Failures().empty() || !shown.empty()) {
    status = 1;
  }
  std::printf("soak: %s\n", status == 0 ? "passed" : "FAILED");
  return status;
}

}  // namespace
}  // namespace soundparts::soak

int main(int argc, char** argv) {
  namespace soak = soundparts::soak;
  const std::optional<soak::Options> options = soak::ParseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: %s [--seconds N] [--late-ms MS] [--busy N]\n"
                 "  --seconds N   how long the sounds play (default 20)\n"
                 "  --late-ms MS  a notification later than this counts as late (default 50)\n"
                 "  --busy N      spin N busy processes meanwhile (default 0)\n",
                 argv[0]);
    return 2;
  }
  try {
    return soak::Run(*options);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "soak: %s\n", error.what());
    return 1;
  }
}
