// A stream played to its end as the demo drives it (three positions, OnNotify refilling at the
// first two, the real notification worker), through the native output into a private sound
// server, with the null sink's monitor recorded in the output's own format. The sink runs at
// that format and at full volume, so the server passes the mix through unchanged: the recording
// must hold the file's bytes, in order and once, with nothing but silence before and after.
// With a buffer shorter than the output's queue, every refill lands in what the output has
// already rendered ahead and is written over its queue.
//
// Nothing here waits for a time: the test serves the worker's steps until the stream has
// stopped itself and the recording holds what it needs, under a generous hang guard, and finds
// where the sound starts in the recording.
#include <gtest/gtest.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "soundparts/dsound/testing/pulse_server.h"
#include "soundparts/sound/dsound_device.h"
#include "soundparts/sound/dsound_stream_buffer.h"
#include "soundparts/sound/testing/device_test.h"
#include "soundparts/sound/testing/test_support.h"
#include "soundparts/vcl/testing/main_thread.h"
#include "soundparts/vcl/testing/message_recorder.h"
#include "soundparts/vcl/thread.h"
#include "soundparts/wave/testing/riff_builder.h"

// The sound server's client library is not built with ThreadSanitizer and keeps its threads
// in step with atomics of its own; its calls into the C library are not judged, while its
// mutexes still order our code.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
#endif

namespace soundparts {

namespace {

using dsound::testing::PulseServer;
using sound_testing::Noise;
using sound_testing::RefillsThenStop;
using wave_test::Bytes;
using wave_test::kStereo16;

constexpr std::size_t kFrameBytes = 4;
constexpr std::size_t kRate = 22050;

// Records the null sink's monitor (22050 Hz, 16-bit stereo) in a thread of its own from the
// moment it is made, in 10 ms pieces, as the end-to-end recorder does. Each piece wakes the main
// thread, so that a test serving the worker's steps also sees the recording grow.
class MonitorRecording {
 public:
  MonitorRecording() {
    const pa_sample_spec sampleSpec{PA_SAMPLE_S16LE, static_cast<std::uint32_t>(kRate), 2};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(kPieceBytes);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    const std::string source = std::string(PulseServer::kSink) + ".monitor";
    int error = 0;
    simple_ = pa_simple_new(nullptr, "test recorder", PA_STREAM_RECORD, source.c_str(), "monitor",
                            &sampleSpec, nullptr, &attr, &error);
    if (simple_ != nullptr) thread_ = std::thread([this] { Run(); });
  }
  ~MonitorRecording() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (simple_ != nullptr) pa_simple_free(simple_);
  }
  MonitorRecording(const MonitorRecording&) = delete;
  MonitorRecording& operator=(const MonitorRecording&) = delete;

  bool Ok() const { return simple_ != nullptr; }
  std::size_t Frames() const {
    std::lock_guard lock(mutex_);
    return bytes_.size() / kFrameBytes;
  }
  // The first frame that is not silence, once there is one.
  std::optional<std::size_t> FirstSound() const {
    std::lock_guard lock(mutex_);
    return firstSound_;
  }
  Bytes Taken() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

 private:
  static constexpr std::size_t kPieceBytes = kRate / 100 * kFrameBytes;

  void Run() {
    Bytes piece(kPieceBytes);
    while (!stop_) {
      int error = 0;
      if (pa_simple_read(simple_, piece.data(), piece.size(), &error) < 0) break;
      {
        std::lock_guard lock(mutex_);
        const std::size_t at = bytes_.size();
        bytes_.insert(bytes_.end(), piece.begin(), piece.end());
        if (!firstSound_) {
          const auto loud = std::find_if(piece.begin(), piece.end(), [](auto b) { return b != 0; });
          if (loud != piece.end()) {
            firstSound_ = (at + static_cast<std::size_t>(loud - piece.begin())) / kFrameBytes;
          }
        }
      }
      TThread::WakeMainThread();
    }
  }

