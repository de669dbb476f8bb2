// Writes into a buffer's memory while the output keeps a long queue, against the model of the
// server's queue: a write that no quantum still replaceable has read costs no rewrite, one that
// such a quantum read is rendered again; either way what the server played equals the
// fixed-period render with the write made where a change would apply.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "soundparts/dsound/engine/mixer.h"
#include "soundparts/dsound/testing/manual_device.h"
#include "soundparts/dsound/testing/manual_fixture.h"
#include "soundparts/dsound/testing/server_queue.h"

namespace soundparts {

namespace dsound::testing {
namespace {

constexpr std::uint32_t kFrameBytes = 4;     // the output: 22050 Hz, 16 bits, stereo
constexpr std::uint32_t kQuantum = 220;      // the queue's quantum at that rate
constexpr std::uint32_t kAheadQuanta = 30;   // 300 ms queued
constexpr std::uint32_t kMarginFrames = 220;
constexpr std::uint32_t kReadFrames = 97;    // the server's step, on no quantum's edge
constexpr int kSteps = 300;                  // 1.3 s: the buffers' second pass is heard
constexpr DWORD kHalf = 8820 * 4;            // 400 ms of the stream buffer (stereo)

using Buffers = std::vector<RefPtr<IDirectSoundBuffer>>;
using Call = std::function<void(IDirectSound*, Buffers&)>;

class Changes final : public Mixer::ChangeListener {
 public:
  void Changed() noexcept override { ++count; }
  int count = 0;
};

// A buffer of `frames` frames, stereo unless said, holding a tone.
RefPtr<IDirectSoundBuffer> Tone(IDirectSound* ds, DWORD frames, double hz, DWORD rate = 22050,
                                WORD channels = 2) {
  WAVEFORMATEX format = Pcm(rate, channels, 16);
  DSBUFFERDESC desc{DSBUFFERDESC_SIZE, DSBCAPS_CTRLVOLUME, frames * 2 * channels, 0, &format};
  RefPtr<IDirectSoundBuffer> tone;
  EXPECT_EQ(ds->CreateSoundBuffer(&desc, tone.ReleaseAndGetAddressOf(), nullptr), DS_OK);
  std::vector<std::int16_t> samples(std::size_t{frames} * channels);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(9000 * std::sin(2 * M_PI * hz * (i / channels) / rate));
  }
  ManualFixture::Fill(tone.Get(), Bytes16(samples));
  return tone;
}

// New sound over `bytes` bytes from `offset` (wrapping to the start), through Lock and Unlock.
Call Write(int b, DWORD offset, DWORD bytes) {
  return [=](IDirectSound*, Buffers& x) {
    std::vector<std::int16_t> samples(bytes / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      samples[i] = static_cast<std::int16_t>(((i * 7919 + offset) % 20011) - 10005);
    }
    ManualFixture::Fill(x[b].Get(), Bytes16(samples), offset);
  };
}
Call PlayLooping(int b) {
  return [b](IDirectSound*, Buffers& x) { EXPECT_EQ(x[b]->Play(0, 0, DSBPLAY_LOOPING), DS_OK); };
}
// Appends a duplicate of buffer `b`, sharing its memory.
Call Duplicate(int b) {
  return [b](IDirectSound* ds, Buffers& x) {
    RefPtr<IDirectSoundBuffer> copy;
    EXPECT_EQ(ds->DuplicateSoundBuffer(x[b].Get(), copy.ReleaseAndGetAddressOf()), DS_OK);
    x.push_back(copy);
  };
}

struct Case {
  std::string name;
  std::function<Buffers(IDirectSound*)> make;
  std::multimap<int, Call> calls;  // by the server's step at which they are made
  int rewrites;                    // the writes' rewrites of the queue
};

// A call made in the queue's run, with the output frame from which a change made then applies.
struct Made {
  std::uint64_t point;
  Call call;
};

struct QueueRun {
  std::vector<std::uint8_t> output;
  std::vector<Made> made;
  int rewrites = 0;  // by the writes
};

QueueRun PlayThroughQueue(const Case& c) {
  const std::shared_ptr<ManualDevice> device = ManualDevice::Install();
  RefPtr<IDirectSound> ds;
  EXPECT_EQ(DirectSoundCreate(nullptr, ds.ReleaseAndGetAddressOf(), nullptr), DS_OK);
  Buffers buffers = c.make(ds.Get());
  const std::shared_ptr<Mixer> mixer = device->CurrentMixer();
  mixer->UseQueue(true, kMarginFrames);
  Changes changes;
  mixer->SetChangeListener(&changes);
  std::vector<std::uint8_t> block(std::size_t{kQuantum} * kFrameBytes);
  ServerQueue server;
  QueueRun run;
  std::uint64_t next = 0;  // the end of what was rendered, in frames
  for (int step = 0; step < kSteps; ++step) {
    const std::uint64_t heard = server.ReadIndex() / kFrameBytes;
    mixer->HeardUpTo(heard);
    mixer->PublishEstimate({.frame = heard});
    const auto [from, to] = c.calls.equal_range(step);
    for (auto it = from; it != to; ++it) {
      const int before = changes.count;
      it->second(ds.Get(), buffers);
      // A write that rewrites nothing is heard as if made where a change made now would
      // apply: a margin after the frame heard.
      std::uint64_t point = heard + kMarginFrames;
      // (Every Write's function object is of one type.)
      const bool write = it->second.target_type() == Write(0, 0, 0).target_type();
      if (changes.count != before) {
        if (write) {
          EXPECT_EQ(mixer->LastChangeFrame(), point) << "step " << step;
          ++run.rewrites;
        }
        point = mixer->LastChangeFrame();
        next = std::min(next, point);
      }
      run.made.push_back({point, it->second});
    }
    while (next < heard + std::uint64_t{kAheadQuanta} * kQuantum) {
      const std::uint64_t at = mixer->RenderAhead(block.data(), 1);
      EXPECT_EQ(at, next) << "step " << step;
      server.Write(block.data(), block.size(), ServerQueue::Seek::kAbsolute, at * kFrameBytes);
      next = at + kQuantum;
    }
    server.Read(std::size_t{kReadFrames} * kFrameBytes);
  }
  EXPECT_EQ(server.Underruns(), 0);
  EXPECT_EQ(server.StaleBytesPlayed(), 0u);
  mixer->SetChangeListener(nullptr);
  buffers.clear();
  ds.Reset();
  ManualDevice::Uninstall();
  run.output = server.Played();
  return run;
}

// The same calls, each made once the fixed-period render has reached its point.
std::vector<std::uint8_t> PlayFixedPeriod(const Case& c, const std::vector<Made>& made,
                                          std::size_t bytes) {
  const std::shared_ptr<ManualDevice> device = ManualDevice::Install();
  RefPtr<IDirectSound> ds;
  EXPECT_EQ(DirectSoundCreate(nullptr, ds.ReleaseAndGetAddressOf(), nullptr), DS_OK);
  Buffers buffers = c.make(ds.Get());
  std::vector<std::uint8_t> output;
  const auto renderTo = [&](std::uint64_t frame) {
    while (output.size() / kFrameBytes < frame) {
      const auto frames = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(kQuantum, frame - output.size() / kFrameBytes));
      const std::vector<std::uint8_t> more = device->Render(frames);
      output.insert(output.end(), more.begin(), more.end());
    }
  };
  for (const Made& m : made) {
    renderTo(m.point);
    m.call(ds.Get(), buffers);
  }
  renderTo(bytes / kFrameBytes);
  buffers.clear();
  ds.Reset();
  ManualDevice::Uninstall();
  return output;
}

TEST(QueueWritesTest, OnlyWritesThatTheQueueReadAndCanStillReplaceRewriteIt) {
  // A stream of two 400 ms halves, played from step 0 on: its voice frame f is heard at
  // output frame f. At step 95 (frame 9215 heard) it has just entered its second half; a
  // change would apply at 9435, and the queue reads its frames from there (and the few before
  // it that an interpolation keeps) to 15840. At step 20 they are frames 2160 to 8580.
  const auto stream = [](IDirectSound* ds) { return Buffers{Tone(ds, 2 * kHalf / 4, 300)}; };
  // The same at 16 kHz: at step 126 it has just entered its second half, and the queue reads
  // its frames from about 9028 to 13728.
  const auto slow = [](IDirectSound* ds) { return Buffers{Tone(ds, 2 * kHalf / 4, 300, 16000)}; };
  const auto small = [](IDirectSound* ds) { return Buffers{Tone(ds, 700, 630)}; };
  const auto two = [](IDirectSound* ds) {
    return Buffers{Tone(ds, 2 * kHalf / 4, 300), Tone(ds, 4000, 500)};
  };
  const Case cases[] = {
      {"the half just played refilled", stream, {{0, PlayLooping(0)}, {95, Write(0, 0, kHalf)}}, 0},
      {"bytes inside the queue", stream,
       {{0, PlayLooping(0)}, {95, Write(0, 12000 * 4, 1000 * 4)}}, 1},
      {"bytes just ahead of the frame heard, which no rewrite reaches", stream,
       {{0, PlayLooping(0)}, {95, Write(0, 9000 * 4, 240 * 4)}}, 0},
      {"bytes before a change's point in the quantum that holds it", stream,
       {{0, PlayLooping(0)}, {95, Write(0, 9240 * 4, 190 * 4)}}, 0},
      {"a partial frame just before a change's point", stream,
       {{0, PlayLooping(0)}, {95, Write(0, 9433 * 4 + 2, 2)}}, 1},
      {"a wrapped write whose second part is inside the queue", stream,
       {{0, PlayLooping(0)}, {20, Write(0, 2 * kHalf - 400 * 4, 3000 * 4)}}, 1},
      {"a wrapped write around the queue", stream,
       {{0, PlayLooping(0)}, {20, Write(0, 2 * kHalf - 400 * 4, 700 * 4)}}, 0},
      {"a resampled stream's half refilled", slow,
       {{0, PlayLooping(0)}, {126, Write(0, 0, kHalf)}}, 0},
      {"a resampled stream's bytes inside the queue", slow,
       {{0, PlayLooping(0)}, {126, Write(0, 11000 * 4, 100 * 4)}}, 1},
      {"a looping buffer shorter than the queue", small,
       {{0, PlayLooping(0)}, {40, Write(0, 600 * 4, 40)}}, 1},
      {"a buffer that does not play", two,
       {{0, PlayLooping(0)}, {30, Write(1, 0, 4000 * 4)}, {31, PlayLooping(1)}}, 0},
      {"a duplicate plays the memory written", two,
       {{0, Duplicate(1)}, {1, PlayLooping(2)}, {30, Write(1, 1000 * 4, 4 * 4)}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QueueRun queued = PlayThroughQueue(c);
    EXPECT_EQ(queued.rewrites, c.rewrites);
    const std::vector<std::uint8_t> fixed = PlayFixedPeriod(c, queued.made, queued.output.size());
    ASSERT_EQ(queued.output.size(), fixed.size());
    std::size_t firstDiff = fixed.size();
    for (std::size_t i = 0; i < fixed.size(); ++i) {
      if (queued.output[i] != fixed[i]) {
        firstDiff = i;
        break;
      }
    }
    EXPECT_EQ(firstDiff, fixed.size()) << "first difference at frame " << firstDiff / kFrameBytes;
  }
}

}  // namespace
}  // namespace dsound::testing

}  // namespace soundparts
