// The long queue rewritten on change, in a closed loop: the output's policy drives the mixer
// against the model of a server's sink, on a simulated clock, for a table of servers. What
// the server played must equal, byte for byte, what the fixed-period render gives for the same
// calls made when that render has reached the same points.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "soundparts/dsound/engine/mixer.h"
#include "soundparts/dsound/testing/manual_device.h"
#include "soundparts/dsound/testing/manual_fixture.h"
#include "soundparts/dsound/testing/plan_loop.h"
#include "soundparts/dsound/testing/server_sink.h"

namespace soundparts {

namespace dsound::testing {
namespace {

constexpr std::uint32_t kFrameBytes = 4;      // the output: 22050 Hz, 16 bits, stereo
constexpr std::uint32_t kAheadQuanta = 30;     // 300 ms queued
constexpr std::uint32_t kMarginFrames = 220;   // 10 ms after the frame heard
constexpr std::chrono::microseconds kStep{4399};  // the scenario's step, on no quantum's edge
constexpr int kSteps = 160;                        // 0.7 s

using Buffers = std::vector<RefPtr<IDirectSoundBuffer>>;
// A call on the scenario's buffers; it may release one of them.
using Call = std::function<void(Buffers&)>;

// The scenario's events, the same four in both runs' terms: signalled ones are compared by
// their index here.
struct Events {
  HANDLE at[4];
  Events() {
    for (HANDLE& e : at) e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  }
  ~Events() {
    for (HANDLE e : at) CloseHandle(e);
  }
  int IndexOf(HANDLE h) const {
    for (int i = 0; i < 4; ++i) {
      if (at[i] == h) return i;
    }
    return -1;
  }
};

struct Scenario {
  std::string name;
  std::function<Buffers(IDirectSound*, const Events&)> make;
  std::multimap<int, Call> calls;  // by the server's step at which they are made
  // Run where a handler of a signalled event would run: the call it makes then (or none).
  std::function<Call(int event)> onSignal;
};

// What one run gives: the output, and the events signalled with the output frame reached
// then (heard, with the queue; rendered, with the fixed period).
struct RunResult {
  std::vector<std::uint8_t> output;
  std::vector<std::pair<int, std::uint64_t>> signalled;
  std::vector<bool> byCall;  // signalled in a call (a Stop's), not as heard
};

// A call made in the queue's run, with the output frame from which it applies.
struct Made {
  std::uint64_t point;
  std::uint64_t heard;  // the frame heard when it was made
  Call call;
};

RefPtr<IDirectSoundBuffer> Tone(IDirectSound* ds, int frames, double hz, WORD channels = 1,
                                DWORD rate = 22050, DWORD flags = DSBCAPS_CTRLVOLUME) {
  WAVEFORMATEX format = Pcm(rate, channels, 16);
  DSBUFFERDESC desc{DSBUFFERDESC_SIZE, flags, static_cast<DWORD>(frames * 2 * channels), 0,
                    &format};
  RefPtr<IDirectSoundBuffer> tone;
  EXPECT_EQ(ds->CreateSoundBuffer(&desc, tone.ReleaseAndGetAddressOf(), nullptr), DS_OK);
  std::vector<std::int16_t> samples(static_cast<std::size_t>(frames) * channels);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(9000 * std::sin(2 * M_PI * hz * (i / channels) / rate));
  }
  ManualFixture::Fill(tone.Get(), Bytes16(samples));
  return tone;
}

void Notify(IDirectSoundBuffer* buffer, std::vector<DSBPOSITIONNOTIFY> entries) {
  RefPtr<IDirectSoundNotify> notify;
  ASSERT_EQ(buffer->QueryInterface(IID_IDirectSoundNotify, notify.ReleaseAndGetVoidAddress()),
            DS_OK);
  ASSERT_EQ(notify->SetNotificationPositions(static_cast<DWORD>(entries.size()), entries.data()),
            DS_OK);
}

void Record(ManualDevice& device, const Events& events, std::uint64_t frame, RunResult* run,
            bool byCall = false) {
  for (HANDLE h : device.TakeSignalled()) {
    run->signalled.emplace_back(events.IndexOf(h), frame);
    run->byCall.push_back(byCall);
  }
}

// The servers that the queue's run plays through, each with the latest a call may be heard
// after the frame heard when it was made.
struct Server {
  SinkSettings sink;
  // From the uncork to the scenario's first step.
  std::chrono::microseconds callsFrom;
  std::uint64_t leadFrames;
};

// The queue's run: the output's policy, the mixer and the model of the server in a closed
// loop, the scenario's calls at its steps of the simulated clock. `made` gets every call with
// its point, in the order made.
RunResult PlayThroughQueue(const Scenario& s, const Server& server, std::vector<Made>* made) {
  const std::shared_ptr<ManualDevice> device = ManualDevice::Install();
  const Events events;
  RefPtr<IDirectSound> ds;
  EXPECT_EQ(DirectSoundCreate(nullptr, ds.ReleaseAndGetAddressOf(), nullptr), DS_OK);
  Buffers buffers = s.make(ds.Get(), events);
  const std::shared_ptr<Mixer> mixer = device->CurrentMixer();
  ServerSink sink(server.sink, 22050, kFrameBytes);
  RunResult run;
  {
    const auto opened = PlanLoop::Clock::time_point{} + std::chrono::hours(1);
    PlanLoop loop(*mixer, sink, opened);
    const auto make = [&](const Call& call) {
      const std::uint64_t heard = loop.HeardInModel();
      loop.Call([&] { call(buffers); });
      made->push_back({mixer->LastChangeFrame(), heard, call});
    };
    // After each of the timer's wakes: what it signalled is heard by now, and the handlers run.
    const auto afterWake = [&] {
      EXPECT_LE(loop.Plan().Heard(), loop.HeardInModel()) << "told as heard before it was";
      const std::size_t before = run.signalled.size();
      Record(*device, events, loop.HeardInModel(), &run);
      if (s.onSignal) {
        for (std::size_t i = before; i < run.signalled.size(); ++i) {
          if (Call call = s.onSignal(run.signalled[i].first)) make(call);
        }
      }
    };
    for (int step = 0; step < kSteps; ++step) {
      loop.RunTo(opened + server.callsFrom + step * kStep, afterWake);
      const auto [from, to] = s.calls.equal_range(step);
      for (auto it = from; it != to; ++it) make(it->second);
      Record(*device, events, loop.HeardInModel(), &run, true);  // a Stop's own
    }
    EXPECT_EQ(loop.FallBacks(), std::vector<std::string>{});
  }
  EXPECT_EQ(sink.Underruns(), 0);
  EXPECT_EQ(sink.Queue().StaleBytesPlayed(), 0u);
  buffers.clear();
  ds.Reset();
  ManualDevice::Uninstall();
  // From the mixer's first frame, after the silence that leads the stream.
  const std::vector<std::uint8_t>& played = sink.Queue().Played();
  const std::size_t lead = std::min<std::size_t>(played.size(), 220 * kFrameBytes);
  run.output.assign(played.begin() + static_cast<std::ptrdiff_t>(lead), played.end());
  return run;
}

// The fixed-period run: the same calls, each once the render has reached its point, rendered
// quantum by quantum.
RunResult PlayFixedPeriod(const Scenario& s, const std::vector<Made>& made, std::size_t bytes) {
  const std::shared_ptr<ManualDevice> device = ManualDevice::Install();
  const Events events;
  RefPtr<IDirectSound> ds;
  EXPECT_EQ(DirectSoundCreate(nullptr, ds.ReleaseAndGetAddressOf(), nullptr), DS_OK);
  Buffers buffers = s.make(ds.Get(), events);
  RunResult run;
  const std::uint32_t quantum = 220;
  const auto renderTo = [&](std::uint64_t frame) {
    while (run.output.size() / kFrameBytes < frame) {
      const auto frames = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(quantum, frame - run.output.size() / kFrameBytes));
      const std::vector<std::uint8_t> more = device->Render(frames);
      run.output.insert(run.output.end(), more.begin(), more.end());
      Record(*device, events, run.output.size() / kFrameBytes, &run);
    }
  };
  for (const Made& m : made) {
    renderTo(m.point);
    m.call(buffers);
    Record(*device, events, run.output.size() / kFrameBytes, &run);
  }
  renderTo(bytes / kFrameBytes);
  buffers.clear();
  ds.Reset();
  ManualDevice::Uninstall();
  return run;
}

Call PlayOnce(int b) { return [b](Buffers& x) { EXPECT_EQ(x[b]->Play(0, 0, 0), DS_OK); }; }
Call PlayLooping(int b) {
  return [b](Buffers& x) { EXPECT_EQ(x[b]->Play(0, 0, DSBPLAY_LOOPING), DS_OK); };
}
Call StopIt(int b) { return [b](Buffers& x) { EXPECT_EQ(x[b]->Stop(), DS_OK); }; }
Call Volume(int b, LONG v) { return [b, v](Buffers& x) { EXPECT_EQ(x[b]->SetVolume(v), DS_OK); }; }
Call Position(int b, DWORD p) {
  return [b, p](Buffers& x) { EXPECT_EQ(x[b]->SetCurrentPosition(p), DS_OK); };
}
Call Free(int b) { return [b](Buffers& x) { x[b].Reset(); }; }

// A streaming buffer of two halves, refilled by its handler with the next piece of a long
// source whenever the cursor enters a half: the half behind the cursor gets new sound, which
// the queue had rendered ahead from the old.
struct Stream {
  static constexpr int kHalfFrames = 2205;  // 100 ms: the queue holds three halves
  int pieces = 1;
  static std::vector<std::uint8_t> Piece(int n) {
    std::vector<std::int16_t> samples(kHalfFrames * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const double t = double(n * kHalfFrames + static_cast<int>(i / 2)) / 22050.0;
      samples[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * (200 + 300 * t) * t));
    }
    return Bytes16(samples);
  }
};

