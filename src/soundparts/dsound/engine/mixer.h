// The software mixer behind one DirectSound object. It owns the output device, renders the
// playing voices in quanta of at most 10 ms and signals their notification events.
//
// The output's thread is the one in which the output device calls into the mixer, one call at a
// time: SDL's audio callback thread, or libpulse's main-loop thread (and the output's Open while
// it holds that loop's lock for the first fill). Every other thread is a caller's.
//
// One mutex guards the voices' playback state. The output's thread holds it for one quantum at
// a time and the callers' threads only for plain stores: nothing allocates, frees or makes a
// system call under it. Events are collected while it is held and set once it is released,
// each critical section's in order; cursors and status are published through atomics and read
// without it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "soundparts/dsound/engine/heard_estimate.h"
#include "soundparts/dsound/engine/mix_kernels.h"
#include "soundparts/dsound/engine/output_device.h"
#include "soundparts/dsound/engine/output_life.h"
#include "soundparts/dsound/engine/queue_state.h"
#include "soundparts/dsound/engine/signal_batch.h"
#include "soundparts/dsound/engine/signal_trace.h"
#include "soundparts/dsound/engine/voice.h"
#include "soundparts/dsound/engine/voice_list.h"

namespace soundparts {

namespace dsound {

// Told about every event that the mixer sets, in order, in the thread that sets it, just
// before it is set (a test device keeps a record). It must not call into the mixer.
class SignalObserver {
 public:
  virtual void Signalled(HANDLE event) noexcept = 0;

 protected:
  ~SignalObserver() = default;
};

class Mixer : public std::enable_shared_from_this<Mixer> {
 public:
  static constexpr std::uint32_t kMaxQuantumFrames = DSBFREQUENCY_MAX / 100;

  explicit Mixer(std::unique_ptr<OutputDevice> output);
  ~Mixer();
  Mixer(const Mixer&) = delete;
  Mixer& operator=(const Mixer&) = delete;

  // Opens the output in the initial format (22050 Hz, 16 bits, stereo), in the caller's thread.
  // DSERR_NODRIVER (or the output's failure) when there is none. Throws std::system_error when
  // the output's keeper thread cannot start.
  HRESULT Open();
  // The DirectSound object is gone: every voice stops and the output closes for good.
  void Shutdown() noexcept;

  // The output device's entry, in the output's thread: renders (as Render) and tells the output's
  // life cycle whether anything still plays, so that the output closes once it has been idle.
  void Pull(std::uint8_t* out, std::size_t bytes) noexcept {
    Render(out, bytes);
    life_.Rendered(bytes, anyPlaying_.load(std::memory_order_acquire));
  }
  // Fills `bytes` of output in the current output format.
  void Render(std::uint8_t* out, std::size_t bytes) noexcept;

  PcmFormat OutputFormat() const;
  // While the output is closed the new format is only kept for the next open; otherwise the
  // output reopens in it (answered within the device's answer limit; a reopen still under way
  // then counts as done).
  HRESULT SetOutputFormat(const PcmFormat& format);
  // Whether buffers offer IDirectSoundNotify; any thread. True unless a test device that stands
  // in for an old platform says otherwise.
  bool OffersPositionNotify() const { return positionNotify_.load(std::memory_order_acquire); }
  void SetPositionNotifyOffered(bool offered) {
    positionNotify_.store(offered, std::memory_order_release);
  }
  // Any thread; null to stop. The observer must outlive its use: the output device that sets
  // it in Open is the mixer's own and lives as long as it.
  void ObserveSignals(SignalObserver* observer) {
    signalObserver_.store(observer, std::memory_order_release);
  }
  std::atomic<DWORD>& CooperativeLevel() { return cooperativeLevel_; }

  // Caller's thread. While a long queue is on, the voice gets its trail here, outside the
  // lock: throws std::bad_alloc when it cannot be made (the voice is not registered then).
  void Register(Voice& voice);
  void Unregister(Voice& voice) noexcept;

  // Caller's thread, never the output's thread (it may wait for the output's keeper). Opens the
  // output first if it was closed for being idle. An open that fails within the device's
  // answer limit marks every buffer lost: DSERR_BUFFERLOST, as for a lost output. An open
  // still under way after the limit counts as started: the voice plays once the output is
  // there, or stops (with its stop events) as lost should the open fail.
  HRESULT Play(Voice& voice, bool looping) noexcept;
  void Stop(Voice& voice) noexcept;
  void SetPosition(Voice& voice, std::uint32_t frame) noexcept;
  void SetGain(Voice& voice, float gain) noexcept;
  void SetFrequency(Voice& voice, std::uint32_t frequency) noexcept;
  // Swaps the new lists in; the old ones come back for the caller to free outside the lock.
  HRESULT SetNotifications(Voice& voice, std::vector<NotifyPoint>& points,
                           std::vector<HANDLE>& stopEvents) noexcept;
  // Caller's thread, as Play. After a loss, opens the output again, answered within the
  // device's answer limit: an open still under way then is a failure (DSERR_NODRIVER), and
  // its result stays for the next call.
  HRESULT Restore(Voice& voice) noexcept;
  // The output went away: every voice is lost, and those playing stop. Any thread.
  void MarkLost() noexcept;

