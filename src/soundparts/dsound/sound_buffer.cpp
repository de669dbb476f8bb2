/*
 * Implements a sound buffer as a thin front for a voice that the mixer plays. Create and Duplicate
 * build the object, set up its voice and only then register it; the destructor takes it out again.
 * Setters check the creation flags and arguments here before passing the change to the mixer,
 * while volume, frequency and status are read back from atomics. Sample data goes through Lock,
 * which hands out pointers into the buffer's memory, and Unlock, which tells the mixer which
 * ranges were written.
 */
#include "soundparts/dsound/sound_buffer.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

namespace soundparts {

namespace dsound {
namespace {

// Hundredths of a decibel to a linear gain; the lowest volume is silence.
float GainFor(LONG volume) {
  if (volume <= DSBVOLUME_MIN) return 0.0f;
  // Amplitude grows tenfold per 20 dB, which is 2000 hundredths: -2000 gives 10^-1 = 0.1 and 0
  // gives 1. The formula never reaches zero, hence the separate case for the minimum.
  return static_cast<float>(std::pow(10.0, volume / 2000.0));
}

}  // namespace

SoundBuffer::SoundBuffer(std::shared_ptr<Mixer> mixer, std::shared_ptr<BufferMemory> memory,
                         const PcmFormat& format, DWORD flags)
    : mixer_(std::move(mixer)),
      flags_(flags),
      frequency_(format.rate),
      voice_(std::move(memory), format) {}

// The voice is a member, so it has to leave the mixer before it is destroyed; mixer_ keeps the
// mixer alive until then.
SoundBuffer::~SoundBuffer() { mixer_->Unregister(voice_); }

HRESULT SoundBuffer::Create(const std::shared_ptr<Mixer>& mixer, DWORD flags,
                            const PcmFormat& format, DWORD bytes, IDirectSoundBuffer** out) {
  // Unsigned 8-bit samples are silent at their midpoint, signed 16-bit ones at zero.
  auto memory = BufferMemory::Allocate(bytes, format.bits == 8 ? 0x80 : 0x00);
  if (memory == nullptr) return DSERR_OUTOFMEMORY;
  auto buffer = std::make_unique<SoundBuffer>(mixer, std::move(memory), format, flags);
  mixer->Register(buffer->voice_);
  *out = buffer.release();
  return DS_OK;
}

// The copy shares this buffer's sample memory but has a voice of its own. Volume and frequency
// carry over; position, play state and notifications do not. Gain and frequency are written
// directly into the voice because the mixer does not know it until Register.
HRESULT SoundBuffer::Duplicate(const std::shared_ptr<Mixer>& mixer, IDirectSoundBuffer** out) {
  auto copy = std::make_unique<SoundBuffer>(mixer, voice_.memory, voice_.format, flags_);
  const LONG volume = volume_.load();
  const DWORD frequency = frequency_.load();
  copy->volume_ = volume;
  copy->frequency_ = frequency;
  copy->voice_.gain = GainFor(volume);
  copy->voice_.frequency = frequency;
  mixer->Register(copy->voice_);
  *out = copy.release();
  return DS_OK;
}

HRESULT SoundBuffer::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (iid == IID_IUnknown) {
    *object = static_cast<IDirectSoundBuffer*>(this);
  } else if (iid == IID_IDirectSoundNotify && (flags_ & DSBCAPS_CTRLPOSITIONNOTIFY) != 0 &&
             mixer_->OffersPositionNotify()) {
    *object = static_cast<IDirectSoundNotify*>(this);
  } else {
    return E_NOINTERFACE;
  }
  // Only a pointer that is handed out adds a reference; a refusal leaves `*object` null and the
  // count as it was.
  AddRef();
  return DS_OK;
}

HRESULT SoundBuffer::GetCaps(DSBCAPS* caps) {
  // The caller must fill in dwSize beforehand; any other size is refused before a field is
  // written.
  if (caps == nullptr || caps->dwSize != sizeof(DSBCAPS)) return DSERR_INVALIDPARAM;
  caps->dwFlags = flags_;
  caps->dwBufferBytes = voice_.bytes;
  caps->dwUnlockTransferRate = 0;
  caps->dwPlayCpuOverhead = 0;
  return DS_OK;
}

HRESULT SoundBuffer::GetCurrentPosition(DWORD* playCursor, DWORD* writeCursor) {
  mixer_->RefreshHeardCursors(voice_);
  // Both cursors are packed into one word, play in the low 32 bits and write in the high 32, so a
  // single load yields a matching pair.
  const std::uint64_t cursors = voice_.cursors.load(std::memory_order_acquire);
  if (playCursor != nullptr) *playCursor = static_cast<DWORD>(cursors);
  if (writeCursor != nullptr) *writeCursor = static_cast<DWORD>(cursors >> 32);
  return DS_OK;
}

HRESULT SoundBuffer::GetFormat(WAVEFORMATEX* format, DWORD sizeAllocated, DWORD* sizeWritten) {
  return CopyOutFormat(voice_.format, format, sizeAllocated, sizeWritten);
}

HRESULT SoundBuffer::GetVolume(LONG* volume) {
  if (volume == nullptr) return DSERR_INVALIDPARAM;
  if ((flags_ & DSBCAPS_CTRLVOLUME) == 0) return DSERR_CONTROLUNAVAIL;
  *volume = volume_.load();
  return DS_OK;
}

HRESULT SoundBuffer::GetFrequency(DWORD* frequency) {
  if (frequency == nullptr) return DSERR_INVALIDPARAM;
  if ((flags_ & DSBCAPS_CTRLFREQUENCY) == 0) return DSERR_CONTROLUNAVAIL;
  *frequency = frequency_.load();
  return DS_OK;
}

HRESULT SoundBuffer::GetStatus(DWORD* status) {
  if (status == nullptr) return DSERR_INVALIDPARAM;
  *status = voice_.status.load(std::memory_order_acquire);
  return DS_OK;
}

HRESULT SoundBuffer::Lock(DWORD offset, DWORD bytes, void** audioPtr1, DWORD* audioBytes1,
                          void** audioPtr2, DWORD* audioBytes2, DWORD flags) {
  if (audioPtr1 == nullptr || audioBytes1 == nullptr) return DSERR_INVALIDPARAM;
  *audioPtr1 = nullptr;
  *audioBytes1 = 0;
  if (audioPtr2 != nullptr) *audioPtr2 = nullptr;
  if (audioBytes2 != nullptr) *audioBytes2 = 0;
  const DWORD size = voice_.bytes;
  // Replaces the caller's offset, so it must come before the range check. Combined with
  // DSBLOCK_ENTIREBUFFER, the region starts at the write cursor and wraps round.
  if ((flags & DSBLOCK_FROMWRITECURSOR) != 0) GetCurrentPosition(nullptr, &offset);
  if ((flags & DSBLOCK_ENTIREBUFFER) != 0) bytes = size;
  if (offset >= size || bytes == 0 || bytes > size) return DSERR_INVALIDPARAM;
  std::uint8_t* const data = voice_.memory->Data();
  // The region wraps at the end of the buffer: with 1000 bytes, offset 900 and a length of 300,
  // the first part is 100 bytes at 900 and the second 200 bytes at 0.
  const DWORD first = std::min(bytes, size - offset);
  *audioPtr1 = data + offset;
  *audioBytes1 = first;
  // Without a second region the caller gets only the part up to the end of the buffer.
  if (bytes > first && audioPtr2 != nullptr && audioBytes2 != nullptr) {
    *audioPtr2 = data;
    *audioBytes2 = bytes - first;
  }
  return DS_OK;
}

// Compares the length with the room left after `p` instead of adding it to the pointer, which
// could run past the end. A pointer just past the last byte passes only with zero bytes.
bool SoundBuffer::InMemory(const void* p, DWORD bytes) const {
  const auto* begin = voice_.memory->Data();
  const auto* q = static_cast<const std::uint8_t*>(p);
  return q >= begin && q <= begin + voice_.bytes && bytes <= voice_.bytes - (q - begin);
}

HRESULT SoundBuffer::Unlock(void* audioPtr1, DWORD audioBytes1, void* audioPtr2, DWORD audioBytes2) {
  if (audioPtr1 == nullptr || !InMemory(audioPtr1, audioBytes1)) return DSERR_INVALIDPARAM;
  // Both regions are checked before either is published, so a refused call changes nothing in the
  // mixer.
  if (audioPtr2 != nullptr && !InMemory(audioPtr2, audioBytes2)) return DSERR_INVALIDPARAM;
  const std::uint8_t* const data = voice_.memory->Data();
  mixer_->PublishWrites(
      voice_, static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(audioPtr1) - data),
      audioBytes1,
      audioPtr2 != nullptr
          ? static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(audioPtr2) - data)
          : 0,
      audioPtr2 != nullptr ? audioBytes2 : 0);
  return DS_OK;
}