Scenario StreamScenario() {
  auto stream = std::make_shared<Stream>();
  Scenario s;
  s.name = "the stream refilled half by half";
  s.make = [stream](IDirectSound* ds, const Events& e) {
    stream->pieces = 1;
    Buffers b{Tone(ds, 2 * Stream::kHalfFrames, 100, 2, 22050,
                   DSBCAPS_CTRLVOLUME | DSBCAPS_CTRLPOSITIONNOTIFY)};
    ManualFixture::Fill(b[0].Get(), Stream::Piece(0));
    ManualFixture::Fill(b[0].Get(), Stream::Piece(1), Stream::kHalfFrames * 4);
    Notify(b[0].Get(), {{0, e.at[0]}, {Stream::kHalfFrames * 4, e.at[1]}, {DSBPN_OFFSETSTOP, e.at[2]}});
    return b;
  };
  s.calls = {{2, PlayLooping(0)}, {150, StopIt(0)}};
  s.onSignal = [stream](int event) -> Call {
    if (event != 0 && event != 1) return nullptr;
    // Entering one half: the other one was played and gets the next piece.
    const int n = ++stream->pieces;
    const DWORD other = event == 0 ? Stream::kHalfFrames * 4 : 0;
    return [n, other](Buffers& b) { ManualFixture::Fill(b[0].Get(), Stream::Piece(n), other); };
  };
  return s;
}

