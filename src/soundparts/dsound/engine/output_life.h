// When the mixer's output is open. It opens with the DirectSound object, closes once nothing
// has played for a grace time (an open output costs a wake-up every period even when it only
// plays silence), and opens again on the next Play; after a loss it opens again on Restore.
//
// Every open and close after the first runs on one keeper thread, and a caller waits for its
// answer at most the device's answer limit: a sound server that takes seconds to refuse a
// connection never holds the caller's thread that long. The keeper blocks on an atomic doorbell
// without a time-out; the output's thread rings it when it has rendered the grace time of silence,
// so no timer runs while the output is idle.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "soundparts/dsound/engine/output_device.h"
#include "soundparts/dsound/engine/pcm_format.h"

namespace soundparts {
namespace dsound {

class Mixer;

class OutputLife {
 public:
  // Silence rendered before the output closes. Longer than what the output and the sound
  // server still hold queued (about 0.1 s), so the end of the last sound is heard before the
  // stream goes; long enough that a restarted stream or a run of clicks keeps the output open;
  // short enough that the grace costs no more CPU than the close and reopen it saves.
  static constexpr std::uint32_t kIdleGraceMs = 1000;

  // Takes the output; nothing is opened yet. `mixer` must outlive this object.
  OutputLife(std::unique_ptr<OutputDevice> output, Mixer& mixer);
  ~OutputLife();
  OutputLife(const OutputLife&) = delete;
  OutputLife& operator=(const OutputLife&) = delete;

  // Creation only: opens the output in `format` in the caller's thread, so that a missing
  // output fails the DirectSound object, then starts the keeper. Throws std::system_error when
  // no thread can be started.
  HRESULT Start(const PcmFormat& format);
  // Closes the output for good and ends the keeper; waits for an open or close under way.
  void Stop() noexcept;

  // The caller's side (any thread but the output's thread). Lock() orders a caller's change of
  // what plays against the keeper's decision to close.
  std::unique_lock<std::mutex> Lock() { return std::unique_lock(mutex_); }
  // Under Lock(): the output is open and stays so while the lock is held.
  bool IsOpenLocked() const { return open_; }

  struct Answer {
    bool answered = false;  // false: the open is still under way after the answer limit
    bool open = false;      // the output is open now
    HRESULT hr = DS_OK;     // the open's result once answered
  };
  // Under Lock(): asks the keeper to open the output (or reopen it after a loss) and waits up
  // to the device's answer limit. The lock is released while waiting.
  Answer AwaitOpenLocked(std::unique_lock<std::mutex>& lock);
  // Switches the output to `format`: directly while the output is closed and nothing is being
  // opened, otherwise by a reopen on the keeper, answered like AwaitOpenLocked. A reopen that
  // fails goes back to the format before; should that fail too, the mixer is marked lost.
  Answer ChangeFormat(const PcmFormat& format);

  // The output's thread, after each render: counts silence towards the grace time.
  void Rendered(std::size_t bytes, bool playing) noexcept {
    if (playing) {
      idleBytes_.store(0, std::memory_order_relaxed);
      return;
    }
    const std::uint64_t before = idleBytes_.load(std::memory_order_relaxed);
    const std::uint64_t grace = graceBytes_.load(std::memory_order_relaxed);
    if (before >= grace) return;
    idleBytes_.store(before + bytes, std::memory_order_relaxed);
    if (before + bytes >= grace) Ring();
  }
  // A voice started: the grace time begins again once it ends (any thread, under the mixer's
  // lock or not).
  void NoteActivity() noexcept { idleBytes_.store(0, std::memory_order_relaxed); }
  // Wakes the keeper to look again (any thread, also the output's thread: no lock is taken).
  void Ring() noexcept {
    bell_.fetch_add(1, std::memory_order_release);
    bell_.notify_one();
  }

 private:
  // The keeper thread: opens and closes until stopped, then lets the output drop what it kept
  // for the thread.
  void Keep() noexcept;
  void KeepUntilStopped() noexcept;
  bool IdleLongEnough() const noexcept;
  Answer WaitForAnswer(std::unique_lock<std::mutex>& lock, std::uint64_t before);

  Mixer& mixer_;
  const std::unique_ptr<OutputDevice> output_;
  std::atomic<std::uint32_t> bell_{0};
  std::atomic<std::uint64_t> idleBytes_{0};
  std::atomic<std::uint64_t> graceBytes_{~std::uint64_t{0}};

  std::mutex mutex_;  // never held while the output opens or closes, never by the output's thread
  std::condition_variable answered_;
  // Guarded by mutex_.
  bool open_ = false;       // the output is open and stays so until the keeper decides otherwise
  bool busy_ = false;       // the keeper is inside an open or a close
  bool closing_ = false;    // ... a close
  bool openAsked_ = false;  // a caller waits for the output to open
  bool stopped_ = false;
  PcmFormat format_;                  // what the output is to be opened in
  PcmFormat openedFormat_;            // what it is open in
  std::optional<PcmFormat> fallback_;  // what to go back to should format_ fail to open
  std::uint64_t answers_ = 0;         // opens tried so far, each answering every caller waiting
  HRESULT lastHr_ = DS_OK;

  std::thread keeper_;
};

}  // namespace dsound
}  // namespace soundparts
