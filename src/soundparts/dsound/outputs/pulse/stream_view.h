// A playback stream as the long queue sees it: what libpulse knows of it, in the plan's terms,
// and where the queue's writes go. With the main loop's lock held.
#pragma once

#include <pulse/stream.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "soundparts/dsound/outputs/pulse/long_queue_plan.h"

namespace soundparts {

namespace dsound::pulse {

// libpulse's clock for the stream: its time, interpolated between the server's answers; none
// before the first answer.
inline std::optional<microseconds> StreamTime(pa_stream* stream) {
  pa_usec_t usec = 0;
  if (pa_stream_get_time(stream, &usec) < 0) return std::nullopt;
  return microseconds{static_cast<std::int64_t>(usec)};
}

// The server's last timing answer, as libpulse keeps it (it moves the write index on with each
// write); none before the first.
inline std::optional<TimingAnswer> Timing(pa_stream* stream) {
  const pa_timing_info* timing = pa_stream_get_timing_info(stream);
  if (timing == nullptr) return std::nullopt;
  TimingAnswer answer;
  answer.playing = timing->playing != 0;
  if (timing->read_index_corrupt == 0) answer.readIndex = timing->read_index;
  if (timing->write_index_corrupt == 0) answer.writeIndex = timing->write_index;
  answer.sinkLatency = microseconds{static_cast<std::int64_t>(timing->sink_usec)};
  answer.age = microseconds{static_cast<std::int64_t>(pa_timeval_age(&timing->timestamp))};
  return answer;
}

// The long queue's writes (see QueueWriter): at absolute stream indexes, so that a rewrite's
// seam is exact.
struct StreamWrites {
  pa_stream*& stream;
  bool Write(const std::uint8_t* data, std::size_t bytes, std::int64_t offset) {
    return pa_stream_write(stream, data, bytes, nullptr, offset, PA_SEEK_ABSOLUTE) >= 0;
  }
  static Clock::time_point Now() { return Clock::now(); }
};

}  // namespace dsound::pulse

}  // namespace soundparts