std::vector<Scenario> Scenarios() {
  const auto one = [](int frames, double hz) {
    return [=](IDirectSound* ds, const Events& e) {
      Buffers b{Tone(ds, frames, hz, 1, 22050, DSBCAPS_CTRLVOLUME | DSBCAPS_CTRLPOSITIONNOTIFY)};
      Notify(b[0].Get(), {{0, e.at[0]}, {static_cast<DWORD>(frames), e.at[1]},
                          {DSBPN_OFFSETSTOP, e.at[2]}});
      return b;
    };
  };
  const auto two = [](IDirectSound* ds, const Events&) {
    return Buffers{Tone(ds, 22050, 300), Tone(ds, 3000, 1200, 2)};
  };
  // Resampled on the way: the interpolation's state must come back with the voice.
  const auto resampled = [](IDirectSound* ds, const Events&) {
    return Buffers{Tone(ds, 9000, 700, 1, 32000), Tone(ds, 7000, 250, 2, 11025)};
  };
  return {
      {"a click in the queued silence", one(4410, 441), {{12, PlayOnce(0)}}, nullptr},
      {"a stop in the middle of a sound", one(11025, 441), {{3, PlayOnce(0)}, {40, StopIt(0)}},
       nullptr},
      {"a volume change", one(5000, 500),
       {{0, PlayLooping(0)}, {25, Volume(0, -1200)}, {26, Volume(0, -600)}, {70, Volume(0, 0)}},
       nullptr},
      {"a small looping buffer shorter than the queue", one(700, 630),
       {{5, PlayLooping(0)}, {90, StopIt(0)}}, nullptr},
      {"a new position", one(8000, 350), {{0, PlayLooping(0)}, {30, Position(0, 2000)}}, nullptr},
      {"a sound that ends inside the queue, restarted", one(3000, 800),
       {{2, PlayOnce(0)}, {45, PlayOnce(0)}}, nullptr},
      {"resampled voices, a volume change and a new position", resampled,
       {{0, PlayLooping(0)}, {7, PlayLooping(1)}, {33, Volume(0, -700)}, {51, Position(1, 1001 * 4)}},
       nullptr},
      {"two voices, one freed while it plays", two,
       {{0, PlayLooping(0)}, {10, PlayLooping(1)}, {50, Free(1)}, {60, StopIt(0)}}, nullptr},
      {"a burst of changes at one step", two,
       {{4, PlayLooping(0)}, {20, PlayOnce(1)}, {20, Volume(1, -300)}, {20, Volume(0, -900)},
        {21, StopIt(1)}, {21, PlayOnce(1)}},
       nullptr},
      StreamScenario(),
  };
}

