// Real output through SDL: a short tone played end to end on SDL's silent `dummy` driver,
// which runs its audio thread in real time.
#include <gtest/gtest.h>

#include <csignal>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "soundparts/dsound/engine/mixer.h"
#include "soundparts/dsound/outputs/output_factory.h"
#include "soundparts/dsound/testing/manual_device.h"
#include "soundparts/dsound/testing/manual_fixture.h"

namespace soundparts {

namespace dsound::testing {
namespace {

TEST(SdlOutputTest, ToneOnTheDummyDriverPlaysToItsEnd) {
  ManualDevice::Uninstall();
  ASSERT_EQ(setenv("SDL_AUDIODRIVER", "dummy", 1), 0);
  RefPtr<IDirectSound> ds;
  ASSERT_EQ(DirectSoundCreate(nullptr, ds.ReleaseAndGetAddressOf(), nullptr), DS_OK);
  ASSERT_EQ(ds->SetCooperativeLevel(nullptr, DSSCL_PRIORITY), DS_OK);
  DSBUFFERDESC primaryDesc{DSBUFFERDESC_SIZE, DSBCAPS_PRIMARYBUFFER, 0, 0, nullptr};
  RefPtr<IDirectSoundBuffer> primary;
  ASSERT_EQ(ds->CreateSoundBuffer(&primaryDesc, primary.ReleaseAndGetAddressOf(), nullptr), DS_OK);
  const WAVEFORMATEX output = Pcm(22050, 2, 16);
  ASSERT_EQ(primary->SetFormat(&output), DS_OK);  // reopens the device
  primary.Reset();

  // 100 ms of 440 Hz, mono at 44100 Hz: converted and resampled on the way out.
  WAVEFORMATEX format = Pcm(44100, 1, 16);
  DSBUFFERDESC desc{DSBUFFERDESC_SIZE, DSBCAPS_CTRLPOSITIONNOTIFY | DSBCAPS_CTRLVOLUME, 8820, 0,
                    &format};
  RefPtr<IDirectSoundBuffer> tone;
  ASSERT_EQ(ds->CreateSoundBuffer(&desc, tone.ReleaseAndGetAddressOf(), nullptr), DS_OK);
  std::vector<std::int16_t> samples(4410);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 44100.0));
  }
  ManualFixture::Fill(tone.Get(), Bytes16(samples));

  const HANDLE middle = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  const HANDLE stop = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  const DSBPOSITIONNOTIFY entries[] = {{4410, middle}, {DSBPN_OFFSETSTOP, stop}};
  RefPtr<IDirectSoundNotify> notify;
  ASSERT_EQ(tone->QueryInterface(IID_IDirectSoundNotify, notify.ReleaseAndGetVoidAddress()), DS_OK);
  ASSERT_EQ(notify->SetNotificationPositions(2, entries), DS_OK);
  ASSERT_EQ(tone->Play(0, 0, 0), DS_OK);

  // The stop position of the end of the play; the long limit only keeps a fault from hanging.
  ASSERT_EQ(WaitForSingleObject(stop, 20000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(middle, 0), WAIT_OBJECT_0);
  DWORD status = 1;
  DWORD play = 1;
  ASSERT_EQ(tone->GetStatus(&status), DS_OK);
  ASSERT_EQ(tone->GetCurrentPosition(&play, nullptr), DS_OK);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(play, 0u);

  notify.Reset();
  tone.Reset();
  ds.Reset();
  CloseHandle(middle);
  CloseHandle(stop);
}

// The library leaves the program's signals alone: SDL would otherwise turn SIGINT and SIGTERM
// into a quit event that nobody reads, also when the environment asks SDL for its handlers.
TEST(SdlOutputTest, SignalDispositionsAreUnchangedBySdl) {
  ManualDevice::Uninstall();
  ASSERT_EQ(setenv("SDL_AUDIODRIVER", "dummy", 1), 0);
  ASSERT_EQ(setenv("SDL_NO_SIGNAL_HANDLERS", "0", 1), 0);
  const auto disposition = [](int signal) {
    struct sigaction now {};
    EXPECT_EQ(sigaction(signal, nullptr, &now), 0);
    return reinterpret_cast<void*>(now.sa_handler);
  };
  const auto onTerm = +[](int) {};
  struct sigaction own {};
  own.sa_handler = onTerm;
  ASSERT_EQ(sigaction(SIGTERM, &own, nullptr), 0);
  void* const intBefore = disposition(SIGINT);

  RefPtr<IDirectSound> ds;
  ASSERT_EQ(DirectSoundCreate(nullptr, ds.ReleaseAndGetAddressOf(), nullptr), DS_OK);
  EXPECT_EQ(disposition(SIGINT), intBefore);
  EXPECT_EQ(disposition(SIGTERM), reinterpret_cast<void*>(onTerm));
  ds.Reset();
  unsetenv("SDL_NO_SIGNAL_HANDLERS");
  unsetenv("SDL_AUDIODRIVER");
}

TEST(SdlOutputTest, OnlyTheDiskDriverStaysOpenWhileIdle) {
  // The disk driver starts its file anew at each open: closing it while idle would lose what
  // it had recorded.
  const std::string file = (std::filesystem::temp_directory_path() /
                           ("sdl_output_test." + std::to_string(getpid()) + ".raw"))
                              .string();
  ASSERT_EQ(setenv("SDL_DISKAUDIOFILE", file.c_str(), 1), 0);
  ASSERT_EQ(setenv("SDL_DISKAUDIODELAY", "1", 1), 0);
  struct Case {
    const char* driver;
    bool closesWhenIdle;
  };
  for (const Case c : {Case{"disk", false}, Case{"dummy", true}}) {
    ASSERT_EQ(setenv("SDL_AUDIODRIVER", c.driver, 1), 0);
    std::unique_ptr<OutputDevice> output = MakeSdlOutput();
    OutputDevice& device = *output;
    const auto mixer = std::make_shared<Mixer>(std::move(output));
    ASSERT_EQ(mixer->Open(), DS_OK) << c.driver;
    EXPECT_EQ(device.ClosesWhenIdle(), c.closesWhenIdle) << c.driver;
    mixer->Shutdown();
  }
  unsetenv("SDL_DISKAUDIOFILE");
  unsetenv("SDL_DISKAUDIODELAY");
  std::filesystem::remove(file);
}

TEST(SdlOutputTest, NoUsableDriverGivesNoDriverAndNull) {
  ManualDevice::Uninstall();
  ASSERT_EQ(setenv("SDL_AUDIODRIVER", "no-such-driver", 1), 0);
  IDirectSound* ds = reinterpret_cast<IDirectSound*>(&ds);
  EXPECT_EQ(DirectSoundCreate(nullptr, &ds, nullptr), DSERR_NODRIVER);
  EXPECT_EQ(ds, nullptr);
  unsetenv("SDL_AUDIODRIVER");
}

}  // namespace
}  // namespace dsound::testing

}  // namespace soundparts
