#include "soundparts/dsound/engine/mixer.h"

#include <algorithm>
#include <cstring>

#include "soundparts/win/lock_spinning.h"

namespace soundparts {

namespace dsound {

namespace {

// Set while this thread sets a batch of events: a caller's call from inside a signal observer
// must not wait for the very batch that is calling it.
thread_local bool settingEventsHere = false;

}  // namespace

class Mixer::SignallingSection {
 public:
  explicit SignallingSection(Mixer& mixer) : mixer_(mixer), lock_(mixer.mutex_) {}
  ~SignallingSection() {
    mixer_.pending_.MoveTo(events_);
    const std::uint64_t rendered = mixer_.renderBatches_;
    lock_.unlock();
    if (events_.Empty()) return;
    // A render before this section may still be setting its events; a stop event must come
    // after every position that its buffer passed.
    mixer_.AwaitRenderedSignals(rendered);
    mixer_.SetEvents(events_);
  }
  SignallingSection(const SignallingSection&) = delete;
  SignallingSection& operator=(const SignallingSection&) = delete;

 private:
  Mixer& mixer_;
  std::unique_lock<std::mutex> lock_;
  SignalBatch events_;
};


Mixer::Mixer(std::unique_ptr<OutputDevice> output) : life_(std::move(output), *this) {}

Mixer::~Mixer() { Shutdown(); }

HRESULT Mixer::Open() { return life_.Start(OutputFormat()); }

void Mixer::Shutdown() noexcept {
  {
    SignallingSection section(*this);
    if (shutdown_) return;
    shutdown_ = true;
    while (playing_ != nullptr) StopLocked(*playing_);
  }
  life_.Stop();
}

bool Mixer::IsLost() const {
  std::lock_guard lock(mutex_);
  return lost_;
}

void Mixer::UseFormat(const PcmFormat& format) {
  std::lock_guard lock(mutex_);
  format_ = format;
}

void Mixer::OutputOpened(std::uint32_t periodFrames) {
  std::lock_guard lock(mutex_);
  lost_ = false;
  periodFrames_ = periodFrames;
  for (Voice* v : voices_) Publish(*v);
}

PcmFormat Mixer::OutputFormat() const {
  std::lock_guard lock(mutex_);
  return format_;
}

HRESULT Mixer::SetOutputFormat(const PcmFormat& format) {
  {
    std::lock_guard lock(mutex_);
    if (shutdown_ || lost_) return DSERR_BUFFERLOST;
    if (format == format_) return DS_OK;
  }
  return life_.ChangeFormat(format).hr;
}

void Mixer::Register(Voice& voice) {
  // No queue comes or goes meanwhile: the trail is made before the lock, for a voice that no
  // other thread sees yet.
  const std::lock_guard setup(queueSetup_);
  if (queue_ != nullptr) voice.trail = std::make_unique<VoiceTrail>();
  std::lock_guard lock(mutex_);
  voices_.Add(voice);
  if (lost_ || shutdown_) voice.lost = true;
  Publish(voice);
}

void Mixer::Unregister(Voice& voice) noexcept {
  const ChangeTold told(*this);
  const std::lock_guard setup(queueSetup_);  // UseQueue walks the voices without mutex_
  SignallingSection section(*this);
  if (voice.playing) RewindForChangeLocked();
  if (voice.playing) StopLocked(voice);
  voices_.Remove(voice);
}

HRESULT Mixer::Play(Voice& voice, bool looping) noexcept {
  const ChangeTold told(*this);
  // The output's lock first: while it is held, an open output is not closed for being idle.
  std::unique_lock life = life_.Lock();
  bool awaitOpen = false;
  {
    std::lock_guard lock(mutex_);
    if (lost_ || shutdown_) voice.lost = true;
    if (voice.lost) {
      Publish(voice);
      return DSERR_BUFFERLOST;
    }
    RewindForChangeLocked();
    if (!voice.playing) {
      voice.playing = true;
      voice.phase = 0;
      voice.historyCount = 0;
      awaitOpen = !life_.IsOpenLocked();
      voice.startPending = awaitOpen;
      Link(voice);
    }
    voice.looping = looping;
    Publish(voice);
  }
  if (!awaitOpen) return DS_OK;
  const OutputLife::Answer answer = life_.AwaitOpenLocked(life);
  std::lock_guard lock(mutex_);
  voice.startPending = false;
  if (answer.answered && !answer.open) {
    voice.lost = true;  // the failed open has unlinked it and marked every voice lost
    Publish(voice);
    return DSERR_BUFFERLOST;
  }
  // Open, or still opening: it plays once the output is there, or stops as lost.
  return DS_OK;
}

void Mixer::Stop(Voice& voice) noexcept {
  const ChangeTold told(*this);
  SignallingSection section(*this);
  RewindForChangeLocked();
  if (voice.playing) StopLocked(voice);
}

void Mixer::StopLocked(Voice& voice) noexcept {
  if (queue_) {
    // Heard up to the change's point: what it passes until then is told before its stop.
    const std::uint64_t point = queue_->changeFrame;
    if (point > queue_->heardDone) SignalHeardLocked(queue_->heardDone, point, &voice);
    voice.trail->signalledTo = point;
  }
  Unlink(voice);
  voice.playing = false;
  voice.phase = 0;
  voice.historyCount = 0;
  Publish(voice);
  SignalStop(voice);
}

void Mixer::SetPosition(Voice& voice, std::uint32_t frame) noexcept {
  const ChangeTold told(*this);
  std::lock_guard lock(mutex_);
  RewindForChangeLocked();
  voice.readFrame = frame;
  voice.phase = 0;
  voice.historyCount = 0;
  Publish(voice);
}

void Mixer::SetGain(Voice& voice, float gain) noexcept {
  const ChangeTold told(*this);
  std::lock_guard lock(mutex_);
  RewindForChangeLocked();
  voice.gain = gain;
}

void Mixer::SetFrequency(Voice& voice, std::uint32_t frequency) noexcept {
  const ChangeTold told(*this);
  std::lock_guard lock(mutex_);
  RewindForChangeLocked();
  voice.frequency = frequency;
  Publish(voice);
}

HRESULT Mixer::SetNotifications(Voice& voice, std::vector<NotifyPoint>& points,
                                std::vector<HANDLE>& stopEvents) noexcept {
  std::lock_guard lock(mutex_);
  if (voice.playing) return DSERR_INVALIDCALL;
  voice.points.swap(points);
  voice.stopEvents.swap(stopEvents);
  return DS_OK;
}

HRESULT Mixer::Restore(Voice& voice) noexcept {
  std::unique_lock life = life_.Lock();
  {
    std::lock_guard lock(mutex_);
    if (shutdown_) return DSERR_NODRIVER;
    if (!voice.lost && !lost_) return DS_OK;
  }
  if (IsLost()) {
    const OutputLife::Answer answer = life_.AwaitOpenLocked(life);
    if (!answer.open) return answer.answered && FAILED(answer.hr) ? answer.hr : DSERR_NODRIVER;
  }
  std::lock_guard lock(mutex_);
  if (shutdown_) return DSERR_NODRIVER;
  if (lost_) return DSERR_NODRIVER;  // lost again meanwhile
  voice.lost = false;
  Publish(voice);
  return DS_OK;
}

void Mixer::MarkLost() noexcept {
  {
    SignallingSection section(*this);
    lost_ = true;
    for (Voice* v : voices_) {
      v->lost = true;
      if (v->playing && v->startPending) {
        // Its Play fails with this loss: it never started, so it has no stop to tell.
        Unlink(*v);
        v->playing = false;
        Publish(*v);
      } else if (v->playing) {
        StopLocked(*v);
      } else {
        Publish(*v);
      }
    }
  }
  life_.Ring();  // the lost output is closed
}

void Mixer::Link(Voice& voice) noexcept {
  voice.prevPlaying = nullptr;
  voice.nextPlaying = playing_;
  if (playing_ != nullptr) playing_->prevPlaying = &voice;
  playing_ = &voice;
  voice.linkSeq = ++linkCount_;
  if (queue_) voice.trail->signalledTo = 0;
  anyPlaying_.store(true, std::memory_order_release);
  life_.NoteActivity();
}

void Mixer::Unlink(Voice& voice) noexcept {
  if (voice.prevPlaying != nullptr) {
    voice.prevPlaying->nextPlaying = voice.nextPlaying;
  } else if (playing_ == &voice) {
    playing_ = voice.nextPlaying;
  }
  if (voice.nextPlaying != nullptr) voice.nextPlaying->prevPlaying = voice.prevPlaying;
  voice.prevPlaying = voice.nextPlaying = nullptr;
  anyPlaying_.store(playing_ != nullptr, std::memory_order_release);
}

void Mixer::Publish(Voice& voice) noexcept {
  if (queue_) {
    PublishHeardLocked(voice);
    return;
  }
  const std::uint32_t ba = voice.format.BlockAlign();
  const std::uint32_t play = voice.readFrame * ba;
  std::uint32_t write = play;
  if (voice.playing && voice.frames > 0) {
    // The next render ends one device period ahead, counted in the voice's own frames.
    const std::uint64_t lead =
        (std::uint64_t{periodFrames_} * voice.frequency + format_.rate - 1) / format_.rate;
    write = static_cast<std::uint32_t>((voice.readFrame + lead) % voice.frames) * ba;
  }
  voice.cursors.store(play | (std::uint64_t{write} << 32), std::memory_order_release);
  DWORD status = 0;
  if (voice.playing) status |= DSBSTATUS_PLAYING;
  if (voice.playing && voice.looping) status |= DSBSTATUS_LOOPING;
  if (voice.lost) status |= DSBSTATUS_BUFFERLOST;
  voice.status.store(status, std::memory_order_release);
}

void Mixer::Signal(const PendingSignal& event) noexcept {
  if (pending_.Add(event)) return;
  // No room left: everything collected so far, and this one, is set at once, in order. A
  // caller's section first lets the renders before it finish setting theirs.
  if (!settingEventsHere) AwaitRenderedSignals(renderBatches_);
  SetEvents(pending_);
  pending_.Clear();
  pending_.Add(event);
}

void Mixer::SignalStop(const Voice& voice) noexcept {
  for (HANDLE event : voice.stopEvents) {
    Signal({event, voice.bytes, PendingSignal::kStopOffset});
  }
}

void Mixer::SetEvents(const SignalBatch& events) noexcept {
  SignalObserver* const observer = signalObserver_.load(std::memory_order_acquire);
  const bool outer = !settingEventsHere;
  settingEventsHere = true;
  for (const PendingSignal& signal : events) {
    // Told first: whoever sees the event set also finds it in the observer's record.
    if (observer != nullptr) observer->Signalled(signal.event);
    SetEvent(signal.event);
    if (trace_.On()) trace_.Signalled(signal);
  }
  if (outer) settingEventsHere = false;
}

void Mixer::AwaitRenderedSignals(std::uint64_t batch) noexcept {
  if (settingEventsHere) return;
  for (std::uint64_t set = renderBatchesSet_.load(std::memory_order_acquire); set < batch;
       set = renderBatchesSet_.load(std::memory_order_acquire)) {
    renderBatchesSet_.wait(set, std::memory_order_acquire);
  }
}

void Mixer::SignalPassed(const Voice& voice, std::uint32_t fromByte, std::uint64_t count) noexcept {
  if (count == 0 || voice.points.empty()) return;
  const std::uint64_t size = voice.bytes;
  // A tiny looping buffer can wrap many times in one quantum; auto-reset events cannot tell
  // more than the last two passes apart, so whole passes before those are not repeated.
  if (count > 2 * size) count -= ((count - 1) / size - 1) * size;
  std::uint64_t pos = fromByte;
  const auto byOffset = [](const NotifyPoint& p, std::uint64_t offset) { return p.offset < offset; };
  while (count > 0) {
    const std::uint64_t end = std::min(size, pos + count);
    auto it = std::lower_bound(voice.points.begin(), voice.points.end(), pos, byOffset);
    for (; it != voice.points.end() && it->offset < end; ++it) {
      Signal({it->event, voice.bytes, it->offset});
    }
    count -= end - pos;
    pos = end == size ? 0 : end;
  }
}

void Mixer::Render(std::uint8_t* out, std::size_t bytes) noexcept {
  SignalBatch events;  // set after each quantum, once the lock is released
  std::size_t done = 0;
  while (done < bytes) {
    std::uint64_t batch = 0;
    {
      // Callers only hold the lock for plain stores: spinning for it spares a sleep.
      const std::unique_lock lock = LockSpinning(mutex_);
      writes_.load(std::memory_order_acquire);
      const std::uint32_t frameBytes = format_.BlockAlign();
      const std::uint32_t quantum = std::max<std::uint32_t>(1, format_.rate / 100);
      const auto frames =
          static_cast<std::uint32_t>(std::min<std::size_t>(quantum, (bytes - done) / frameBytes));
      if (frames == 0) {
        std::memset(out + done, format_.bits == 8 ? 0x80 : 0, bytes - done);
        return;
      }
      RenderQuantum(out + done, frames);
      done += std::size_t{frames} * frameBytes;
      if (pending_.Empty()) continue;
      pending_.MoveTo(events);
      batch = ++renderBatches_;
    }
    SetEvents(events);
    events.Clear();
    renderBatchesSet_.store(batch, std::memory_order_release);
    renderBatchesSet_.notify_all();
  }
}

void Mixer::RenderQuantum(std::uint8_t* out, std::uint32_t frames) noexcept {
  std::fill(mix_, mix_ + std::size_t{frames} * format_.channels, 0.0f);
  if (playing_ != nullptr) PrefetchVoice(*playing_, frames, format_);
  for (Voice* v = playing_; v != nullptr;) {
    Voice* const next = v->nextPlaying;
    // The next voice's samples load while this one mixes.
    if (next != nullptr) PrefetchVoice(*next, frames, format_);
    const std::uint32_t fromByte = v->readFrame * v->format.BlockAlign();
    const VoiceAdvance advance = MixVoice(*v, mix_, frames, format_, mixPath_);
    if (queue_) {
      // What the quantum did, for a rewind and for what is heard (see mixer_heard.cpp).
      VoiceMark& mark = v->trail->At(queue_->nextQuantum);
      mark.advance = advance.frames;
      mark.frequency = v->frequency;
      mark.ended = advance.ended;
    }
    if (advance.ended) {
      // Played once to its end: back at the start, so that the next Play plays it again.
      Unlink(*v);
      v->playing = false;
      v->readFrame = 0;
      v->phase = 0;
      v->historyCount = 0;
    }
    // Cursor first: whoever handles an event must find the cursor past its offset. A queue
    // signals them once they are heard.
    Publish(*v);
    if (!queue_) {
      SignalPassed(*v, fromByte, std::uint64_t{advance.frames} * v->format.BlockAlign());
      if (advance.ended) SignalStop(*v);
    }
    v = next;
  }
  WriteOutput(mix_, frames, format_, out, mixPath_);
}

}  // namespace dsound

}  // namespace soundparts