void ExpectTheFixedPeriodRender(const Server& server) {
  SCOPED_TRACE(server.sink.name);
  for (const Scenario& s : Scenarios()) {
    SCOPED_TRACE(s.name);
    std::vector<Made> made;
    const RunResult queued = PlayThroughQueue(s, server, &made);
    const RunResult fixed = PlayFixedPeriod(s, made, queued.output.size());
    ASSERT_EQ(queued.output.size(), fixed.output.size());
    std::size_t firstDiff = queued.output.size();
    for (std::size_t i = 0; i < queued.output.size(); ++i) {
      if (queued.output[i] != fixed.output[i]) {
        firstDiff = i;
        break;
      }
    }
    EXPECT_EQ(firstDiff, queued.output.size()) << "first difference at frame " << firstDiff / kFrameBytes;
    // The same events in the same order; each heard within a quantum of where the fixed
    // period's render passed it (which is up to a quantum late itself). A Stop tells its
    // stop, and the positions before its point, at once: up to the lead and a quantum early.
    ASSERT_EQ(queued.signalled.size(), fixed.signalled.size());
    for (std::size_t i = 0; i < queued.signalled.size(); ++i) {
      EXPECT_EQ(queued.signalled[i].first, fixed.signalled[i].first) << "event " << i;
      const auto heard = static_cast<std::int64_t>(queued.signalled[i].second);
      const auto rendered = static_cast<std::int64_t>(fixed.signalled[i].second);
      const std::int64_t early =
          queued.byCall[i] ? static_cast<std::int64_t>(server.leadFrames) + 220 : 0;
      EXPECT_LE(rendered - heard, 220 + early) << "event " << i;
      EXPECT_LE(heard, rendered) << "event " << i;  // the timer wakes where it is passed
    }
    // Every call is heard within the server's lead after the frame heard when it was made (the
    // scenario's step lies on no quantum's edge), not a queue later: a burst's later calls
    // share the first one's point.
    for (const Made& m : made) EXPECT_LE(m.point, m.heard + server.leadFrames);
  }
}

// How late a change may be heard after the frame heard in the model when it was made: the
// plan's first margin (the loop's measured lag, 2 ms, only lowers it), a block more where a
// change goes after what the server has read, and a quantum more until the first look after
// the first answer (the estimate counts from the first write, whose leading silence is one).
using std::chrono::milliseconds;
using Plan = pulse::LongQueuePlan;
constexpr std::uint64_t FramesOf(std::chrono::microseconds d) {
  return static_cast<std::uint64_t>(d.count()) * 22050 / 1000000;
}
constexpr std::uint64_t kQuantum = 220;
constexpr std::uint64_t kTakesBackLead =
    FramesOf(Plan::kLeadPastHeard + 2 * Plan::kFirstWorstLag) + kQuantum;
constexpr std::uint64_t kPastReadLead = FramesOf(2 * Plan::kFirstWorstLag) + 2 * kQuantum;

const Server kPulseLike{
    {"PulseAudio-like: takes back, reads 200 ms ahead", true, milliseconds{200}, milliseconds{20}},
    milliseconds{0}, kTakesBackLead};
const Server kPipeWireLike{
    {"PipeWire-like: takes nothing back, reads blocks of 10 ms", false, milliseconds{10},
     milliseconds{10}},
    milliseconds{0}, kPastReadLead};
const Server kFarAhead{
    {"a sink that reads 250 ms ahead in blocks of 50 ms", true, milliseconds{250}, milliseconds{50}},
    milliseconds{0}, kTakesBackLead};
// A sink that another stream holds at a longer latency than the one that the output asks for.
const Server kPastTheRefillMark{
    {"a sink that reads 400 ms ahead in blocks of 50 ms", true, milliseconds{400}, milliseconds{50}},
    milliseconds{0}, kTakesBackLead};