HRESULT SoundBuffer::Play(DWORD, DWORD, DWORD flags) {
  return mixer_->Play(voice_, (flags & DSBPLAY_LOOPING) != 0);
}

HRESULT SoundBuffer::SetCurrentPosition(DWORD newPosition) {
  if (newPosition >= voice_.bytes) return DSERR_INVALIDPARAM;
  // The mixer counts in whole frames, so a byte position inside a frame rounds down: with 4-byte
  // frames, 1003 becomes frame 250, byte 1000.
  mixer_->SetPosition(voice_, newPosition / voice_.format.BlockAlign());
  return DS_OK;
}

HRESULT SoundBuffer::SetFormat(const WAVEFORMATEX*) { return DSERR_INVALIDCALL; }

HRESULT SoundBuffer::SetVolume(LONG volume) {
  if ((flags_ & DSBCAPS_CTRLVOLUME) == 0) return DSERR_CONTROLUNAVAIL;
  if (volume < DSBVOLUME_MIN || volume > DSBVOLUME_MAX) return DSERR_INVALIDPARAM;
  // The volume is kept beside the gain so that GetVolume returns exactly what was set, with no
  // rounding through the logarithm.
  volume_ = volume;
  mixer_->SetGain(voice_, GainFor(volume));
  return DS_OK;
}

