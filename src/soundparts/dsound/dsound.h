// DirectSound as the sound components see it: records, constants, result codes and the
// COM-style interfaces. The implementation behind DirectSoundCreate lives beside it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "soundparts/win/wave_format.h"
#include "soundparts/win/windows.h"

namespace soundparts {

using HRESULT = std::int32_t;

inline constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// ---- Records (little-endian, no gaps) ----


struct DSBCAPS {
  DWORD dwSize;
  DWORD dwFlags;
  DWORD dwBufferBytes;
  DWORD dwUnlockTransferRate;
  DWORD dwPlayCpuOverhead;
};
static_assert(sizeof(DSBCAPS) == 20);

struct DSBPOSITIONNOTIFY {
  DWORD dwOffset;
  HANDLE hEventNotify;
};
static_assert(sizeof(DSBPOSITIONNOTIFY) == 8);

// On a 64-bit build the format pointer makes the record larger than 20 bytes; callers still
// put 20 into dwSize, as the platform expects, and the implementation checks that value.
struct DSBUFFERDESC {
  DWORD dwSize;
  DWORD dwFlags;
  DWORD dwBufferBytes;
  DWORD dwReserved;
  WAVEFORMATEX* lpwfxFormat;
};
inline constexpr DWORD DSBUFFERDESC_SIZE = 20;
static_assert(offsetof(DSBUFFERDESC, lpwfxFormat) == 16);

struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];

  friend bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i) {
      if (a.Data4[i] != b.Data4[i]) return false;
    }
    return true;
  }
};
using REFIID = const GUID&;

