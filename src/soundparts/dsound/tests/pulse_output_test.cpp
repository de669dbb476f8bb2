// The native output on libpulse, end to end against a private PulseAudio server with a null
// sink whose monitor the test records; and the choice between the real outputs.
#include <gtest/gtest.h>
#include <pulse/simple.h>

#include <csignal>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "soundparts/dsound/testing/manual_device.h"
#include "soundparts/dsound/testing/manual_fixture.h"
#include "soundparts/dsound/testing/pulse_server.h"

// The sound server's client library is not built with ThreadSanitizer and keeps its threads
// in step with atomics of its own; its calls into the C library (copies, allocations, socket
// reads) are not judged, while its mutexes still order our code.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
#endif

namespace soundparts {

namespace dsound::testing {
namespace {

// The output choice is the process's environment; each test sets what it needs.
class PulseOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ManualDevice::Uninstall();
    unsetenv("SDL_AUDIODRIVER");
    ASSERT_EQ(setenv("SOUNDPARTS_OUTPUT", "pulse", 1), 0);
  }
  void TearDown() override { unsetenv("SOUNDPARTS_OUTPUT"); }

  static RefPtr<IDirectSoundBuffer> Tone(IDirectSound* ds, DWORD flags, int frames) {
    WAVEFORMATEX format = Pcm(22050, 1, 16);
    DSBUFFERDESC desc{DSBUFFERDESC_SIZE, flags, static_cast<DWORD>(frames * 2), 0, &format};
    RefPtr<IDirectSoundBuffer> tone;
    EXPECT_EQ(ds->CreateSoundBuffer(&desc, tone.ReleaseAndGetAddressOf(), nullptr), DS_OK);
    std::vector<std::int16_t> samples(static_cast<std::size_t>(frames));
    for (std::size_t i = 0; i < samples.size(); ++i) {
      samples[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 441 * i / 22050.0));
    }
    ManualFixture::Fill(tone.Get(), Bytes16(samples));
    return tone;
  }

  static void Notify(IDirectSoundBuffer* buffer, const std::vector<DSBPOSITIONNOTIFY>& entries) {
    RefPtr<IDirectSoundNotify> notify;
    ASSERT_EQ(buffer->QueryInterface(IID_IDirectSoundNotify, notify.ReleaseAndGetVoidAddress()),
              DS_OK);
    ASSERT_EQ(notify->SetNotificationPositions(static_cast<DWORD>(entries.size()), entries.data()),
              DS_OK);
  }
};

// Records the null sink's monitor in the demo's format from the moment it is made.
class MonitorRecorder {
 public:
  MonitorRecorder() {
    const pa_sample_spec sampleSpec{PA_SAMPLE_S16LE, 22050, 2};
    const std::string source = std::string(PulseServer::kSink) + ".monitor";
    // A short latency, as a person's meter or recorder asks for: the sink then renders only
    // a little ahead of what is heard.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = pa_usec_to_bytes(5000, &sampleSpec);
    int error = 0;
    simple_ = pa_simple_new(nullptr, "test recorder", PA_STREAM_RECORD, source.c_str(), "monitor",
                            &sampleSpec, nullptr, &attr, &error);
  }
  ~MonitorRecorder() {
    if (simple_ != nullptr) pa_simple_free(simple_);
  }
  bool Ok() const { return simple_ != nullptr; }
  // Blocks until `frames` more frames have been recorded; their loudest sample.
  int Peak(std::size_t frames) {
    std::vector<std::int16_t> samples(frames * 2);
    int error = 0;
    if (pa_simple_read(simple_, samples.data(), samples.size() * 2, &error) < 0) return -1;
    int peak = 0;
    for (std::int16_t s : samples) peak = std::max(peak, std::abs(int{s}));
    return peak;
  }

 private:
  pa_simple* simple_ = nullptr;
};

