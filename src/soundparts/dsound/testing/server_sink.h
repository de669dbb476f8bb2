// The sink's side of a model sound server, over the stream's queue (ServerQueue), for the
// closed-loop tests of the long queue's policy: the sink reads the stream a block at a time,
// as far ahead of what is heard as its latency; it takes back what it has read but not yet
// played when a write lands there, or keeps it (the write over it is dropped); it may begin
// the stream only a while after the uncork; and it answers timing asks as libpulse hands
// them on, with the stream clock that libpulse interpolates from them.
//
// Times are the simulated clock's; frames are the stream's (from its first byte on, the
// client's leading silence included).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "soundparts/dsound/outputs/pulse/long_queue_plan.h"
#include "soundparts/dsound/testing/server_queue.h"

namespace soundparts {

namespace dsound::testing {

struct SinkSettings {
  const char* name;
  // A write over what the sink has read but not yet played replaces it (the sink rewinds);
  // false: what the sink has read is final, and that part of a write is dropped.
  bool takesBack;
  std::chrono::microseconds readAhead;  // the sink keeps this much read ahead of what is heard
  std::chrono::microseconds block;      // and reads this much at once
  // From the uncork until the sink begins the stream (it plays out what it had mixed ahead):
  // meanwhile the answers say that the stream does not play and that nothing has been read.
  std::chrono::microseconds lateBegin{0};
};

class ServerSink {
 public:
  using Clock = pulse::Clock;

  ServerSink(const SinkSettings& settings, std::uint32_t rate, std::uint32_t frameBytes)
      : settings_(settings), rate_(rate), frameBytes_(frameBytes) {}

  const SinkSettings& Settings() const { return settings_; }

  // The client's write at stream byte `index` (PA_SEEK_ABSOLUTE).
  void Write(const std::uint8_t* data, std::size_t bytes, std::uint64_t index) {
    queue_.Write(data, bytes, ServerQueue::Seek::kAbsolute, index);
  }
  void Uncork(Clock::time_point now) {
    uncorked_ = now;
    begins_ = now + settings_.lateBegin;
  }
  // The sink plays on to `now`. A read past everything held is an underrun.
  void RunTo(Clock::time_point now);

  bool Begun(Clock::time_point now) const { return uncorked_ && now >= begins_; }
  std::uint64_t HeardFrame() const { return heard_; }  // the stream frame being heard
  std::uint64_t ReadFrame() const { return read_; }    // the end of what the sink has read
  int Underruns() const { return underruns_; }
  const ServerQueue& Queue() const { return queue_; }

  // The answer to a timing ask, taken at `taken` (the sink has run to it) and handed on at
  // `arrives`.
  pulse::TimingAnswer Answer(Clock::time_point taken, Clock::time_point arrives) const;
  // What libpulse's clock says at `now`, the last answer it has being `last` (none before
  // the first): the time of the frame heard since the stream's start once an answer says that
  // the stream plays, and until then the time since the uncork, which libpulse counts on.
  std::optional<std::chrono::microseconds> StreamTime(
      Clock::time_point now, const std::optional<pulse::TimingAnswer>& last) const;

 private:
  std::uint64_t Frames(Clock::duration d) const;
  std::chrono::microseconds Duration(std::uint64_t frames) const;

  SinkSettings settings_;
  std::uint32_t rate_;
  std::uint32_t frameBytes_;
  ServerQueue queue_;
  std::optional<Clock::time_point> uncorked_;
  Clock::time_point begins_{};
  std::uint64_t heard_ = 0;
  std::uint64_t read_ = 0;
  int underruns_ = 0;
};

}  // namespace dsound::testing

}  // namespace soundparts