// The scenario begins 100 ms before the sink does; until it does, a change goes the plan's
// waiting lead further.
const Server kLateBegin{
    {"a late begin: the sink begins 1.5 s after the uncork", true, milliseconds{200},
     milliseconds{20}, milliseconds{1500}},
    milliseconds{1400}, FramesOf(Plan::kWaitingLead) + kTakesBackLead};

TEST(QueueRenderTest, WhatTheServerPlayedIsTheFixedPeriodRender) {
  for (const Server& server : {kPulseLike, kPipeWireLike, kFarAhead}) {
    ExpectTheFixedPeriodRender(server);
  }
}

// While the sink has not begun the stream, what is heard stands at its start: a change made
// just before the begin lands the waiting lead after it, not a queue late; and from the begin on
// what is told as heard leaves out the leading silence.
TEST(QueueRenderTest, ALateBeginPlaysTheFixedPeriodRender) {
  ExpectTheFixedPeriodRender(kLateBegin);
}

// A sink that reads further ahead than the refill mark: the queue reaches further for it.
TEST(QueueRenderTest, ASinkThatReadsPastTheRefillMarkPlaysTheFixedPeriodRender) {
  ExpectTheFixedPeriodRender(kPastTheRefillMark);
}

// Where the server takes back nothing that it has read (a recorder has it, or the server never
// does), a change goes to its read index, or a block past the frame heard plus the margin once
// that frame is due: the server reads its next block then.
TEST(QueueRenderTest, AChangeGoesAfterWhatTheServerHasRead) {
  struct Case {
    const char* name;
    std::uint64_t heard, read;
    std::uint32_t block;
    std::uint64_t point;
  };
  const Case cases[] = {
      {"the server takes it back: the margin after the frame heard", 1000, 0, 0, 1000 + kMarginFrames},
      {"the read index beyond the margin", 1000, 1400, 440, 1400},
      {"the read index inside the margin: a block later", 1000, 1100, 440, 1000 + kMarginFrames + 440},
      {"the read index at the margin's end: its block is due", 1000, 1000 + kMarginFrames, 440,
       1000 + kMarginFrames + 440},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::shared_ptr<ManualDevice> device = ManualDevice::Install();
    const Events events;
    RefPtr<IDirectSound> ds;
    ASSERT_EQ(DirectSoundCreate(nullptr, ds.ReleaseAndGetAddressOf(), nullptr), DS_OK);
    Buffers buffers{Tone(ds.Get(), 4410, 441)};
    const std::shared_ptr<Mixer> mixer = device->CurrentMixer();
    mixer->UseQueue(true, kMarginFrames);
    std::vector<std::uint8_t> block(std::size_t{mixer->QueueQuantumFrames()} * kFrameBytes * kAheadQuanta);
    mixer->RenderAhead(block.data(), kAheadQuanta);
    mixer->PublishEstimate({.frame = c.heard, .readFloor = c.read, .readBlock = c.block});
    PlayOnce(0)(buffers);
    EXPECT_EQ(mixer->LastChangeFrame(), c.point);
    // What was rendered up to the point stays; the render goes on from it.
    EXPECT_EQ(mixer->RenderAhead(block.data(), 1), c.point);
    buffers.clear();
    ds.Reset();
    ManualDevice::Uninstall();
  }
}

// The queue turned on again is a new stream: the last one's estimate, running since long ago
// and after a read floor far ahead, must not put a change at the end of what is queued.
TEST(QueueRenderTest, ANewQueueForgetsTheLastEstimate) {
  const std::shared_ptr<ManualDevice> device = ManualDevice::Install();
  RefPtr<IDirectSound> ds;
  ASSERT_EQ(DirectSoundCreate(nullptr, ds.ReleaseAndGetAddressOf(), nullptr), DS_OK);
  Buffers buffers{Tone(ds.Get(), 4410, 441)};
  const std::shared_ptr<Mixer> mixer = device->CurrentMixer();
  mixer->UseQueue(true, kMarginFrames);
  mixer->PublishEstimate({.frame = 500,
                          .at = std::chrono::steady_clock::now() - std::chrono::seconds(10),
                          .readFloor = 9000,
                          .readBlock = 440});
  mixer->UseQueue(false, 0);
  mixer->UseQueue(true, kMarginFrames);
  std::vector<std::uint8_t> block(std::size_t{mixer->QueueQuantumFrames()} * kFrameBytes * kAheadQuanta);
  mixer->RenderAhead(block.data(), kAheadQuanta);
  PlayOnce(0)(buffers);
  EXPECT_EQ(mixer->LastChangeFrame(), kMarginFrames);
  buffers.clear();
  ds.Reset();
  ManualDevice::Uninstall();
}