inline constexpr GUID IID_IUnknown = {0x00000000, 0x0000, 0x0000,
                                      {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr GUID IID_IDirectSoundNotify = {0xB0210783, 0x89CD, 0x11D0,
                                                {0xAF, 0x08, 0x00, 0xA0, 0xC9, 0x25, 0xCD, 0x16}};

// ---- Constants ----

inline constexpr DWORD DSSCL_NORMAL = 1;
inline constexpr DWORD DSSCL_PRIORITY = 2;
inline constexpr DWORD DSSCL_EXCLUSIVE = 3;
inline constexpr DWORD DSSCL_WRITEPRIMARY = 4;

inline constexpr DWORD DSBCAPS_PRIMARYBUFFER = 0x1;
inline constexpr DWORD DSBCAPS_STATIC = 0x2;
inline constexpr DWORD DSBCAPS_CTRLFREQUENCY = 0x20;
inline constexpr DWORD DSBCAPS_CTRLVOLUME = 0x80;
inline constexpr DWORD DSBCAPS_CTRLPOSITIONNOTIFY = 0x100;
inline constexpr DWORD DSBCAPS_GETCURRENTPOSITION2 = 0x10000;

inline constexpr DWORD DSBPLAY_LOOPING = 0x1;

inline constexpr DWORD DSBSTATUS_PLAYING = 0x1;
inline constexpr DWORD DSBSTATUS_BUFFERLOST = 0x2;
inline constexpr DWORD DSBSTATUS_LOOPING = 0x4;

inline constexpr DWORD DSBLOCK_FROMWRITECURSOR = 0x1;
inline constexpr DWORD DSBLOCK_ENTIREBUFFER = 0x2;

inline constexpr DWORD DSBPN_OFFSETSTOP = 0xFFFFFFFFu;

inline constexpr DWORD DSBSIZE_MIN = 4;
inline constexpr DWORD DSBSIZE_MAX = 0x0FFFFFFF;
inline constexpr DWORD DSBFREQUENCY_MIN = 100;
inline constexpr DWORD DSBFREQUENCY_MAX = 200000;

inline constexpr LONG DSBVOLUME_MIN = -10000;
inline constexpr LONG DSBVOLUME_MAX = 0;

// ---- Result codes ----

inline constexpr HRESULT MakeResult(std::uint32_t bits) { return static_cast<HRESULT>(bits); }

inline constexpr HRESULT DS_OK = 0;
inline constexpr HRESULT DSERR_ALLOCATED = MakeResult(0x8878000A);
inline constexpr HRESULT DSERR_CONTROLUNAVAIL = MakeResult(0x8878001E);
inline constexpr HRESULT DSERR_INVALIDPARAM = MakeResult(0x80070057);
inline constexpr HRESULT DSERR_INVALIDCALL = MakeResult(0x88780032);
inline constexpr HRESULT DSERR_GENERIC = MakeResult(0x80004005);
inline constexpr HRESULT DSERR_PRIOLEVELNEEDED = MakeResult(0x88780046);
inline constexpr HRESULT DSERR_OUTOFMEMORY = MakeResult(0x8007000E);
inline constexpr HRESULT DSERR_BADFORMAT = MakeResult(0x88780064);
inline constexpr HRESULT DSERR_UNSUPPORTED = MakeResult(0x80004001);
inline constexpr HRESULT DSERR_NODRIVER = MakeResult(0x88780078);
inline constexpr HRESULT DSERR_ALREADYINITIALIZED = MakeResult(0x88780082);
inline constexpr HRESULT DSERR_NOAGGREGATION = MakeResult(0x80040110);
inline constexpr HRESULT DSERR_BUFFERLOST = MakeResult(0x88780096);
inline constexpr HRESULT DSERR_OTHERAPPHASPRIO = MakeResult(0x887800A0);
inline constexpr HRESULT DSERR_UNINITIALIZED = MakeResult(0x887800AA);
inline constexpr HRESULT DSERR_NOINTERFACE = MakeResult(0x80004002);
inline constexpr HRESULT E_NOINTERFACE = DSERR_NOINTERFACE;
inline constexpr HRESULT E_POINTER = MakeResult(0x80004003);

// ---- Interfaces ----
// Objects are reference counted: every reference obtained is released once (RefPtr does it).
// Destruction happens through Release only, hence the protected destructors. Methods are safe
// beside the audio thread that renders; the sound components call them from the main thread.
// Positions and sizes are in bytes of the buffer, volumes in 1/100 dB, frequencies in Hz.
// Methods return a result code and never throw.

struct IUnknown {
  // IID_IUnknown always; IID_IDirectSoundNotify on a sound buffer created with
  // DSBCAPS_CTRLPOSITIONNOTIFY, when the output offers position notification. E_NOINTERFACE
  // otherwise. A reference obtained belongs to the caller.
  virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

struct IDirectSoundBuffer : IUnknown {
  // Needs caps->dwSize = sizeof(DSBCAPS) first. Gives the creation flags and the size in bytes.
  virtual HRESULT GetCaps(DSBCAPS* caps) = 0;
  // Byte offsets, either pointer may be null; never waits for a render. Data behind the play
  // cursor are beyond change; the write cursor is the first byte a change still reaches (equal
  // to the play cursor while stopped). A sound played once is back at 0 at its end.
  virtual HRESULT GetCurrentPosition(DWORD* playCursor, DWORD* writeCursor) = 0;
  // Copies the buffer's format; sizeAllocated at least sizeof(WAVEFORMATEX). With a null
  // format it only reports the size needed.
  virtual HRESULT GetFormat(WAVEFORMATEX* format, DWORD sizeAllocated, DWORD* sizeWritten) = 0;
  // 1/100 dB; needs DSBCAPS_CTRLVOLUME (else DSERR_CONTROLUNAVAIL).
  virtual HRESULT GetVolume(LONG* volume) = 0;
  // Hz; needs DSBCAPS_CTRLFREQUENCY (else DSERR_CONTROLUNAVAIL).
  virtual HRESULT GetFrequency(DWORD* frequency) = 0;
  // DSBSTATUS_PLAYING (cleared when a sound played once reaches its end), DSBSTATUS_LOOPING,
  // DSBSTATUS_BUFFERLOST.
  virtual HRESULT GetStatus(DWORD* status) = 0;
  // Hands out `bytes` (at most the size) from `offset` (below the size; DSBLOCK_FROMWRITECURSOR
  // takes the write cursor, DSBLOCK_ENTIREBUFFER the whole buffer): up to the end in the first
  // region, the rest from the start in the second when one is asked for. Blocks nothing; write
  // only where the play cursor will not read meanwhile, then Unlock with the same regions.
  // The memory is shared with the buffer's duplicates.
  virtual HRESULT Lock(DWORD offset, DWORD bytes, void** audioPtr1, DWORD* audioBytes1,
                       void** audioPtr2, DWORD* audioBytes2, DWORD flags) = 0;
  // Plays from the play cursor, once or with DSBPLAY_LOOPING (reserved and priority 0); on a
  // playing buffer it only changes the looping. DSERR_BUFFERLOST when the memory was lost:
  // Restore first.
  virtual HRESULT Play(DWORD reserved, DWORD priority, DWORD flags) = 0;
  // A byte offset below the size, taken down to a whole frame; DSERR_INVALIDPARAM otherwise.
  virtual HRESULT SetCurrentPosition(DWORD newPosition) = 0;
  // Primary buffer only (DSERR_INVALIDCALL otherwise): sets the output format of the mixer.
  // Needs SetCooperativeLevel with DSSCL_PRIORITY or above first, else DSERR_PRIOLEVELNEEDED;
  // DSERR_BADFORMAT for a format the mixer cannot play. SetPrimaryBufferFormat does all this.
  virtual HRESULT SetFormat(const WAVEFORMATEX* format) = 0;
  // 1/100 dB from DSBVOLUME_MIN (-10000, silence) to DSBVOLUME_MAX (0), else
  // DSERR_INVALIDPARAM; needs DSBCAPS_CTRLVOLUME, else DSERR_CONTROLUNAVAIL.
  virtual HRESULT SetVolume(LONG volume) = 0;
  // Hz from DSBFREQUENCY_MIN to DSBFREQUENCY_MAX, or 0 for the buffer's own rate; needs
  // DSBCAPS_CTRLFREQUENCY, else DSERR_CONTROLUNAVAIL.
  virtual HRESULT SetFrequency(DWORD frequency) = 0;
  // Stops and keeps the play cursor; a buffer that was playing signals its stop positions
  // (DSBPN_OFFSETSTOP).
  virtual HRESULT Stop() = 0;
  // Ends a Lock: the regions must lie in the buffer's memory (DSERR_INVALIDPARAM otherwise);
  // the renders that follow see the bytes written.
  virtual HRESULT Unlock(void* audioPtr1, DWORD audioBytes1, void* audioPtr2,
                         DWORD audioBytes2) = 0;
  // Makes a lost buffer playable again; the output's failure when it cannot be reopened.
  virtual HRESULT Restore() = 0;

 protected:
  ~IDirectSoundBuffer() = default;
};

struct IDirectSoundNotify : IUnknown {
  // Replaces the buffer's positions; only while it is stopped (DSERR_INVALIDCALL otherwise).
  // Offsets are bytes below the size (DSERR_INVALIDPARAM otherwise, and nothing changes) or
  // DSBPN_OFFSETSTOP. An offset's event is signalled once per pass, when the play cursor has
  // passed it; a stop position's when a playing buffer is stopped or a sound played once ends.
  // The events stay the caller's: keep them open while they are set.
  virtual HRESULT SetNotificationPositions(DWORD count, const DSBPOSITIONNOTIFY* positions) = 0;

 protected:
  ~IDirectSoundNotify() = default;
};

struct IDirectSound : IUnknown {
  // desc->dwSize must be DSBUFFERDESC_SIZE; outer null. With DSBCAPS_PRIMARYBUFFER (no size,
  // no format) the primary buffer; else a sound buffer of dwBufferBytes (DSBSIZE_MIN to
  // DSBSIZE_MAX, taken down to whole frames) in a PCM format of 1 or 2 channels, 8 or 16
  // bits, DSBFREQUENCY_MIN to DSBFREQUENCY_MAX Hz (else DSERR_BADFORMAT). The flags fix what
  // it can do for good (DSBCAPS_CTRLPOSITIONNOTIFY, DSBCAPS_CTRLVOLUME, ...). The new
  // reference belongs to the caller.
  virtual HRESULT CreateSoundBuffer(const DSBUFFERDESC* desc, IDirectSoundBuffer** buffer,
                                    IUnknown* outer) = 0;
  // A new buffer on the same memory, with its own play cursor (at 0), state and positions
  // (none), and the original's flags, volume and frequency. DSERR_INVALIDCALL for the primary
  // buffer. The new reference belongs to the caller.
  virtual HRESULT DuplicateSoundBuffer(IDirectSoundBuffer* original,
                                       IDirectSoundBuffer** duplicate) = 0;
  // DSSCL_NORMAL to DSSCL_WRITEPRIMARY, else DSERR_INVALIDPARAM; DSSCL_PRIORITY is needed
  // before the output format can be set. The window is only passed through.
  virtual HRESULT SetCooperativeLevel(HWND window, DWORD level) = 0;

 protected:
  ~IDirectSound() = default;
};

// Opens the default output device (device must be null, outer must be null). On failure
// *directSound is null and the result says why (DSERR_NODRIVER when there is no device).
// The output: a PulseAudio server (or PipeWire's PulseAudio service) through its client
// library where one answers, else SDL2; SDL2 alone when SDL_AUDIODRIVER is set;
// SOUNDPARTS_OUTPUT=pulse or =sdl forces either (any other value: DSERR_NODRIVER). With the
// server's output, cursors and notifications follow what is heard.
// Programs using the sound components leave this to DirectSoundInitialize.
HRESULT DirectSoundCreate(const GUID* device, IDirectSound** directSound, IUnknown* outer) noexcept;

}  // namespace soundparts
