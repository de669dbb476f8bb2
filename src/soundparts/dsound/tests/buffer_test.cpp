// Creating buffers, Lock, loss and Restore, and the lifetimes of the objects.
#include <gtest/gtest.h>

#include <vector>

#include "soundparts/dsound/testing/manual_fixture.h"

namespace soundparts {

namespace dsound::testing {
namespace {

using BufferTest = ManualFixture;

// Runs each description through creation and compares the result code and, on success, the size
// that GetCaps reports.
TEST_F(BufferTest, CreateChecksDescriptionAndFormat) {
  struct Case {
    const char* name;
    DWORD size;
    DWORD bytes;
    WAVEFORMATEX format;
    HRESULT expected;
    // The size after rounding down to whole frames; unused for the cases that fail.
    DWORD trueBytes;
  };
  // A 16-bit stereo frame takes 4 bytes, so an alignment of 2 contradicts the other fields.
  WAVEFORMATEX badAlign = Pcm(22050, 2, 16);
  badAlign.nBlockAlign = 2;
  // The true average is 22050 * 4 = 88200 bytes per second.
  WAVEFORMATEX badAverage = Pcm(22050, 2, 16);
  badAverage.nAvgBytesPerSec = 22050;
  WAVEFORMATEX notPcm = Pcm(22050, 2, 16);
  notPcm.wFormatTag = 3;
  // The limits are tried from both sides: rates 100 and 200000 pass, 99 and 200001 do not. With
  // frames of 4 bytes, 4003 is cut to 4000. Size faults give DSERR_INVALIDPARAM, format faults
  // DSERR_BADFORMAT.
  const Case cases[] = {
      {"whole frames", DSBUFFERDESC_SIZE, 4000, Pcm(22050, 2, 16), DS_OK, 4000},
      {"rounded down to frames", DSBUFFERDESC_SIZE, 4003, Pcm(22050, 2, 16), DS_OK, 4000},
      {"smallest", DSBUFFERDESC_SIZE, DSBSIZE_MIN, Pcm(100, 1, 8), DS_OK, 4},
      {"highest rate", DSBUFFERDESC_SIZE, 400, Pcm(200000, 1, 16), DS_OK, 400},
      {"too small", DSBUFFERDESC_SIZE, 3, Pcm(22050, 1, 8), DSERR_INVALIDPARAM, 0},
      {"too large", DSBUFFERDESC_SIZE, DSBSIZE_MAX + 1, Pcm(22050, 1, 8), DSERR_INVALIDPARAM, 0},
      {"record size", 24, 4000, Pcm(22050, 2, 16), DSERR_INVALIDPARAM, 0},
      {"24 bits", DSBUFFERDESC_SIZE, 4000, Pcm(22050, 2, 24), DSERR_BADFORMAT, 0},
      {"3 channels", DSBUFFERDESC_SIZE, 4000, Pcm(22050, 3, 16), DSERR_BADFORMAT, 0},
      {"rate too low", DSBUFFERDESC_SIZE, 4000, Pcm(99, 2, 16), DSERR_BADFORMAT, 0},
      {"rate too high", DSBUFFERDESC_SIZE, 4000, Pcm(200001, 2, 16), DSERR_BADFORMAT, 0},
      {"block align", DSBUFFERDESC_SIZE, 4000, badAlign, DSERR_BADFORMAT, 0},
      {"average rate", DSBUFFERDESC_SIZE, 4000, badAverage, DSERR_BADFORMAT, 0},
      {"not PCM", DSBUFFERDESC_SIZE, 4000, notPcm, DSERR_BADFORMAT, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WAVEFORMATEX format = c.format;
    DSBUFFERDESC desc{c.size, DSBCAPS_CTRLVOLUME, c.bytes, 0, &format};
    // Starts as a non-null pointer that is no buffer, so the null check below proves that a failed
    // creation clears it.
    IDirectSoundBuffer* buffer = reinterpret_cast<IDirectSoundBuffer*>(&desc);
    ASSERT_EQ(ds->CreateSoundBuffer(&desc, &buffer, nullptr), c.expected);
    if (FAILED(c.expected)) {
      EXPECT_EQ(buffer, nullptr);
      continue;
    }
    DSBCAPS caps{};
    caps.dwSize = sizeof caps;
    ASSERT_EQ(buffer->GetCaps(&caps), DS_OK);
    EXPECT_EQ(caps.dwBufferBytes, c.trueBytes);
    EXPECT_EQ(caps.dwFlags, DSBCAPS_CTRLVOLUME);
    buffer->Release();
  }
  // A missing format counts as a bad parameter, not as a bad format.
  DSBUFFERDESC noFormat{DSBUFFERDESC_SIZE, 0, 4000, 0, nullptr};
  IDirectSoundBuffer* buffer = nullptr;
  EXPECT_EQ(ds->CreateSoundBuffer(&noFormat, &buffer, nullptr), DSERR_INVALIDPARAM);
  EXPECT_EQ(ds->CreateSoundBuffer(nullptr, &buffer, nullptr), DSERR_INVALIDPARAM);
}

// The 64 MiB are never filled, so this relies on new sample memory reading as zero. 500 stereo
// frames make the 1000 samples compared.
TEST_F(BufferTest, LargeBufferReadsAsSilence) {
  auto buffer = MakeBuffer(Pcm(22050, 2, 16), 64 << 20);
  ASSERT_TRUE(buffer);
  ASSERT_EQ(buffer->Play(0, 0, 0), DS_OK);
  EXPECT_EQ(Render16(500), std::vector<std::int16_t>(1000, 0));
}

TEST_F(BufferTest, LockGivesTheRegionsOnEitherSideOfTheWrap) {
  auto buffer = MakeBuffer(Pcm(22050, 2, 16), 4000);
  void* base = nullptr;
  DWORD all = 0;
  // With DSBLOCK_ENTIREBUFFER the byte count of 0 is ignored, and the second region may be left
  // out. The address obtained is the base for the comparisons below.
  ASSERT_EQ(buffer->Lock(0, 0, &base, &all, nullptr, nullptr, DSBLOCK_ENTIREBUFFER), DS_OK);
  EXPECT_EQ(all, 4000u);
  auto* data = static_cast<std::uint8_t*>(base);

  void* p1 = nullptr;
  void* p2 = nullptr;
  DWORD n1 = 0;
  DWORD n2 = 0;
  // 3000 + 2000 passes the end at 4000 by 1000, so the second region starts again at the base.
  ASSERT_EQ(buffer->Lock(3000, 2000, &p1, &n1, &p2, &n2, 0), DS_OK);
  EXPECT_EQ(p1, data + 3000);
  EXPECT_EQ(n1, 1000u);
  EXPECT_EQ(p2, data);
  EXPECT_EQ(n2, 1000u);
  EXPECT_EQ(buffer->Unlock(p1, n1, p2, n2), DS_OK);

  // This range fits in one piece. p2 and n2 still hold the values of the lock before, so the
  // checks show that they are reset.
  ASSERT_EQ(buffer->Lock(1000, 2000, &p1, &n1, &p2, &n2, 0), DS_OK);
  EXPECT_EQ(n1, 2000u);
  EXPECT_EQ(p2, nullptr);
  EXPECT_EQ(n2, 0u);

  // Playing moves the write cursor away from 0; otherwise a lock that ignored the flag would give
  // the same address.
  ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
  device->Render(100);
  DWORD write = 0;
  ASSERT_EQ(buffer->GetCurrentPosition(nullptr, &write), DS_OK);
  ASSERT_EQ(buffer->Lock(0, 4, &p1, &n1, &p2, &n2, DSBLOCK_FROMWRITECURSOR), DS_OK);
  EXPECT_EQ(p1, data + write);

  // An offset equal to the size, an empty range, one byte more than the buffer, and an offset
  // whose sum with the length wraps to 0 in 32 bits, which a plain check of the sum would let
  // through.
  const struct {
    DWORD offset, bytes;
  } bad[] = {{4000, 4}, {0, 0}, {0, 4001}, {0xFFFFFFFF, 1}};
  for (const auto& b : bad) {
    // Any non-null address will do; it shows that a refused lock sets the pointer to null.
    p1 = &p1;
    EXPECT_EQ(buffer->Lock(b.offset, b.bytes, &p1, &n1, &p2, &n2, 0), DSERR_INVALIDPARAM);
    EXPECT_EQ(p1, nullptr);
  }
  // The region starts inside the memory but ends at 4001, one byte too far.
  EXPECT_EQ(buffer->Unlock(data + 3999, 2, nullptr, 0), DSERR_INVALIDPARAM);
}

// The first buffer lacks the flag, so even a valid volume is refused. The second one shows both
// ends of the range: 1 and -10001 lie just outside, -10000 is the lowest allowed.
TEST_F(BufferTest, ControlsNeedTheirCapability) {
  auto buffer = MakeBuffer(Pcm(22050, 2, 16), 4000);
  EXPECT_EQ(buffer->SetVolume(-100), DSERR_CONTROLUNAVAIL);
  auto withVolume = MakeBuffer(Pcm(22050, 2, 16), 4000, DSBCAPS_CTRLVOLUME);
  EXPECT_EQ(withVolume->SetVolume(1), DSERR_INVALIDPARAM);
  EXPECT_EQ(withVolume->SetVolume(-10001), DSERR_INVALIDPARAM);
  EXPECT_EQ(withVolume->SetVolume(-10000), DS_OK);
}

TEST_F(BufferTest, PrimaryFormatNeedsPriorityAndSwitchesTheOutput) {
  DSBUFFERDESC desc{DSBUFFERDESC_SIZE, DSBCAPS_PRIMARYBUFFER, 0, 0, nullptr};
  RefPtr<IDirectSoundBuffer> primary;
  ASSERT_EQ(ds->CreateSoundBuffer(&desc, primary.ReleaseAndGetAddressOf(), nullptr), DS_OK);
  const WAVEFORMATEX format = Pcm(44100, 1, 8);
  // No cooperative level has been set yet, and this counts as too low, just as DSSCL_NORMAL does
  // below.
  EXPECT_EQ(primary->SetFormat(&format), DSERR_PRIOLEVELNEEDED);
  ASSERT_EQ(ds->SetCooperativeLevel(nullptr, DSSCL_NORMAL), DS_OK);
  EXPECT_EQ(primary->SetFormat(&format), DSERR_PRIOLEVELNEEDED);
  // The refused calls must leave the output at its initial rate.
  EXPECT_EQ(device->OutputFormat().nSamplesPerSec, 22050u);

  // The handle is an arbitrary number, and the level is accepted with it.
  ASSERT_EQ(ds->SetCooperativeLevel(reinterpret_cast<HWND>(0x1234), DSSCL_PRIORITY), DS_OK);
  WAVEFORMATEX bad = format;
  // Mono 8-bit frames take 1 byte, so 2 is inconsistent.
  bad.nBlockAlign = 2;
  EXPECT_EQ(primary->SetFormat(&bad), DSERR_BADFORMAT);
  ASSERT_EQ(primary->SetFormat(&format), DS_OK);
  const WAVEFORMATEX now = device->OutputFormat();
  EXPECT_EQ(now.nSamplesPerSec, 44100u);
  EXPECT_EQ(now.nChannels, 1u);
  EXPECT_EQ(now.wBitsPerSample, 8u);
  // One byte per frame now, and silence is 0x80 rather than 0.
  EXPECT_EQ(device->Render(10), std::vector<std::uint8_t>(10, 0x80));

  // A primary buffer's description may not carry a format. The code is DSERR_INVALIDPARAM, not the
  // DSERR_BADFORMAT that SetFormat gave for the same record.
  desc.lpwfxFormat = &bad;
  IDirectSoundBuffer* second = nullptr;
  EXPECT_EQ(ds->CreateSoundBuffer(&desc, &second, nullptr), DSERR_INVALIDPARAM);
  EXPECT_EQ(second, nullptr);
  IDirectSoundBuffer* copy = nullptr;
  // A primary buffer cannot be the source of a duplicate.
  EXPECT_EQ(ds->DuplicateSoundBuffer(primary.Get(), &copy), DSERR_INVALIDCALL);
  EXPECT_EQ(copy, nullptr);
}

// One buffer is playing and one is idle when the device is lost, to show that both become lost and
// that each needs its own Restore.
TEST_F(BufferTest, ForcedLossAndRestore) {
  auto buffer = MakeBuffer(Pcm(22050, 2, 16), 400, DSBCAPS_CTRLPOSITIONNOTIFY);
  auto idle = MakeBuffer(Pcm(22050, 2, 16), 400);
  const std::vector<std::int16_t> samples(200, 1234);
  Fill(buffer.Get(), Bytes16(samples));
  const HANDLE stop = NewEvent();
  const DSBPOSITIONNOTIFY entries[] = {{DSBPN_OFFSETSTOP, stop}};
  ASSERT_EQ(NotifyOf(buffer.Get())->SetNotificationPositions(1, entries), DS_OK);
  ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
  device->Render(10);

  device->ForceLoss();
  // The loss stops the playing buffer, which signals its stop event exactly once.
  EXPECT_EQ(device->TakeSignalled(), std::vector<HANDLE>{stop});
  // The equality also shows that the playing and looping bits are gone.
  EXPECT_EQ(Status(buffer.Get()), DSBSTATUS_BUFFERLOST);
  EXPECT_EQ(Status(idle.Get()), DSBSTATUS_BUFFERLOST);
  EXPECT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DSERR_BUFFERLOST);
  EXPECT_EQ(Render16(10), std::vector<std::int16_t>(20, 0));

  // A lost buffer keeps its memory and can be written.
  void* p1 = nullptr;
  DWORD n1 = 0;
  // The 400 bytes still hold the 200 samples written before the loss.
  ASSERT_EQ(buffer->Lock(0, 400, &p1, &n1, nullptr, nullptr, 0), DS_OK);
  EXPECT_EQ(Samples16(std::vector<std::uint8_t>(static_cast<std::uint8_t*>(p1),
                                                static_cast<std::uint8_t*>(p1) + n1)),
            samples);

  // While no output can be opened, Restore fails and the buffer stays lost, so Play is still
  // refused.
  device->SetRestoreFails(true);
  EXPECT_TRUE(FAILED(buffer->Restore()));
  EXPECT_EQ(buffer->Play(0, 0, 0), DSERR_BUFFERLOST);
  device->SetRestoreFails(false);
  ASSERT_EQ(buffer->Restore(), DS_OK);
  // Neither lost nor playing: Restore does not resume the playback that the loss ended.
  EXPECT_EQ(Status(buffer.Get()), 0u);
  EXPECT_EQ(Status(idle.Get()), DSBSTATUS_BUFFERLOST) << "each buffer is restored on its own";
  // The 10 frames rendered earlier moved the cursor. From 0, one pass without looping yields all
  // 100 frames; from frame 10 it would end after 90.
  ASSERT_EQ(buffer->SetCurrentPosition(0), DS_OK);
  ASSERT_EQ(buffer->Play(0, 0, 0), DS_OK);
  EXPECT_EQ(Render16(100), samples);
  EXPECT_EQ(idle->Restore(), DS_OK);
}

// Releases the objects in an unusual order, source buffer first and DirectSound object second,
// while a duplicate stays in use throughout.
TEST_F(BufferTest, LifetimesOutlastTheirOwners) {
  auto buffer = MakeBuffer(Pcm(22050, 2, 16), 400, DSBCAPS_CTRLPOSITIONNOTIFY);
  Fill(buffer.Get(), Bytes16(std::vector<std::int16_t>(200, 999)));
  RefPtr<IDirectSoundBuffer> copy;
  // The copy is never filled itself; its samples are those written to the source.
  ASSERT_EQ(ds->DuplicateSoundBuffer(buffer.Get(), copy.ReleaseAndGetAddressOf()), DS_OK);
  auto notify = NotifyOf(buffer.Get());
  const HANDLE stop = NewEvent();
  const DSBPOSITIONNOTIFY entries[] = {{DSBPN_OFFSETSTOP, stop}};
  ASSERT_EQ(notify->SetNotificationPositions(1, entries), DS_OK);
  ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
  ASSERT_EQ(copy->Play(0, 0, DSBPLAY_LOOPING), DS_OK);

  // The last reference to a playing source goes: it stops, and the copy's memory stays.
  buffer.Reset();
  // The notify interface was the last reference, so the source is destroyed here and not at the
  // reset of `buffer`.
  notify.Reset();
  EXPECT_EQ(device->TakeSignalled(), std::vector<HANDLE>{stop});
  // The copy plays on from the shared memory after its source has gone.
  EXPECT_EQ(Render16(10), std::vector<std::int16_t>(20, 999));

  // The DirectSound object goes first, as at program end: the copy stays safe to use.
  ds.Reset();
  // The copy was looping, but no longer counts as playing. The status does not report a loss
  // either, although Play answers DSERR_BUFFERLOST.
  EXPECT_EQ(Status(copy.Get()), 0u);
  EXPECT_EQ(copy->Play(0, 0, 0), DSERR_BUFFERLOST);
  EXPECT_TRUE(FAILED(copy->Restore()));
  void* p1 = nullptr;
  DWORD n1 = 0;
  // Sample memory can still be locked without the DirectSound object.
  EXPECT_EQ(copy->Lock(0, 4, &p1, &n1, nullptr, nullptr, 0), DS_OK);
  // The exact counts show that `copy` holds the only reference.
  EXPECT_EQ(copy->AddRef(), 2u);
  EXPECT_EQ(copy->Release(), 1u);
  copy.Reset();  // the last reference, after the DirectSound object's
}

// Does without the fixture, whose SetUp would already have created an object before the refusal
// could be switched on.
TEST(DirectSoundCreateTest, ManualDeviceCanRefuseToOpen) {
  auto device = ManualDevice::Install();
  device->SetFailCreate(true);
  // Again a non-null start value, to show that a failed call clears the pointer.
  IDirectSound* ds = reinterpret_cast<IDirectSound*>(&device);
  EXPECT_EQ(DirectSoundCreate(nullptr, &ds, nullptr), DSERR_NODRIVER);
  EXPECT_EQ(ds, nullptr);
  // The same device serves the next creation, since the factory reads the flag at each call.
  device->SetFailCreate(false);
  ASSERT_EQ(DirectSoundCreate(nullptr, &ds, nullptr), DS_OK);
  // A count of 0 shows that nothing else kept a reference to the object.
  EXPECT_EQ(ds->Release(), 0u);
  EXPECT_EQ(DirectSoundCreate(nullptr, nullptr, nullptr), DSERR_INVALIDPARAM);
  // The factory is global to the process and would otherwise serve later tests too.
  ManualDevice::Uninstall();
}

}  // namespace
}  // namespace dsound::testing

}  // namespace soundparts