  // For the output's life cycle (OutputLife), which calls them with its own lock held.
  bool AnyPlaying() const noexcept { return anyPlaying_.load(std::memory_order_acquire); }
  bool IsLost() const;
  // Only while the output is closed: the format the next render is in.
  void UseFormat(const PcmFormat& format);
  // The output is open with this period: the mixer is no longer lost, cursors are republished.
  void OutputOpened(std::uint32_t periodFrames);
  // --- For an output that keeps a long queue and rewrites it (mixer_rewind.cpp: the render
  // ahead and where a change applies; mixer_heard.cpp: cursors and notifications heard) ---
  // While the output is closed, in a caller's thread (the output's Open and Close): whether
  // every change renders again from the earliest point the output can still replace,
  // `marginFrames` after the frame being heard. On: the queue's state and every voice's trail
  // are made anew, outside the lock; throws std::bad_alloc when they cannot be made (the queue
  // is off then). Off: they are dropped, and never throws.
  void UseQueue(bool on, std::uint32_t marginFrames);
  // The output's thread, while the queue is on: a change from now on applies this many output
  // frames after the frame heard (the output measures how soon it gets a change out). Under
  // the mixer's lock; ignored without a queue.
  void SetChangeMargin(std::uint32_t marginFrames) noexcept;
  // The queue's quantum in output frames (10 ms); RenderAhead renders whole quanta.
  std::uint32_t QueueQuantumFrames() const;
  // The output's thread: renders up to `quanta` quanta from the next frame to render, and
  // returns that frame (output frames since the output opened). After a change the next frame
  // to render is the change's point, inside what was rendered before and at any frame (the
  // quanta after a change count from its point): the output writes over its queue from
  // there. A change during the call ends it early: `rendered` (if given) tells how many quanta
  // are valid, at least one; the rest of `out` is silence. No allocation. Without a queue it
  // renders nothing: `out` is silence, and 0 quanta are valid.
  std::uint64_t RenderAhead(std::uint8_t* out, std::uint32_t quanta,
                            std::uint32_t* rendered = nullptr) noexcept;
  // The output's thread, after each look: where a change can still apply (see HeardEstimate).
  // A change applies the margin after the estimate's frame, counted on from its time at the
  // output rate while the stream runs. Where the server may no longer take back what it has
  // read (a read block), a change applies at the read floor at the earliest, or a block after
  // the frame heard by the time the change reaches it (the margin after the frame heard) once
  // that frame is past the floor. Taken whole under the mixer's lock, which every reader of it
  // holds: a change never joins one estimate's time or floor to another's frame or block.
  // Turning the queue on forgets the last one; without a queue it is ignored.
  void PublishEstimate(const HeardEstimate& estimate) noexcept;
  // Told after every change that rewinds, once the mixer's lock is released (in the caller's
  // thread), so that the output writes the new quanta. Set while the output is closed.
  class ChangeListener {
   public:
    virtual void Changed() noexcept = 0;

   protected:
    ~ChangeListener() = default;
  };
  void SetChangeListener(ChangeListener* listener) noexcept {
    changeListener_.store(listener, std::memory_order_release);
  }
  // Any thread: the frame from which the last change is heard (0 without a queue).
  std::uint64_t LastChangeFrame() const;
  // The output's thread: `frame` is being heard now. Publishes the cursors at that frame and
  // signals the positions passed since the last call, in the order passed (the events are set
  // once the lock is released). Returns the frame at which the next position is heard, as far
  // as rendered; ~0 when none is ahead. `running` false: what is heard stands at `frame` for
  // now (the server has not begun the stream), and readers' cursors do not count on from it.
  std::uint64_t HeardUpTo(std::uint64_t frame, bool running = true) noexcept;
  // Any thread, with a queue: moves the voice's published cursors on to the frame heard now,
  // counted on at the output rate from the output's last running HeardUpTo, so that a reader sees
  // them move between the output's looks. Its status and notifications wait for those looks;
  // a voice that ends before that frame keeps its cursors until then. No-op without a queue,
  // and while a render holds the lock (a reader never waits for one).
  void RefreshHeardCursors(Voice& voice) noexcept;

  // Orders a caller's writes through Lock before the renders that follow. With a queue, where
  // what was rendered ahead and can still be replaced read the bytes written (byte offsets into
  // the voice's memory), it is rendered again (mixer_writes.cpp).
  void PublishWrites(const Voice& voice, std::uint32_t offset1, std::uint32_t bytes1,
                     std::uint32_t offset2, std::uint32_t bytes2) noexcept {
    writes_.fetch_add(1, std::memory_order_release);
    if (queued_.load(std::memory_order_relaxed)) {
      RewindForWrite(voice, offset1, bytes1, offset2, bytes2);
    }
  }