  pa_simple* simple_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  Bytes bytes_;
  std::optional<std::size_t> firstSound_;
};

std::int16_t SampleAt(const Bytes& bytes, std::size_t sample) {
  return static_cast<std::int16_t>(bytes[2 * sample] | bytes[2 * sample + 1] << 8);
}

// The mixer's rule for voices at full volume: the sum, saturated to 16 bits.
Bytes MixOf(const Bytes& a, const Bytes& b, std::size_t bFromFrame) {
  Bytes out(std::max(a.size(), bFromFrame * kFrameBytes + b.size()), 0);
  for (std::size_t s = 0; s < out.size() / 2; ++s) {
    int sum = 2 * s < a.size() ? SampleAt(a, s) : 0;
    const std::size_t bs = s - bFromFrame * 2;
    if (s >= bFromFrame * 2 && 2 * bs < b.size()) sum += SampleAt(b, bs);
    const auto value = static_cast<std::uint16_t>(std::clamp(sum, -32768, 32767));
    out[2 * s] = static_cast<std::uint8_t>(value & 0xFF);
    out[2 * s + 1] = static_cast<std::uint8_t>(value >> 8);
  }
  return out;
}

// The recording from the sound's start on, told as runs of frames: each either silence, the
// expected sound's frames from some frame on, or (where neither fits) frames of its own; at
// most a few runs.
std::string Map(const Bytes& sound, const Bytes& expected) {
  constexpr std::size_t kRun = 16;  // frames that must agree to place a run
  constexpr int kMostRuns = 12;
  const std::size_t frames = sound.size() / kFrameBytes;
  const auto frameAt = [](const Bytes& bytes, std::size_t f) {
    return bytes.begin() + static_cast<std::ptrdiff_t>(f * kFrameBytes);
  };
  const auto silent = [&](std::size_t f) {
    return std::all_of(frameAt(sound, f), frameAt(sound, f + 1), [](auto b) { return b == 0; });
  };
  // Where each run of the expected sound's frames first lies in it.
  const auto RunAt = [](const Bytes& bytes, std::size_t f) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()) + f * kFrameBytes,
                            kRun * kFrameBytes);
  };
  std::unordered_map<std::string_view, std::size_t> runsAt;
  for (std::size_t d = 0; d + kRun <= expected.size() / kFrameBytes; ++d) {
    runsAt.emplace(RunAt(expected, d), d);
  }
  std::ostringstream text;
  std::size_t r = 0;
  std::size_t unknownFrom = SIZE_MAX;
  int runs = 0;
  const auto closeUnknown = [&] {
    if (unknownFrom == SIZE_MAX) return;
    text << "[" << unknownFrom << "," << r << ") other; ";
    unknownFrom = SIZE_MAX;
    ++runs;
  };
  while (r < frames && runs < kMostRuns) {
    if (silent(r)) {
      closeUnknown();
      std::size_t e = r;
      while (e < frames && silent(e)) ++e;
      text << "[" << r << "," << e << ") silence; ";
      ++runs;
      r = e;
      continue;
    }
    std::size_t d = SIZE_MAX;
    if (r + kRun <= frames) {
      const auto found = runsAt.find(RunAt(sound, r));
      if (found != runsAt.end()) d = found->second;
    }
    if (d == SIZE_MAX) {
      if (unknownFrom == SIZE_MAX) unknownFrom = r;
      ++r;
      continue;
    }
    closeUnknown();
    std::size_t n = 0;
    while (r + n < frames && (d + n + 1) * kFrameBytes <= expected.size() &&
           std::equal(frameAt(sound, r + n), frameAt(sound, r + n + 1), frameAt(expected, d + n))) {
      ++n;
    }
    text << "[" << r << "," << r + n << ") = expected [" << d << "," << d + n << "); ";
    ++runs;
    r += n;
  }
  closeUnknown();
  if (r < frames) text << "...";
  return text.str();
}

// Empty when the recording holds `expected` from frame `start` on, with silence before and
// after; else where it differs first, and a map of what the recording holds.
std::string Mismatch(const Bytes& recorded, std::size_t start, const Bytes& expected) {
  const std::size_t begin = start * kFrameBytes;
  for (std::size_t i = 0; i < begin && i < recorded.size(); ++i) {
    if (recorded[i] != 0) return "sound before the start, at frame " + std::to_string(i / 4);
  }
  const Bytes sound(recorded.begin() + static_cast<std::ptrdiff_t>(std::min(begin, recorded.size())),
                    recorded.end());
  for (std::size_t i = 0; i < sound.size(); ++i) {
    const std::uint8_t want = i < expected.size() ? expected[i] : 0;
    if (sound[i] == want) continue;
    const std::size_t frame = i / kFrameBytes;
    std::ostringstream text;
    text << "first difference at frame " << frame << " of " << expected.size() / kFrameBytes
         << " (" << frame * 1000.0 / kRate << " ms into the sound); the recording from the "
         << "sound's first frame on: " << Map(sound, expected);
    return text.str();
  }
  if (sound.size() < expected.size()) return "the recording ends inside the sound";
  return "";
}

