// A DirectSound object on the manual device, with helpers to make, fill and render buffers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "soundparts/dsound/testing/manual_device.h"
#include "soundparts/dsound/engine/pcm_format.h"
#include "soundparts/win/windows.h"
#include "soundparts/dsound/dsound.h"
#include "soundparts/dsound/ref_ptr.h"

namespace soundparts {

namespace dsound::testing {

// The record of a PCM format as a caller fills it in (also for formats the platform refuses).
inline WAVEFORMATEX Pcm(DWORD rate, WORD channels, WORD bits) { return ToWaveFormat({rate, channels, bits}); }

// Two bytes per sample in the machine's own byte order, so three samples give six bytes.
inline std::vector<std::uint8_t> Bytes16(const std::vector<std::int16_t>& samples) {
  std::vector<std::uint8_t> bytes(samples.size() * 2);
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

// The size is halved rounding down: five bytes give two samples, and the odd last byte is dropped.
inline std::vector<std::int16_t> Samples16(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

class ManualFixture : public ::testing::Test {
 public:
  void SetUp() override {
    // The device must be installed before DirectSoundCreate, which otherwise opens SDL.
    device = ManualDevice::Install();
    ASSERT_EQ(DirectSoundCreate(nullptr, ds.ReleaseAndGetAddressOf(), nullptr), DS_OK);
    ASSERT_TRUE(ds);
  }
  void TearDown() override {
    // The object is released while its device is still installed, and the event handles are closed
    // last, so it never outlives them through `ds`.
    ds.Reset();
    ManualDevice::Uninstall();
    for (HANDLE h : events_) CloseHandle(h);
  }

  void SetOutput(DWORD rate, WORD channels, WORD bits) {
    // DirectSound accepts SetFormat on the primary buffer only from the priority level up. The
    // primary's descriptor leaves size and format zero, as DirectSound demands.
    ASSERT_EQ(ds->SetCooperativeLevel(nullptr, DSSCL_PRIORITY), DS_OK);
    DSBUFFERDESC desc{};
    desc.dwSize = DSBUFFERDESC_SIZE;
    desc.dwFlags = DSBCAPS_PRIMARYBUFFER;
    RefPtr<IDirectSoundBuffer> primary;
    ASSERT_EQ(ds->CreateSoundBuffer(&desc, primary.ReleaseAndGetAddressOf(), nullptr), DS_OK);
    const WAVEFORMATEX format = Pcm(rate, channels, bits);
    ASSERT_EQ(primary->SetFormat(&format), DS_OK);
  }

  // `format` is taken by value, so the descriptor can point at this copy for the length of the
  // call.
  RefPtr<IDirectSoundBuffer> MakeBuffer(WAVEFORMATEX format, DWORD bytes, DWORD flags = 0) {
    DSBUFFERDESC desc{};
    desc.dwSize = DSBUFFERDESC_SIZE;
    desc.dwFlags = flags;
    desc.dwBufferBytes = bytes;
    desc.lpwfxFormat = &format;
    RefPtr<IDirectSoundBuffer> buffer;
    EXPECT_EQ(ds->CreateSoundBuffer(&desc, buffer.ReleaseAndGetAddressOf(), nullptr), DS_OK);
    return buffer;
  }

  static void Fill(IDirectSoundBuffer* buffer, const std::vector<std::uint8_t>& bytes,
                   DWORD offset = 0) {
    void* p1 = nullptr;
    void* p2 = nullptr;
    DWORD n1 = 0;
    DWORD n2 = 0;
    // A range that passes the buffer's end comes back in two pieces: 40 bytes at offset 80 of a
    // 100-byte buffer give 20 at p1 and 20 at p2, the buffer's start.
    ASSERT_EQ(buffer->Lock(offset, static_cast<DWORD>(bytes.size()), &p1, &n1, &p2, &n2, 0), DS_OK);
    std::memcpy(p1, bytes.data(), n1);
    if (p2 != nullptr) std::memcpy(p2, bytes.data() + n1, n2);
    ASSERT_EQ(buffer->Unlock(p1, n1, p2, n2), DS_OK);
  }

  static DWORD PlayCursor(IDirectSoundBuffer* buffer) {
    // The odd start value shows up in a failing test if the call wrote nothing.
    DWORD play = 0xDEAD;
    EXPECT_EQ(buffer->GetCurrentPosition(&play, nullptr), DS_OK);
    return play;
  }
  static DWORD Status(IDirectSoundBuffer* buffer) {
    DWORD status = 0xDEAD;
    EXPECT_EQ(buffer->GetStatus(&status), DS_OK);
    return status;
  }

  // Fails the test while SetNoPositionNotify(true) holds.
  RefPtr<IDirectSoundNotify> NotifyOf(IDirectSoundBuffer* buffer) {
    RefPtr<IDirectSoundNotify> notify;
    EXPECT_EQ(buffer->QueryInterface(IID_IDirectSoundNotify, notify.ReleaseAndGetVoidAddress()),
              DS_OK);
    return notify;
  }

  // An auto-reset event, initially unset: one successful wait clears it. TearDown closes it, so a
  // test must not.
  HANDLE NewEvent() {
    const HANDLE h = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    events_.push_back(h);
    return h;
  }

  // Meaningful for 16-bit output only. In stereo, 100 frames give 200 samples, left and right in
  // turn.
  std::vector<std::int16_t> Render16(std::uint32_t frames) { return Samples16(device->Render(frames)); }

  std::shared_ptr<ManualDevice> device;
  RefPtr<IDirectSound> ds;

 private:
  std::vector<HANDLE> events_;
};

}  // namespace dsound::testing

}  // namespace soundparts
