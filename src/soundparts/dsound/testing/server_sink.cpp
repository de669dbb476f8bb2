/*
 * Models the playing side of a sound server on the caller's clock. RunTo advances two positions,
 * the frame heard and the frame read ahead of it, and takes the final bytes out of the queue.
 * Answer reports the positions left by the last RunTo, so the server must be run to the moment
 * asked about first.
 */
#include "soundparts/dsound/testing/server_sink.h"

#include <algorithm>

namespace soundparts {

namespace dsound::testing {

using std::chrono::duration_cast;
using std::chrono::microseconds;

std::uint64_t ServerSink::Frames(Clock::duration d) const {
  // Rounds down, and a negative time gives 0: 10 ms at 22050 Hz is 220 frames.
  const auto us = duration_cast<microseconds>(d).count();
  return us <= 0 ? 0 : static_cast<std::uint64_t>(us) * rate_ / 1000000;
}

microseconds ServerSink::Duration(std::uint64_t frames) const {
  return microseconds{static_cast<std::int64_t>(frames * 1000000 / rate_)};
}

void ServerSink::RunTo(Clock::time_point now) {
  if (!Begun(now)) return;
  const std::uint64_t heard = std::max(heard_, Frames(now - begins_));
  // Whole blocks, from the stream's start, as far as the latency reaches past what is heard.
  const std::uint64_t block = std::max<std::uint64_t>(1, Frames(settings_.block));
  // With blocks of 441 frames, a read-ahead of 882 and 100 heard, 982 rounds down to 882. The read
  // position never goes back and stays at least one frame past what is heard.
  const std::uint64_t read =
      std::max({read_, heard + 1, (heard + Frames(settings_.readAhead)) / block * block});
  // Checked before the queue is drained, and counted at most once per call.
  if (read > read_ && read * frameBytes_ > queue_.HeldEnd()) ++underruns_;
  heard_ = heard;
  read_ = read;
  // Where the sink takes back what it read, only what is heard is final.
  const std::uint64_t final = (settings_.takesBack ? heard_ : read_) * frameBytes_;
  if (final > queue_.ReadIndex()) queue_.Read(static_cast<std::size_t>(final - queue_.ReadIndex()));
}

pulse::TimingAnswer ServerSink::Answer(Clock::time_point taken, Clock::time_point arrives) const {
  pulse::TimingAnswer answer;
  answer.playing = Begun(taken);
  answer.readIndex = static_cast<std::int64_t>((answer.playing ? read_ : 0) * frameBytes_);
  answer.writeIndex = static_cast<std::int64_t>(queue_.WriteIndex());
  // Before the start, the latency is the time left until playing begins.
  answer.sinkLatency = answer.playing ? Duration(read_ - heard_)
                                      : duration_cast<microseconds>(begins_ - taken);
  answer.age = duration_cast<microseconds>(arrives - taken);
  return answer;
}

std::optional<microseconds> ServerSink::StreamTime(
    Clock::time_point now, const std::optional<pulse::TimingAnswer>& last) const {
  if (!last || !uncorked_) return std::nullopt;
  // Until an answer says it plays, time counts from the uncork.
  if (!last->playing) return duration_cast<microseconds>(now - *uncorked_);
  return duration_cast<microseconds>(std::max(now, begins_) - begins_);
}

}  // namespace dsound::testing

}  // namespace soundparts