 private:
  void RenderQuantum(std::uint8_t* out, std::uint32_t frames) noexcept;
  // With a queue: puts every voice back into its state at the change's point, so that the
  // change applies from there. A point inside a rendered quantum ends that quantum there: the
  // part before it is rendered again (into the queue's scratch, the output has it already) to
  // bring the voices to the point.
  void RewindForChangeLocked() noexcept;
  // The frame heard now: the output's last estimate, counted on at the output rate.
  std::uint64_t HeardNowLocked() const noexcept;
  void MarkVoicesLocked(std::uint64_t quantum) noexcept;
  void RewindForWrite(const Voice& voice, std::uint32_t offset1, std::uint32_t bytes1,
                      std::uint32_t offset2, std::uint32_t bytes2) noexcept;
  void PublishHeardLocked(Voice& voice) noexcept;
  // Publishes the voice's cursors at voice frame `play`, the write cursor a change's lead
  // ahead of it while it plays.
  void StoreHeardCursors(Voice& voice, std::uint64_t play, bool playing) noexcept;
  void SignalHeardLocked(std::uint64_t from, std::uint64_t to, Voice* only = nullptr) noexcept;
  std::uint64_t NextHeardSignalLocked() const noexcept;
  void Link(Voice& voice) noexcept;
  void Unlink(Voice& voice) noexcept;
  void StopLocked(Voice& voice) noexcept;
  void Publish(Voice& voice) noexcept;
  void SignalPassed(const Voice& voice, std::uint32_t fromByte, std::uint64_t bytes) noexcept;
  // Caller holds mutex_: the event is set once the critical section ends.
  void Signal(const PendingSignal& event) noexcept;
  void SignalStop(const Voice& voice) noexcept;
  void SetEvents(const SignalBatch& events) noexcept;
  void AwaitRenderedSignals(std::uint64_t batch) noexcept;

  // A caller's critical section on mutex_ that may signal: once the lock is released, waits
  // until the events of the renders before it are set, then sets its own.
  class SignallingSection;

  std::atomic<DWORD> cooperativeLevel_{0};
  std::atomic<std::uint64_t> writes_{0};
  std::atomic<bool> anyPlaying_{false};  // playing_ != nullptr, for the output's idle count
  std::atomic<bool> positionNotify_{true};
  std::atomic<SignalObserver*> signalObserver_{nullptr};
  const SignalTrace trace_ = SignalTrace::FromEnvironment();
  // The last render's batch of events that has been set (see renderBatches_).
  std::atomic<std::uint64_t> renderBatchesSet_{0};
  std::atomic<bool> queued_{false};  // queue_, for PublishWrites without the lock
  std::atomic<ChangeListener*> changeListener_{nullptr};
  // Declared before a change's lock: tells the listener once the lock is released.
  class ChangeTold;

  // Taken by UseQueue, Register and Unregister before mutex_, never in the output's thread:
  // while it is held no voice comes or goes and queue_ changes only in its holder, so that
  // trails are made and dropped outside mutex_ (queue_ is written under both locks).
  std::mutex queueSetup_;
  mutable std::mutex mutex_;  // taken after the output life's lock, never before it
  // Guarded by mutex_.
  PcmFormat format_;
  std::uint32_t periodFrames_ = 0;
  bool lost_ = false;
  bool shutdown_ = false;
  Voice* playing_ = nullptr;
  VoiceList voices_;
  // Events signalled in the current critical section, and the number of renders that have
  // taken theirs out (the output's thread).
  SignalBatch pending_;
  std::uint64_t renderBatches_ = 0;
  std::uint64_t linkCount_ = 0;  // see Voice::linkSeq
  // Only while a long queue is on (see UseQueue); every registered voice has a trail then.
  std::unique_ptr<QueueState> queue_;
  // The render's own: the loops for this CPU and the float mix of one quantum.
  const MixPath mixPath_ = BestMixPath();
  alignas(64) float mix_[kMaxQuantumFrames * 2];

  // Last: its keeper thread calls into the members above, and it is stopped first.
  OutputLife life_;
};

class Mixer::ChangeTold {
 public:
  explicit ChangeTold(const Mixer& mixer) : mixer_(mixer) {}
  ~ChangeTold() {
    if (!mixer_.queued_.load(std::memory_order_relaxed)) return;
    if (ChangeListener* l = mixer_.changeListener_.load(std::memory_order_acquire)) l->Changed();
  }
  ChangeTold(const ChangeTold&) = delete;
  ChangeTold& operator=(const ChangeTold&) = delete;

 private:
  const Mixer& mixer_;
};

}  // namespace dsound

}  // namespace soundparts
