// A TThread that runs a given body, for the tests of this folder.
#pragma once

#include <functional>
#include <utility>

#include "soundparts/vcl/thread.h"

namespace soundparts {

class BodyThread : public TThread {
 public:
  using Body = std::function<void(BodyThread& self)>;

  // Starts at once. A thread that frees itself calls `onDestroyed` from its destructor.
  explicit BodyThread(Body body, bool freeOnTerminate = false,
                      std::function<void()> onDestroyed = {})
      : body_(std::move(body)), onDestroyed_(std::move(onDestroyed)) {
    SetFreeOnTerminate(freeOnTerminate);
    Start();
  }
  ~BodyThread() override {
    if (onDestroyed_) onDestroyed_();
  }

 protected:
  void Execute() override { body_(*this); }

 private:
  Body body_;
  std::function<void()> onDestroyed_;
};

}  // namespace soundparts
