// The sounds of the soak and their notification handlers, in the demo's manner: a short
// looping buffer with 50 positions, an 11025 Hz loop with 6, a stream that starts again at
// each end, and one-shot copies that free themselves on their stop notification. Everything
// goes through the components' public interface and runs in the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/soak/delivery_stats.h"
#include "bench/soak/position_tracker.h"
#include "soundparts/vcl/component.h"

namespace soundparts {
class TDSoundBuffer;
class TDSoundStreamBuffer;
}  // namespace soundparts

namespace soundparts::soak {

struct ScenarioFiles {
  std::string loop;      // 0.25 s, 22050 Hz
  std::string slowLoop;  // 11025 Hz
  std::string stream;    // the pattern
};

class Scenario {
 public:
  // Main thread, with the device created. Loads the sounds and starts the loops and the
  // stream. Raises (std::exception) naming what could not be set up.
  Scenario(TComponent* owner, const ScenarioFiles& files, double lateMs);
  ~Scenario();
  Scenario(const Scenario&) = delete;
  Scenario& operator=(const Scenario&) = delete;

  // Main thread, at each timer tick: follows the cursors, starts copies (while `spawn`), and
  // gives up on a copy or a stream stop whose notification is long overdue (counted lost).
  void Tick(Clock::time_point now, bool spawn);
  std::size_t CopiesAlive() const { return copies_.size(); }
  // Main thread, at the end: the positions passed more than half a second before the last
  // reading that never arrived count as lost.
  void Finish(Clock::time_point now);

  struct Row {
    std::string name;
    const DeliveryStats* stats;
  };
  std::vector<Row> Rows() const;
  std::uint64_t StreamPlays() const { return streamPlays_; }
  std::uint64_t CursorGaps() const;
  std::uint64_t MaxEventsExceeded() const { return maxEventsExceeded_; }
  // Texts of failures met while running (a play refused, a handler that raised, ...).
  const std::vector<std::string>& Failures() const { return failures_; }
  void Fail(std::string text);

 private:
  struct Loop {
    TDSoundBuffer* buffer = nullptr;  // owned by the owner component
    std::unique_ptr<PositionTracker> tracker;
    double seconds = 0;
  };
  struct Copy {
    TDSoundBuffer* buffer = nullptr;  // owned by the owner component until it frees itself
    Clock::time_point started;
    double seconds = 0;
  };

  Loop LoadLoop(const std::string& file, std::uint32_t positions);
  void StartStream(Clock::time_point now);
  void StartCopy(Clock::time_point now);
  void LoopNotify(TObject* sender);
  void StreamNotify(TObject* sender);
  void CopyNotify(TObject* sender);
  void CountMaxEventsExceeded(TObject* sender);

  TComponent* const owner_;
  const double lateMs_;
  std::vector<Loop> loops_;
  TDSoundStreamBuffer* stream_ = nullptr;
  std::unique_ptr<PositionTracker> streamTracker_;
  DeliveryStats streamStops_;
  bool streamPlaying_ = false;  // a play of the stream stands: its stop is still to come
  bool streamStopped_ = false;  // ... and it has stopped itself; the stop is due
  Clock::time_point streamStoppedAt_{};
  std::uint64_t streamPlays_ = 0;
  std::vector<Copy> copies_;
  DeliveryStats copyStops_;
  std::uint64_t copiesStarted_ = 0;
  Clock::time_point nextCopy_{};
  std::uint64_t maxEventsExceeded_ = 0;
  std::vector<std::string> failures_;
};

}  // namespace soundparts::soak