TEST_F(PulseOutputTest, ToneReachesTheServerWithItsNotifications) {
  PulseServer server;
  if (!server.Running()) GTEST_SKIP() << "no pulseaudio program to start a private server";
  MonitorRecorder recorder;
  ASSERT_TRUE(recorder.Ok());
  RefPtr<IDirectSound> ds;
  ASSERT_EQ(DirectSoundCreate(nullptr, ds.ReleaseAndGetAddressOf(), nullptr), DS_OK);
  RefPtr<IDirectSoundBuffer> tone = Tone(ds.Get(), DSBCAPS_CTRLPOSITIONNOTIFY, 4410);
  const HANDLE middle = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  const HANDLE stop = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  Notify(tone.Get(), {{4410, middle}, {DSBPN_OFFSETSTOP, stop}});
  EXPECT_LT(recorder.Peak(2205), 100);  // nothing before the play
  ASSERT_EQ(tone->Play(0, 0, 0), DS_OK);

  // The long limit only keeps a fault from hanging.
  ASSERT_EQ(WaitForSingleObject(stop, 20000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(middle, 0), WAIT_OBJECT_0);
  EXPECT_EQ(ManualFixture::Status(tone.Get()), 0u);
  EXPECT_EQ(ManualFixture::PlayCursor(tone.Get()), 0u);
  // The tone is heard at the sink: within 5 s of recording after the play (the monitor's
  // recorder may lag by its own latency).
  int peak = 0;
  for (int i = 0; i < 50 && peak < 7000; ++i) peak = std::max(peak, recorder.Peak(2205));
  EXPECT_GE(peak, 7000);

  tone.Reset();
  ds.Reset();
  CloseHandle(middle);
  CloseHandle(stop);
}

// libpulse's threads leave the program's signals alone.
TEST_F(PulseOutputTest, SignalDispositionsAreUnchanged) {
  PulseServer server;
  if (!server.Running()) GTEST_SKIP() << "no pulseaudio program to start a private server";
  const auto dispositions = [] {
    std::vector<void*> all;
    for (int s = 1; s < NSIG; ++s) {
      struct sigaction now {};
      all.push_back(sigaction(s, nullptr, &now) == 0 ? reinterpret_cast<void*>(now.sa_handler)
                                                     : nullptr);
    }
    return all;
  };
  const std::vector<void*> before = dispositions();
  RefPtr<IDirectSound> ds;
  ASSERT_EQ(DirectSoundCreate(nullptr, ds.ReleaseAndGetAddressOf(), nullptr), DS_OK);
  RefPtr<IDirectSoundBuffer> tone = Tone(ds.Get(), 0, 2205);
  ASSERT_EQ(tone->Play(0, 0, 0), DS_OK);
  EXPECT_EQ(dispositions(), before);
  tone.Reset();
  ds.Reset();
  EXPECT_EQ(dispositions(), before);
}

// The server that goes away takes the output with it: the playing buffer stops with its stop
// event and is lost, and Restore fails while no server answers.
TEST_F(PulseOutputTest, ServerGoneLosesTheBuffers) {
  PulseServer server;
  if (!server.Running()) GTEST_SKIP() << "no pulseaudio program to start a private server";
  RefPtr<IDirectSound> ds;
  ASSERT_EQ(DirectSoundCreate(nullptr, ds.ReleaseAndGetAddressOf(), nullptr), DS_OK);
  RefPtr<IDirectSoundBuffer> loop = Tone(ds.Get(), DSBCAPS_CTRLPOSITIONNOTIFY, 2205);
  const HANDLE stop = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  Notify(loop.Get(), {{DSBPN_OFFSETSTOP, stop}});
  ASSERT_EQ(loop->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
  server.Kill();
  ASSERT_EQ(WaitForSingleObject(stop, 20000), WAIT_OBJECT_0);
  EXPECT_EQ(ManualFixture::Status(loop.Get()), DWORD{DSBSTATUS_BUFFERLOST});
  EXPECT_EQ(loop->Play(0, 0, 0), DSERR_BUFFERLOST);
  EXPECT_TRUE(FAILED(loop->Restore()));
  loop.Reset();
  ds.Reset();
  CloseHandle(stop);
}

TEST_F(PulseOutputTest, NoServerGivesNoDriverAndNull) {
  PulseServer server;
  server.Kill();  // its socket is gone: nothing answers there
  IDirectSound* ds = reinterpret_cast<IDirectSound*>(&ds);
  EXPECT_EQ(DirectSoundCreate(nullptr, &ds, nullptr), DSERR_NODRIVER);
  EXPECT_EQ(ds, nullptr);
}

// SOUNDPARTS_OUTPUT forces either output, above SDL's own variable; a value that names none
// opens nothing.
TEST_F(PulseOutputTest, TheVariableChoosesTheOutput) {
  PulseServer server;
  server.Kill();
  struct Case {
    const char* output;
    const char* sdlDriver;
    HRESULT expected;
  };
  const Case cases[] = {
      {"sdl", "dummy", DS_OK},            // SDL2 although PulseAudio is asked of nobody
      {"pulse", "dummy", DSERR_NODRIVER},  // forced: no server, and no fallback to SDL
      {"", "dummy", DS_OK},                // empty, SDL's driver named: SDL2
      {"alsa", "dummy", DSERR_NODRIVER},   // no such output
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("SOUNDPARTS_OUTPUT=") + c.output);
    ASSERT_EQ(setenv("SOUNDPARTS_OUTPUT", c.output, 1), 0);
    ASSERT_EQ(setenv("SDL_AUDIODRIVER", c.sdlDriver, 1), 0);
    RefPtr<IDirectSound> ds;
    EXPECT_EQ(DirectSoundCreate(nullptr, ds.ReleaseAndGetAddressOf(), nullptr), c.expected);
    EXPECT_EQ(ds == nullptr, FAILED(c.expected));
  }
  unsetenv("SDL_AUDIODRIVER");
}

// Whether a thread of this process has the native output's name.
bool NativeOutputThreadRuns() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "SoundOutput") return true;
  }
  return false;
}

// Neither output asked for: the native one where a server answers, unless SDL was told which
// driver to use.
TEST_F(PulseOutputTest, UnchosenOutputIsNativeWhereAServerAnswers) {
  PulseServer server;
  if (!server.Running()) GTEST_SKIP() << "no pulseaudio program to start a private server";
  struct Case {
    const char* sdlDriver;  // null: unset
    bool native;
  };
  for (const Case c : {Case{nullptr, true}, Case{"", true}, Case{"dummy", false}}) {
    SCOPED_TRACE(std::string("SDL_AUDIODRIVER=") + (c.sdlDriver ? c.sdlDriver : "(unset)"));
    unsetenv("SOUNDPARTS_OUTPUT");
    if (c.sdlDriver != nullptr) {
      ASSERT_EQ(setenv("SDL_AUDIODRIVER", c.sdlDriver, 1), 0);
    }
    RefPtr<IDirectSound> ds;
    ASSERT_EQ(DirectSoundCreate(nullptr, ds.ReleaseAndGetAddressOf(), nullptr), DS_OK);
    EXPECT_EQ(NativeOutputThreadRuns(), c.native);
    ds.Reset();
    EXPECT_FALSE(NativeOutputThreadRuns());
    unsetenv("SDL_AUDIODRIVER");
  }
}

}  // namespace
}  // namespace dsound::testing

}  // namespace soundparts