// The recording from `from` on (the stream's frame `streamFrame` there), told as runs: each
// either the stream with the static sound mixed in from some frame of it, or the stream
// alone, or neither; at most a few runs.
std::string MixMap(const Bytes& recorded, std::size_t from, const Bytes& stream,
                   std::size_t streamFrame, const Bytes& added) {
  constexpr int kMostRuns = 8;
  const std::size_t addedFrames = added.size() / kFrameBytes;
  const std::size_t streamFrames = stream.size() / kFrameBytes;
  const auto sample = [](const Bytes& bytes, std::size_t frame, int c) {
    return SampleAt(bytes, frame * 2 + static_cast<std::size_t>(c));
  };
  // Whether the recorded frame r holds stream frame d with the static sound's frame a mixed
  // in (a == SIZE_MAX: the stream alone).
  const auto fits = [&](std::size_t r, std::size_t d, std::size_t a) {
    if ((r + 1) * kFrameBytes > recorded.size() || d >= streamFrames) return false;
    for (int c = 0; c < 2; ++c) {
      int sum = sample(stream, d, c);
      if (a != SIZE_MAX) sum += a < addedFrames ? sample(added, a, c) : 0;
      if (sample(recorded, r, c) != std::clamp(sum, -32768, 32767)) return false;
    }
    return true;
  };
  std::ostringstream text;
  std::size_t r = 0;
  const std::size_t frames = recorded.size() / kFrameBytes - from;
  for (int runs = 0; r < frames && streamFrame + r < streamFrames && runs < kMostRuns; ++runs) {
    // The static frame that fits here over 8 frames, nearest the plain continuation first.
    std::size_t found = SIZE_MAX;
    for (std::size_t a = 0; a < addedFrames && found == SIZE_MAX; ++a) {
      std::size_t n = 0;
      while (n < 8 && fits(from + r + n, streamFrame + r + n, a + n)) ++n;
      if (n == 8) found = a;
    }
    std::size_t n = 0;
    if (found != SIZE_MAX) {
      while (fits(from + r + n, streamFrame + r + n, found + n) && found + n < addedFrames) ++n;
      text << "[" << r << "," << r + n << ") stream + static from its frame " << found << "; ";
    } else {
      while (fits(from + r + n, streamFrame + r + n, SIZE_MAX)) ++n;
      if (n > 0) {
        text << "[" << r << "," << r + n << ") stream alone; ";
      } else {
        while (r + n < frames && n < 16 && !fits(from + r + n, streamFrame + r + n, SIZE_MAX)) ++n;
        text << "[" << r << "," << r + n << ") neither; ";
      }
    }
    r += n;
  }
  if (r < frames && streamFrame + r < streamFrames) text << "...";
  return text.str();
}

