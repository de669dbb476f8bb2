#include "soundparts/dsound/engine/output_life.h"

#include <chrono>
#include <utility>

#include "soundparts/dsound/engine/mixer.h"

namespace soundparts {
namespace dsound {

OutputLife::OutputLife(std::unique_ptr<OutputDevice> output, Mixer& mixer)
    : mixer_(mixer), output_(std::move(output)) {}

OutputLife::~OutputLife() { Stop(); }

namespace {

constexpr std::uint64_t kNeverIdle = ~std::uint64_t{0};

std::uint64_t GraceBytes(const OutputDevice& output, const PcmFormat& format) {
  if (!output.ClosesWhenIdle()) return kNeverIdle;
  return std::uint64_t{format.rate} * format.BlockAlign() * OutputLife::kIdleGraceMs / 1000;
}

}  // namespace

HRESULT OutputLife::Start(const PcmFormat& format) {
  std::uint32_t period = 0;
  idleBytes_.store(0, std::memory_order_relaxed);
  const HRESULT hr = output_->Open(format, mixer_, &period);
  if (FAILED(hr)) return hr;
  // Known once the output is open (which driver it went to).
  graceBytes_.store(GraceBytes(*output_, format), std::memory_order_relaxed);
  {
    std::lock_guard lock(mutex_);
    open_ = true;
    format_ = openedFormat_ = format;
    mixer_.OutputOpened(period);
  }
  keeper_ = std::thread(&OutputLife::Keep, this);
  return DS_OK;
}

void OutputLife::Stop() noexcept {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    answered_.notify_all();
  }
  Ring();
  if (keeper_.joinable()) keeper_.join();
  // The keeper has ended: nothing else touches the output now.
  output_->Close();
  std::lock_guard lock(mutex_);
  open_ = false;
}

bool OutputLife::IdleLongEnough() const noexcept {
  return idleBytes_.load(std::memory_order_relaxed) >= graceBytes_.load(std::memory_order_relaxed) &&
         !mixer_.AnyPlaying();
}

void OutputLife::Keep() noexcept {
  KeepUntilStopped();
  output_->KeeperEnds();
}

void OutputLife::KeepUntilStopped() noexcept {
  for (;;) {
    // Read before looking, so that a ring after the look wakes the wait below.
    const std::uint32_t seen = bell_.load(std::memory_order_acquire);
    enum class Action { kNone, kOpen, kClose } action = Action::kNone;
    PcmFormat format;
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      if (open_ && (mixer_.IsLost() || openedFormat_ != format_ || (!openAsked_ && IdleLongEnough()))) {
        action = Action::kClose;
        open_ = false;  // from here on a caller that wants sound asks for an open
      } else if (!open_ && openAsked_) {
        action = Action::kOpen;
        format = format_;
      }
      busy_ = action != Action::kNone;
      closing_ = action == Action::kClose;
    }
    if (action == Action::kNone) {
      bell_.wait(seen, std::memory_order_acquire);
      continue;
    }
    if (action == Action::kClose) {
      output_->Close();
      std::lock_guard lock(mutex_);
      busy_ = false;
      closing_ = false;
      answered_.notify_all();
      continue;
    }

    // Opening: the output is closed, so no render runs while the mixer changes its format.
    idleBytes_.store(0, std::memory_order_relaxed);
    graceBytes_.store(GraceBytes(*output_, format), std::memory_order_relaxed);
    mixer_.UseFormat(format);
    std::uint32_t period = 0;
    const HRESULT hr = output_->Open(format, mixer_, &period);
    HRESULT fallbackHr = hr;
    std::optional<PcmFormat> fallback;
    if (FAILED(hr)) {
      std::lock_guard lock(mutex_);
      fallback = std::exchange(fallback_, std::nullopt);
    }
    if (fallback) {
      format = *fallback;
      graceBytes_.store(GraceBytes(*output_, format), std::memory_order_relaxed);
      mixer_.UseFormat(format);
      fallbackHr = output_->Open(format, mixer_, &period);
    }
    std::lock_guard lock(mutex_);
    busy_ = false;
    openAsked_ = false;
    fallback_.reset();
    if (SUCCEEDED(fallbackHr)) {
      open_ = true;
      openedFormat_ = format;
      if (fallback) format_ = format;
      mixer_.OutputOpened(period);
    } else {
      mixer_.MarkLost();
    }
    lastHr_ = hr;
    ++answers_;
    answered_.notify_all();
  }
}

OutputLife::Answer OutputLife::WaitForAnswer(std::unique_lock<std::mutex>& lock,
                                             std::uint64_t before) {
  const auto answeredOrStopped = [&] { return answers_ != before || stopped_; };
  const std::chrono::milliseconds limit = output_->AnswerWithin();
  if (limit == std::chrono::milliseconds::max()) {
    answered_.wait(lock, answeredOrStopped);
  } else {
    answered_.wait_for(lock, limit, answeredOrStopped);
  }
  Answer answer;
  answer.answered = answers_ != before;
  answer.open = open_;
  answer.hr = answer.answered ? lastHr_ : DS_OK;
  return answer;
}

OutputLife::Answer OutputLife::AwaitOpenLocked(std::unique_lock<std::mutex>& lock) {
  if (stopped_) return {true, false, DSERR_NODRIVER};
  const std::uint64_t before = answers_;
  openAsked_ = true;
  Ring();
  return WaitForAnswer(lock, before);
}

OutputLife::Answer OutputLife::ChangeFormat(const PcmFormat& format) {
  std::unique_lock lock(mutex_);
  if (stopped_) return {true, false, DSERR_NODRIVER};
  // A close under way ends at once (no render runs after it): then the output is closed and
  // idle, and the new format only waits for the next open.
  answered_.wait(lock, [&] { return !closing_ || stopped_; });
  if (stopped_) return {true, false, DSERR_NODRIVER};
  if (!open_ && !busy_ && !openAsked_) {
    // Closed and idle: the next open is in the new format.
    format_ = format;
    mixer_.UseFormat(format);
    return {true, false, DS_OK};
  }
  fallback_ = openedFormat_;
  format_ = format;
  const std::uint64_t before = answers_;
  openAsked_ = true;
  Ring();
  return WaitForAnswer(lock, before);
}

}  // namespace dsound
}  // namespace soundparts
