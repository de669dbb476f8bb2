/*
 * Compares two views of the same sounds: Tick feeds the play cursors to the trackers, while the
 * notification handlers report what arrived. The constructor starts the loops and the stream; Tick
 * then starts copies and replaces what is overdue. A stream play passes from refills in
 * StreamNotify to a stop, whose notification starts the next play. Finish must come after the last
 * Tick and before Rows is read for the final counts. The handlers and Tick share the play flags
 * and the copy list without locks, so they must stay in one thread.
 */
#include "bench/soak/soak_scenario.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "soundparts/sound/dsound_buffer.h"
#include "soundparts/sound/dsound_device.h"
#include "soundparts/sound/dsound_stream_buffer.h"
#include "soundparts/sound/results.h"

namespace soundparts::soak {
namespace {

// DirectSound accepts position notifications only on a buffer created with the first flag.
constexpr DWORD kNotifyFlags = DSBCAPS_CTRLPOSITIONNOTIFY | DSBCAPS_GETCURRENTPOSITION2;
// With the loops' 56 positions and the stream's 3 entries, three copies fill the worker's
// wait list to its last handle.
constexpr std::size_t kMaxCopies = 3;
constexpr auto kCopyInterval = std::chrono::milliseconds(100);
// How long after its due time a stop notification counts as lost.
constexpr double kOverdueSeconds = 2.0;
// Passages younger than this at the end are still on their way, not lost.
constexpr double kSettleSeconds = 0.5;

DWORD BufferBytes(TDSoundBuffer& buffer) {
  DSBCAPS caps{};
  caps.dwSize = sizeof(DSBCAPS);
  const HRESULT result = buffer.BufferObject->GetCaps(&caps);
  if (FAILED(result)) throw std::runtime_error("GetCaps: " + DirectSoundErrorText(result));
  return caps.dwBufferBytes;
}

double BytesPerSecond(TDSoundBuffer& buffer) { return buffer.Wave.Format.nAvgBytesPerSec; }

// Gives 0 when there is no buffer object, which reads the same as a cursor at the start.
DWORD PlayCursor(TDSoundBuffer& buffer) {
  DWORD play = 0;
  if (buffer.BufferObject) buffer.BufferObject->GetCurrentPosition(&play, nullptr);
  return play;
}

bool Plays(TDSoundBuffer& buffer) {
  DWORD status = 0;
  return buffer.BufferObject && SUCCEEDED(buffer.BufferObject->GetStatus(&status)) &&
         (status & DSBSTATUS_PLAYING) != 0;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

Scenario::Scenario(TComponent* owner, const ScenarioFiles& files, double lateMs)
    : owner_(owner), lateMs_(lateMs) {
  OnMaxEventsExceeded = TNotifyEvent::Of<&Scenario::CountMaxEventsExceeded>(this);
  loops_.push_back(LoadLoop(files.loop, 50));
  loops_.push_back(LoadLoop(files.slowLoop, 6));

  stream_ = new TDSoundStreamBuffer(owner_);  // owned by the owner component
  stream_->LoadFromFile(files.stream, kNotifyFlags);
  if (!stream_->BufferObject) throw std::runtime_error("the stream's file was not accepted");
  const DWORD bytes = BufferBytes(*stream_);
  // The two positions are the last byte of each half, so each fires when its half has been played
  // and can be refilled; for 8000 bytes they are 3999 and 7999. The stop entry must be added last:
  // StreamNotify recognises it by the highest index, and the tracker knows only indices 0 and 1.
  stream_->AddNotification(bytes / 2 - 1);
  stream_->AddNotification(bytes - 1);
  stream_->AddNotification(DSBPN_OFFSETSTOP);
  streamTracker_ =
      std::make_unique<PositionTracker>(std::vector<std::uint32_t>{bytes / 2 - 1, bytes - 1}, bytes,
                                        BytesPerSecond(*stream_), lateMs_);
  streamTracker_->SetLabel("stream");
  stream_->SetOnNotify(TNotifyEvent::Of<&Scenario::StreamNotify>(this));

  const Clock::time_point now = Clock::now();
  // The cursor is set to 0 and the tracker restarted before Play, so that both count from the same
  // point.
  for (Loop& loop : loops_) {
    loop.buffer->BufferObject->SetCurrentPosition(0);
    loop.tracker->Restart(now);
    const HRESULT played = loop.buffer->Play(DSBPLAY_LOOPING);
    if (played != DS_OK) throw std::runtime_error("Play (loop): " + DirectSoundErrorText(played));
  }
  StartStream(now);
  nextCopy_ = now;
}

Scenario::~Scenario() {
  // The hook is global and holds this object's address, so it is cleared here, but only if nobody
  // has replaced it since.
  if (OnMaxEventsExceeded == TNotifyEvent::Of<&Scenario::CountMaxEventsExceeded>(this)) {
    OnMaxEventsExceeded = TNotifyEvent();
  }
}

Scenario::Loop Scenario::LoadLoop(const std::string& file, std::uint32_t positions) {
  Loop loop;
  loop.buffer = new TDSoundBuffer(owner_);  // owned by the owner component
  loop.buffer->LoadFromFile(file, kNotifyFlags);
  if (!loop.buffer->BufferObject) throw std::runtime_error(file + " was not accepted");
  const DWORD bytes = BufferBytes(*loop.buffer);
  std::vector<std::uint32_t> offsets;
  // Offsets are rounded down and stay below the buffer's size: 22048 bytes with 50 positions give
  // 0, 440, 881 and so on up to 21607. They are added in the tracker's order, because LoopNotify
  // passes NotifyIndex on as the tracker's index.
  for (std::uint64_t i = 0; i < positions; ++i) {
    offsets.push_back(static_cast<std::uint32_t>(i * bytes / positions));
    if (loop.buffer->AddNotification(offsets.back()) == -1) {
      throw std::runtime_error("AddNotification refused a position of " + file);
    }
  }
  loop.seconds = bytes / BytesPerSecond(*loop.buffer);
  loop.tracker = std::make_unique<PositionTracker>(std::move(offsets), bytes,
                                                   BytesPerSecond(*loop.buffer), lateMs_);
  // Without a slash, npos + 1 wraps to 0 and the whole name is the label.
  loop.tracker->SetLabel(file.substr(file.find_last_of('/') + 1));
  loop.buffer->SetOnNotify(TNotifyEvent::Of<&Scenario::LoopNotify>(this));
  return loop;
}

// Begins a new play from the file's start and clears the stopped state. If Play is refused,
// streamPlaying_ stays false, so neither Tick nor StreamNotify starts the stream again; the
// failure is recorded and the loops go on.
void Scenario::StartStream(Clock::time_point now) {
  stream_->Rewind();
  streamTracker_->Restart(now);
  const HRESULT played = stream_->Play(DSBPLAY_LOOPING);
  streamPlaying_ = played == DS_OK;
  streamStopped_ = false;
  if (!streamPlaying_) {
    Fail("Play (stream): " + DirectSoundErrorText(played));
    return;
  }
  ++streamPlays_;
}

void Scenario::StartCopy(Clock::time_point now) {
  // Copies alternate between the loops. The count rises before anything can fail, so a refused
  // copy does not hold the next one to the same source.
  TDSoundBuffer* source = loops_[copiesStarted_ % loops_.size()].buffer;
  ++copiesStarted_;
  auto* copy = new TDSoundBuffer(owner_);  // owned by the owner component until freed below
  const HRESULT duplicated = DirectSoundObject->DuplicateSoundBuffer(
      source->BufferObject.Get(), copy->BufferObject.ReleaseAndGetAddressOf());
  if (FAILED(duplicated) || !copy->BufferObject) {
    delete copy;
    Fail("DuplicateSoundBuffer: " + DirectSoundErrorText(duplicated));
    return;
  }
  copy->SetOnNotify(TNotifyEvent::Of<&Scenario::CopyNotify>(this));
  copy->AddNotification(DSBPN_OFFSETSTOP);
  const HRESULT played = copy->Play(0);
  if (played != DS_OK) {
    delete copy;
    Fail("Play (copy): " + DirectSoundErrorText(played));
    return;
  }
  // The copy loaded no file, so its byte rate comes from the source: 22048 bytes at 88200 a second
  // last about 0.25 s.
  copies_.push_back({copy, now, BufferBytes(*copy) / BytesPerSecond(*source)});
}

void Scenario::LoopNotify(TObject* sender) {
  const auto found = std::find_if(loops_.begin(), loops_.end(),
                                  [sender](const Loop& loop) { return loop.buffer == sender; });
  if (found == loops_.end()) return Fail("a loop notification from an unknown sender");
  const DWORD cursor = PlayCursor(*found->buffer);
  found->tracker->Delivered(found->buffer->NotifyIndex, cursor, Clock::now());
}

void Scenario::StreamNotify(TObject* sender) {
  if (sender != stream_) return Fail("a stream notification from an unknown sender");
  // Cursor and time are read before the refill below, whose duration would otherwise count as lag.
  const DWORD cursor = PlayCursor(*stream_);
  const Clock::time_point now = Clock::now();
  if (static_cast<std::size_t>(stream_->NotifyIndex) == stream_->Notifications.size() - 1) {
    // The stop entry: one per play, and only once that play has stopped.
    if (!streamPlaying_ || !streamStopped_) {
      ++streamStops_.duplicated;
      return;
    }
    ++streamStops_.deliveries;
    streamStops_.AddLag(Seconds(now - streamStoppedAt_) * 1000, lateMs_);
    StartStream(now);
    return;
  }
  streamTracker_->Delivered(stream_->NotifyIndex, cursor, now);
  stream_->LoadNextChunk();
  // Playing is asked right after the refill because it is the refill that stops the stream. From
  // here on the stop notification is due, and Tick's overdue time runs.
  if (streamPlaying_ && !streamStopped_ && !stream_->Playing()) {
    // The refills have run past the file's end and the stream stopped itself.
    streamStopped_ = true;
    streamStoppedAt_ = Clock::now();
  }
}

void Scenario::CopyNotify(TObject* sender) {
  const Clock::time_point now = Clock::now();
  // The sender is only compared by address, never dereferenced, since a copy not in the list may
  // already be deleted.
  const auto found = std::find_if(copies_.begin(), copies_.end(),
                                  [sender](const Copy& copy) { return copy.buffer == sender; });
  if (found == copies_.end()) {
    ++copyStops_.duplicated;
    return;
  }
  ++copyStops_.deliveries;
  // The lag counts from the expected end: a 0.25 s copy whose stop arrives 0.27 s after its start
  // is 20 ms behind.
  copyStops_.AddLag((Seconds(now - found->started) - found->seconds) * 1000, lateMs_);
  TDSoundBuffer* copy = found->buffer;
  copies_.erase(found);
  // The worker's call is its last use of the copy.
  delete copy;
}

void Scenario::CountMaxEventsExceeded(TObject* /*sender*/) { ++maxEventsExceeded_; }

void Scenario::Tick(Clock::time_point now, bool spawn) {
  for (Loop& loop : loops_) loop.tracker->Observe(PlayCursor(*loop.buffer), now);
  // A stopped stream's cursor no longer advances with the clock, so the tracker gets no readings
  // from it.
  if (streamPlaying_ && !streamStopped_ && Plays(*stream_)) {
    streamTracker_->Observe(PlayCursor(*stream_), now);
  }

  // Without this restart, one lost stop would leave the stream silent for the rest of the run.
  if (streamPlaying_ && streamStopped_ && Seconds(now - streamStoppedAt_) > kOverdueSeconds) {
    ++streamStops_.lost;
    StartStream(now);
  }
  for (auto it = copies_.begin(); it != copies_.end();) {
    // A copy of 0.25 s is given up 2.25 s after its start, which also frees its place under
    // kMaxCopies.
    if (Seconds(now - it->started) > it->seconds + kOverdueSeconds) {
      ++copyStops_.lost;
      delete it->buffer;
      it = copies_.erase(it);
    } else {
      ++it;
    }
  }
  if (spawn && now >= nextCopy_ && copies_.size() < kMaxCopies) {
    StartCopy(now);
    // Counted from now rather than from the previous due time, so a delayed tick does not bring a
    // burst of copies.
    nextCopy_ = now + kCopyInterval;
  }
}

void Scenario::Finish(Clock::time_point now) {
  for (Loop& loop : loops_) {
    loop.tracker->Observe(PlayCursor(*loop.buffer), now);
    // Settle takes the half second in bytes: 44100 for the 22050 Hz stereo loop, about two of its
    // passes, and 5512 for the slow one. The last cursor reading must come first, as the allowance
    // is measured back from it.
    loop.tracker->Settle(static_cast<std::uint64_t>(kSettleSeconds * BytesPerSecond(*loop.buffer)));
  }
  if (streamPlaying_ && !streamStopped_ && Plays(*stream_)) {
    streamTracker_->Observe(PlayCursor(*stream_), now);
  }
  streamTracker_->Settle(static_cast<std::uint64_t>(kSettleSeconds * BytesPerSecond(*stream_)));
}

std::vector<Scenario::Row> Scenario::Rows() const {
  // The rows point at the live counters, so they are valid only while this Scenario exists. The
  // names rely on the order in which the constructor loads the loops.
  return {{"loop 0.25 s, 50 positions", &loops_[0].tracker->Stats()},
          {"loop 11025 Hz, 6 positions", &loops_[1].tracker->Stats()},
          {"stream halves", &streamTracker_->Stats()},
          {"stream stops", &streamStops_},
          {"copies' stops", &copyStops_}};
}

std::uint64_t Scenario::CursorGaps() const {
  std::uint64_t gaps = streamTracker_->Gaps();
  for (const Loop& loop : loops_) gaps += loop.tracker->Gaps();
  return gaps;
}

// Prints at once and keeps the text, so the run continues but a non-empty list still fails the
// soak at the end.
void Scenario::Fail(std::string text) {
  std::fprintf(stderr, "soak: %s\n", text.c_str());
  failures_.push_back(std::move(text));
}

}  // namespace soundparts::soak