class StreamThroughServer : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("SDL_AUDIODRIVER");
    ASSERT_EQ(setenv("SOUNDPARTS_OUTPUT", "pulse", 1), 0);
    server_ = std::make_unique<PulseServer>();
    if (!server_->Running()) GTEST_SKIP() << "no pulseaudio program to start a private server";
    recording_ = std::make_unique<MonitorRecording>();
    ASSERT_TRUE(recording_->Ok()) << "no recorder on the sink's monitor";
    boxes_ = std::make_unique<vcl_testing::MessageRecorder>();
    owner_ = std::make_unique<TComponent>(nullptr);
    ASSERT_TRUE(DirectSoundInitialize(owner_.get())) << "no DirectSound object";
    ASSERT_EQ(DirectSoundObject->SetCooperativeLevel(nullptr, DSSCL_PRIORITY), DS_OK);
    ASSERT_EQ(SetPrimaryBufferFormat(2, 16, 22050), DS_OK);
  }

  void TearDown() override {
    DirectSoundFinalize();
    owner_.reset();
    const bool ended = TThread::WaitForAllThreadsUntil(std::chrono::steady_clock::now() +
                                                       vcl_testing::kHangGuard);
    EXPECT_TRUE(ended) << "the notification worker did not end";
    DirectSoundObject.Reset();
    boxes_.reset();
    recording_.reset();
    server_.reset();
    unsetenv("SOUNDPARTS_OUTPUT");
  }

  // As the demo loads its stream, with its three positions; OnNotify refills at 0 and 1 and
  // calls `atRefill` with the number of the refill just made.
  void LoadStream(const Bytes& data, std::int32_t bufferTime) {
    stream_ = new TDSoundStreamBuffer(owner_.get());  // owned by the owner
    stream_->BufferTime = bufferTime;
    const std::string path = files_.Write("stream.wav", wave_test::PcmWave(kStereo16, data));
    stream_->LoadFromFile(path, DSBCAPS_CTRLVOLUME | DSBCAPS_CTRLPOSITIONNOTIFY |
                                    DSBCAPS_GETCURRENTPOSITION2);
    ASSERT_TRUE(stream_->BufferObject);
    DSBCAPS caps{};
    caps.dwSize = sizeof caps;
    ASSERT_EQ(stream_->BufferObject->GetCaps(&caps), DS_OK);
    const DWORD B = caps.dwBufferBytes;
    half_ = B / 2;
    ASSERT_EQ(stream_->AddNotification(half_ - 1), 0);
    ASSERT_EQ(stream_->AddNotification(B - 1), 1);
    ASSERT_EQ(stream_->AddNotification(DSBPN_OFFSETSTOP), 2);
    notifications_.then = [this](TObject* sender) {
      auto* sound = static_cast<TDSoundStreamBuffer*>(sender);
      if (sound->NotifyIndex != 0 && sound->NotifyIndex != 1) return;
      sound->LoadNextChunk();
      ++refills_;
      if (atRefill_) atRefill_(refills_);
    };
    stream_->SetOnNotify(notifications_.Handler());
  }

  // Plays the stream from its start as the demo's play button does, once the recording holds
  // some silence, and serves the worker until the stream has stopped itself and the recording
  // holds its sound and then `tailFrames` more. What was recorded.
  Bytes PlayAndRecord(std::size_t soundFrames, std::size_t tailFrames) {
    const auto guard = std::chrono::seconds(30) + std::chrono::seconds(soundFrames / kRate);
    if (!vcl_testing::ServeUntil([&] { return recording_->Frames() >= kRate / 10; },
                                 "the first recorded frames")) {
      return {};
    }
    stream_->Rewind();
    EXPECT_EQ(stream_->Play(DSBPLAY_LOOPING), DS_OK);
    const bool stopped = vcl_testing::ServeUntil(
        [&] {
          const auto& calls = notifications_.calls;
          return !calls.empty() && calls.back().index == 2;
        },
        "the stream's stop notification", std::chrono::duration_cast<std::chrono::milliseconds>(guard));
    EXPECT_TRUE(stopped);
    vcl_testing::ServeUntil(
        [&] {
          const std::optional<std::size_t> first = recording_->FirstSound();
          return first && recording_->Frames() >= *first + soundFrames + tailFrames;
        },
        "the stream's sound and the silence after it in the recording",
        std::chrono::duration_cast<std::chrono::milliseconds>(guard));
    return recording_->Taken();
  }

  // Frames from the stream's start to where it stops itself.
  std::size_t StopFrame(std::size_t dataBytes) const {
    return static_cast<std::size_t>(sound_testing::StreamStopByte(dataBytes, half_) / kFrameBytes);
  }

  std::unique_ptr<PulseServer> server_;
  std::unique_ptr<MonitorRecording> recording_;
  std::unique_ptr<vcl_testing::MessageRecorder> boxes_;
  std::unique_ptr<TComponent> owner_;
  TDSoundStreamBuffer* stream_ = nullptr;
  DWORD half_ = 0;
  sound_testing::NotifyLog notifications_;
  std::function<void(int)> atRefill_;
  int refills_ = 0;
  sound_testing::TempFolder files_{"stream_through_server"};
};

// The output keeps 900 ms rendered ahead: a 500 ms buffer's refills and a 250 ms buffer's
// land in its queue (the latter's whole buffer is in it more than once), the demo's 2000 ms
// buffer's behind it.
struct ServerCase {
  const char* name;
  std::int32_t bufferTime;
};
void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.name; }