// The trails cost the fixed-period render nothing: a voice carries one only while a queue is on,
// from the moment it is turned on or the voice registers, and a voice registered meanwhile
// plays through the queue like any other.
TEST(QueueRenderTest, AVoiceCarriesATrailOnlyWhileTheQueueIsOn) {
  const std::shared_ptr<ManualDevice> device = ManualDevice::Install();
  RefPtr<IDirectSound> ds;
  ASSERT_EQ(DirectSoundCreate(nullptr, ds.ReleaseAndGetAddressOf(), nullptr), DS_OK);
  const std::shared_ptr<Mixer> mixer = device->CurrentMixer();
  const PcmFormat format{22050, 2, 16};
  Voice before(BufferMemory::Allocate(4410 * kFrameBytes), format);
  mixer->Register(before);
  EXPECT_EQ(before.trail, nullptr);
  mixer->UseQueue(true, kMarginFrames);
  EXPECT_NE(before.trail, nullptr);
  Voice during(BufferMemory::Allocate(4410 * kFrameBytes), format);
  mixer->Register(during);
  EXPECT_NE(during.trail, nullptr);
  Buffers buffers{Tone(ds.Get(), 4410, 441)};
  std::vector<std::uint8_t> block(std::size_t{mixer->QueueQuantumFrames()} * kFrameBytes * kAheadQuanta);
  mixer->RenderAhead(block.data(), kAheadQuanta);
  PlayOnce(0)(buffers);
  EXPECT_EQ(mixer->RenderAhead(block.data(), kAheadQuanta), kMarginFrames);
  EXPECT_NE(std::count(block.begin(), block.end(), 0), static_cast<std::ptrdiff_t>(block.size()));
  mixer->UseQueue(false, 0);
  EXPECT_EQ(before.trail, nullptr);
  EXPECT_EQ(during.trail, nullptr);
  mixer->Unregister(during);
  mixer->Unregister(before);
  buffers.clear();
  ds.Reset();
  ManualDevice::Uninstall();
}

// A sound that ends exactly where a quantum ends: its stop is heard there all the same.
TEST(QueueRenderTest, ASoundEndingAtAQuantumsEdgeTellsItsStop) {
  const std::shared_ptr<ManualDevice> device = ManualDevice::Install();
  const Events events;
  RefPtr<IDirectSound> ds;
  ASSERT_EQ(DirectSoundCreate(nullptr, ds.ReleaseAndGetAddressOf(), nullptr), DS_OK);
  const std::shared_ptr<Mixer> mixer = device->CurrentMixer();
  const std::uint32_t quantum = mixer->QueueQuantumFrames();
  Buffers buffers{Tone(ds.Get(), static_cast<int>(4 * quantum), 441, 1, 22050,
                       DSBCAPS_CTRLPOSITIONNOTIFY)};
  Notify(buffers[0].Get(), {{DSBPN_OFFSETSTOP, events.at[0]}});
  mixer->UseQueue(true, kMarginFrames);
  std::vector<std::uint8_t> block(std::size_t{quantum} * kFrameBytes * kAheadQuanta);
  mixer->RenderAhead(block.data(), kAheadQuanta);
  // Played from the middle of a quantum: the quanta after it count from its point, and its
  // last frame is the last of one of them.
  mixer->PublishEstimate({.frame = 1000});
  PlayOnce(0)(buffers);
  const std::uint64_t point = mixer->LastChangeFrame();
  ASSERT_NE(point % quantum, 0u);
  mixer->RenderAhead(block.data(), kAheadQuanta);
  const std::uint64_t end = point + 4 * quantum;
  EXPECT_EQ(mixer->HeardUpTo(end - 1), end);  // the timer is set for the frame after its last
  EXPECT_TRUE(device->TakeSignalled().empty());
  mixer->HeardUpTo(end);
  const std::vector<HANDLE> signalled = device->TakeSignalled();
  ASSERT_EQ(signalled.size(), 1u);
  EXPECT_EQ(signalled[0], events.at[0]);
  buffers.clear();
  ds.Reset();
  ManualDevice::Uninstall();
}

}  // namespace
}  // namespace dsound::testing

}  // namespace soundparts