HRESULT SoundBuffer::SetFrequency(DWORD frequency) {
  if ((flags_ & DSBCAPS_CTRLFREQUENCY) == 0) return DSERR_CONTROLUNAVAIL;
  // Zero is replaced before the range check and the store, so GetFrequency then reports the actual
  // rate, not 0.
  if (frequency == 0) frequency = voice_.format.rate;  // back to the buffer's own rate
  if (frequency < DSBFREQUENCY_MIN || frequency > DSBFREQUENCY_MAX) return DSERR_INVALIDPARAM;
  frequency_ = frequency;
  mixer_->SetFrequency(voice_, frequency);
  return DS_OK;
}

HRESULT SoundBuffer::Stop() {
  mixer_->Stop(voice_);
  return DS_OK;
}

HRESULT SoundBuffer::Restore() { return mixer_->Restore(voice_); }

// Builds both lists in full before calling the mixer, so one bad offset or a failed allocation
// here leaves the earlier notifications in place. A count of zero passes on two empty lists.
HRESULT SoundBuffer::SetNotificationPositions(DWORD count, const DSBPOSITIONNOTIFY* positions) {
  if (count > 0 && positions == nullptr) return DSERR_INVALIDPARAM;
  try {
    std::vector<NotifyPoint> points;
    std::vector<HANDLE> stops;
    for (DWORD i = 0; i < count; ++i) {
      const DSBPOSITIONNOTIFY entry = positions[i];
      if (entry.dwOffset == DSBPN_OFFSETSTOP) {
        stops.push_back(entry.hEventNotify);
      } else if (entry.dwOffset < voice_.bytes) {
        points.push_back({entry.dwOffset, entry.hEventNotify});
      } else {
        return DSERR_INVALIDPARAM;
      }
    }
    // Entries may arrive in any order. The stable sort puts them in order of offset and keeps the
    // caller's order among entries that share one.
    std::stable_sort(points.begin(), points.end(),
                     [](const NotifyPoint& a, const NotifyPoint& b) { return a.offset < b.offset; });
    // The lists swapped out are freed here, outside the mixer's lock.
    return mixer_->SetNotifications(voice_, points, stops);
  } catch (const std::bad_alloc&) {
    return DSERR_OUTOFMEMORY;
  }
}

}  // namespace dsound

}  // namespace soundparts