class StreamThroughServerCases : public StreamThroughServer,
                                 public ::testing::WithParamInterface<ServerCase> {};

TEST_P(StreamThroughServerCases, RecordingHoldsTheFileOnceInOrderBetweenSilences) {
  const Bytes data = Noise(5 * 88200 + 4936);
  LoadStream(data, GetParam().bufferTime);
  // Past the stop, the queue's length and more: anything left of an earlier queue shows.
  const std::size_t tail = kRate;
  const Bytes recorded = PlayAndRecord(StopFrame(data.size()), tail);
  const std::optional<std::size_t> start = recording_->FirstSound();
  ASSERT_TRUE(start) << "no sound recorded";
  EXPECT_GT(*start, 0u);
  EXPECT_EQ(Mismatch(recorded, *start, data), "");
  EXPECT_GE(recorded.size() / kFrameBytes, *start + StopFrame(data.size()) + tail);
  EXPECT_EQ(notifications_.Indexes(), RefillsThenStop(notifications_.Count() - 1));
  EXPECT_GE(static_cast<std::size_t>(refills_), data.size() / half_);
  EXPECT_TRUE(boxes_->Boxes().empty());
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamThroughServerCases,
                         ::testing::Values(ServerCase{"BufferTime500", 500},
                                           ServerCase{"BufferTime250", 250},
                                           ServerCase{"Default", 2000}),
                         [](const ::testing::TestParamInfo<ServerCase>& info) {
                           return std::string(info.param.name);
                         });

// A static sound played in the middle of the stream, right after a refill (the two changes
// share one rewrite) and lasting over two more: from where it starts, the recording is the sum
// of both, saturated. Where it starts depends on when the output rewrites; the first recorded
// frame that is not the stream's says it.
TEST_F(StreamThroughServer, StaticSoundPlayedMidStreamIsMixedInExactly) {
  const Bytes data = Noise(5 * 88200 + 4936);
  const Bytes jump = Noise(22050 * 4 * 6 / 10, 777);  // 600 ms
  LoadStream(data, 500);
  auto* sound = new TDSoundBuffer(owner_.get());  // owned by the owner
  sound->LoadFromFile(files_.Write("jump.wav", wave_test::PcmWave(kStereo16, jump)),
                      DSBCAPS_CTRLVOLUME);
  ASSERT_TRUE(sound->BufferObject);
  atRefill_ = [&](int refill) {
    if (refill == 7) {
      EXPECT_EQ(sound->Play(0), DS_OK);
    }
  };
  const std::size_t tail = kRate;
  const Bytes recorded = PlayAndRecord(StopFrame(data.size()), tail);
  const std::optional<std::size_t> start = recording_->FirstSound();
  ASSERT_TRUE(start) << "no sound recorded";

  // The static sound starts at the first frame that differs from the stream (or a frame or two
  // before, where the sum saturated to the stream's own sample).
  std::size_t differs = 0;
  const std::size_t begin = *start * kFrameBytes;
  while (begin + (differs + 1) * kFrameBytes <= recorded.size() &&
         differs * kFrameBytes < data.size() &&
         std::equal(data.begin() + static_cast<std::ptrdiff_t>(differs * kFrameBytes),
                    data.begin() + static_cast<std::ptrdiff_t>((differs + 1) * kFrameBytes),
                    recorded.begin() + static_cast<std::ptrdiff_t>(begin + differs * kFrameBytes))) {
    ++differs;
  }
  ASSERT_LT(differs * kFrameBytes, data.size()) << "the static sound is not in the recording";
  std::string mismatch;
  for (std::size_t back = 0; back <= 2 && back <= differs; ++back) {
    mismatch = Mismatch(recorded, *start, MixOf(data, jump, differs - back));
    if (mismatch.empty()) break;
  }
  EXPECT_EQ(mismatch, "") << "static sound from stream frame " << differs
                          << (differs == 0 ? "; the stream alone: " + Mismatch(recorded, *start, data)
                                           : "; the recording from there: " +
                                                 MixMap(recorded, *start + differs, data, differs, jump));
  EXPECT_EQ(notifications_.Indexes(), RefillsThenStop(notifications_.Count() - 1));
}

}  // namespace

}  // namespace soundparts
