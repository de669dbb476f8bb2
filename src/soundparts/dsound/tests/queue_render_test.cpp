// The long queue rewritten on change, against the model of the server's queue: the mixer
// renders 300 ms ahead, the server reads at its own pace, and every change rewrites the queue
// from its point. What the server played must equal, byte for byte, what the fixed-period
// render gives for the same calls made when that render has reached the same points.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "soundparts/dsound/mixer.h"
#include "soundparts/dsound/testing/manual_device.h"
#include "soundparts/dsound/testing/manual_fixture.h"
#include "soundparts/dsound/testing/server_queue.h"

namespace soundparts {

namespace dsound::testing {
namespace {

constexpr std::uint32_t kFrameBytes = 4;      // the output: 22050 Hz, 16 bits, stereo
constexpr std::uint32_t kAheadQuanta = 30;     // 300 ms queued
constexpr std::uint32_t kMarginFrames = 220;   // 10 ms after the frame heard
constexpr std::uint32_t kReadFrames = 97;      // the server's step, on no quantum's edge
constexpr int kSteps = 160;                    // 0.7 s

using Buffers = std::vector<RefPtr<IDirectSoundBuffer>>;
// A call on the scenario's buffers; it may release one of them.
using Call = std::function<void(Buffers&)>;

struct Scenario {
  std::string name;
  std::function<Buffers(IDirectSound*)> make;
  std::multimap<int, Call> calls;  // by the server's step at which they are made
};

RefPtr<IDirectSoundBuffer> Tone(IDirectSound* ds, int frames, double hz, WORD channels = 1,
                                DWORD rate = 22050) {
  WAVEFORMATEX format = Pcm(rate, channels, 16);
  DSBUFFERDESC desc{DSBUFFERDESC_SIZE, DSBCAPS_CTRLVOLUME,
                    static_cast<DWORD>(frames * 2 * channels), 0, &format};
  RefPtr<IDirectSoundBuffer> tone;
  EXPECT_EQ(ds->CreateSoundBuffer(&desc, tone.ReleaseAndGetAddressOf(), nullptr), DS_OK);
  std::vector<std::int16_t> samples(static_cast<std::size_t>(frames) * channels);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(9000 * std::sin(2 * M_PI * hz * (i / channels) / rate));
  }
  ManualFixture::Fill(tone.Get(), Bytes16(samples));
  return tone;
}

// The queue's run: returns what the server played, and the output frame at which each call
// took effect (in the calls' order).
std::vector<std::uint8_t> PlayThroughQueue(const Scenario& s, std::vector<std::uint64_t>* points) {
  const std::shared_ptr<ManualDevice> device = ManualDevice::Install();
  RefPtr<IDirectSound> ds;
  EXPECT_EQ(DirectSoundCreate(nullptr, ds.ReleaseAndGetAddressOf(), nullptr), DS_OK);
  Buffers buffers = s.make(ds.Get());
  const std::shared_ptr<Mixer> mixer = device->CurrentMixer();
  mixer->UseQueue(true, kMarginFrames);
  const std::uint32_t quantum = mixer->QueueQuantumFrames();
  std::vector<std::uint8_t> block(std::size_t{quantum} * kFrameBytes);
  ServerQueue server;
  std::uint64_t next = 0;  // the end of what was rendered, in frames
  for (int step = 0; step < kSteps; ++step) {
    const auto [from, to] = s.calls.equal_range(step);
    for (auto it = from; it != to; ++it) {
      it->second(buffers);
      points->push_back(mixer->LastChangeFrame());
      next = std::min(next, mixer->LastChangeFrame());
    }
    const std::uint64_t heard = server.ReadIndex() / kFrameBytes;
    while (next < heard + std::uint64_t{kAheadQuanta} * quantum) {
      const std::uint64_t at = mixer->RenderAhead(block.data(), 1);
      EXPECT_EQ(at, next);
      server.Write(block.data(), block.size(), ServerQueue::Seek::kAbsolute, at * kFrameBytes);
      next = at + quantum;
    }
    server.Read(kReadFrames * kFrameBytes);
    mixer->SetHeardFrame(server.ReadIndex() / kFrameBytes);
  }
  EXPECT_EQ(server.Underruns(), 0);
  EXPECT_EQ(server.StaleBytesPlayed(), 0u);
  buffers.clear();
  ds.Reset();
  ManualDevice::Uninstall();
  return server.Played();
}

// The fixed-period run: the same calls, each once the render has reached its point.
std::vector<std::uint8_t> PlayFixedPeriod(const Scenario& s, const std::vector<std::uint64_t>& points,
                                          std::size_t bytes) {
  const std::shared_ptr<ManualDevice> device = ManualDevice::Install();
  RefPtr<IDirectSound> ds;
  EXPECT_EQ(DirectSoundCreate(nullptr, ds.ReleaseAndGetAddressOf(), nullptr), DS_OK);
  Buffers buffers = s.make(ds.Get());
  std::vector<std::uint8_t> out;
  std::size_t i = 0;
  for (const auto& [step, call] : s.calls) {
    const std::uint64_t point = points[i++];
    if (point * kFrameBytes > out.size()) {
      const std::vector<std::uint8_t> more =
          device->Render(static_cast<std::uint32_t>(point - out.size() / kFrameBytes));
      out.insert(out.end(), more.begin(), more.end());
    }
    call(buffers);
  }
  const std::vector<std::uint8_t> rest =
      device->Render(static_cast<std::uint32_t>((bytes - out.size()) / kFrameBytes));
  out.insert(out.end(), rest.begin(), rest.end());
  buffers.clear();
  ds.Reset();
  ManualDevice::Uninstall();
  return out;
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

TEST(QueueRenderTest, WhatTheServerPlayedIsTheFixedPeriodRender) {
  const auto one = [](int frames, double hz) {
    return [=](IDirectSound* ds) { return Buffers{Tone(ds, frames, hz)}; };
  };
  const auto two = [](IDirectSound* ds) {
    return Buffers{Tone(ds, 22050, 300), Tone(ds, 3000, 1200, 2)};
  };
  // Resampled on the way: the interpolation's state must come back with the voice.
  const auto resampled = [](IDirectSound* ds) {
    return Buffers{Tone(ds, 9000, 700, 1, 32000), Tone(ds, 7000, 250, 2, 11025)};
  };
  const Scenario scenarios[] = {
      {"resampled voices, a volume change and a new position", resampled,
       {{0, PlayLooping(0)}, {7, PlayLooping(1)}, {33, Volume(0, -700)}, {51, Position(1, 1001 * 4)}}},
      {"a click in the queued silence", one(4410, 441), {{12, PlayOnce(0)}}},
      {"a stop in the middle of a sound", one(11025, 441), {{3, PlayOnce(0)}, {40, StopIt(0)}}},
      {"a volume change", one(5000, 500),
       {{0, PlayLooping(0)}, {25, Volume(0, -1200)}, {26, Volume(0, -600)}, {70, Volume(0, 0)}}},
      {"a small looping buffer shorter than the queue", one(700, 630),
       {{5, PlayLooping(0)}, {90, StopIt(0)}}},
      {"a new position", one(8000, 350), {{0, PlayLooping(0)}, {30, Position(0, 2000)}}},
      {"a sound that ends inside the queue, restarted", one(3000, 800),
       {{2, PlayOnce(0)}, {45, PlayOnce(0)}}},
      {"two voices, one freed while it plays", two,
       {{0, PlayLooping(0)}, {10, PlayLooping(1)}, {50, Free(1)}, {60, StopIt(0)}}},
      {"a burst of changes at one step", two,
       {{4, PlayLooping(0)}, {20, PlayOnce(1)}, {20, Volume(1, -300)}, {20, Volume(0, -900)},
        {21, StopIt(1)}, {21, PlayOnce(1)}}},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    std::vector<std::uint64_t> points;
    const std::vector<std::uint8_t> played = PlayThroughQueue(s, &points);
    ASSERT_EQ(points.size(), s.calls.size());
    const std::vector<std::uint8_t> reference = PlayFixedPeriod(s, points, played.size());
    ASSERT_EQ(played.size(), reference.size());
    std::size_t firstDiff = played.size();
    for (std::size_t i = 0; i < played.size(); ++i) {
      if (played[i] != reference[i]) {
        firstDiff = i;
        break;
      }
    }
    EXPECT_EQ(firstDiff, played.size()) << "first difference at frame " << firstDiff / kFrameBytes;
    // Every call was heard a margin after the frame heard when it was made, not a queue later.
    const std::uint64_t heardLimit = std::uint64_t{kReadFrames} + kMarginFrames + 220;
    std::size_t i = 0;
    for (const auto& [step, call] : s.calls) {
      EXPECT_LE(points[i], std::uint64_t(step) * kReadFrames + heardLimit) << "call " << i;
      ++i;
    }
  }
}

}  // namespace
}  // namespace dsound::testing

}  // namespace soundparts
