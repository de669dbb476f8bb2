// The software mixer behind one DirectSound object. It owns the output device, renders the
// playing voices in quanta of at most 10 ms and signals their notification events.
//
// One mutex guards the voices' playback state. The audio thread holds it for one quantum at a
// time and the caller's thread only for short updates, so neither waits long; cursors and
// status are published through atomics and read without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "soundparts/dsound/mix_kernels.h"
#include "soundparts/dsound/output_device.h"
#include "soundparts/dsound/voice.h"

namespace soundparts {

namespace dsound {

class Mixer : public std::enable_shared_from_this<Mixer> {
 public:
  static constexpr std::uint32_t kMaxQuantumFrames = DSBFREQUENCY_MAX / 100;

  explicit Mixer(std::unique_ptr<OutputDevice> output);
  ~Mixer();
  Mixer(const Mixer&) = delete;
  Mixer& operator=(const Mixer&) = delete;

  // Opens the output in the initial format (22050 Hz, 16 bits, stereo).
  HRESULT Open();
  // The DirectSound object is gone: every voice stops and the output closes for good.
  void Shutdown() noexcept;

  // The audio thread's one entry: fills `bytes` of output in the current output format.
  void Render(std::uint8_t* out, std::size_t bytes) noexcept;

  PcmFormat OutputFormat() const;
  HRESULT SetOutputFormat(const PcmFormat& format);
  bool OffersPositionNotify() const { return output_->OffersPositionNotify(); }
  std::atomic<DWORD>& CooperativeLevel() { return cooperativeLevel_; }

  void Register(Voice& voice);  // may throw std::bad_alloc
  void Unregister(Voice& voice) noexcept;

  HRESULT Play(Voice& voice, bool looping) noexcept;
  void Stop(Voice& voice) noexcept;
  void SetPosition(Voice& voice, std::uint32_t frame) noexcept;
  void SetGain(Voice& voice, float gain) noexcept;
  void SetFrequency(Voice& voice, std::uint32_t frequency) noexcept;
  // Swaps the new lists in; the old ones come back for the caller to free outside the lock.
  HRESULT SetNotifications(Voice& voice, std::vector<NotifyPoint>& points,
                           std::vector<HANDLE>& stopEvents) noexcept;
  HRESULT Restore(Voice& voice) noexcept;
  // The output went away: every voice is lost, and those playing stop.
  void MarkLost() noexcept;
  // Orders a caller's writes through Lock before the renders that follow.
  void PublishWrites() noexcept { writes_.fetch_add(1, std::memory_order_release); }

 private:
  void RenderQuantum(std::uint8_t* out, std::uint32_t frames) noexcept;
  void Link(Voice& voice) noexcept;
  void Unlink(Voice& voice) noexcept;
  void StopLocked(Voice& voice) noexcept;
  void Publish(Voice& voice) noexcept;
  void SignalPassed(const Voice& voice, std::uint32_t fromByte, std::uint64_t bytes) noexcept;
  void Signal(HANDLE event) noexcept;
  HRESULT Reopen(const PcmFormat& format) noexcept;

  const std::unique_ptr<OutputDevice> output_;
  std::atomic<DWORD> cooperativeLevel_{0};
  std::atomic<std::uint64_t> writes_{0};

  mutable std::mutex mutex_;
  // Serialises opening and closing the output; the audio thread never takes it.
  std::mutex outputMutex_;
  // Guarded by mutex_.
  PcmFormat format_;
  std::uint32_t periodFrames_ = 0;
  bool outputOpen_ = false;
  bool lost_ = false;
  bool shutdown_ = false;
  Voice* playing_ = nullptr;
  std::vector<Voice*> voices_;
  // The render's own: the loops for this CPU and the float mix of one quantum.
  const MixPath mixPath_ = BestMixPath();
  alignas(64) float mix_[kMaxQuantumFrames * 2];
};

}  // namespace dsound

}  // namespace soundparts
