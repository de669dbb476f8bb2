/*
 * Replaces the message and error boxes by routing both hooks into Show, which stores the text,
 * runs the test's action and may then serve synchronized calls until a close request arrives. The
 * mutex guards the record, action and hold flag, while the counters are atomic. Nested recorders
 * must end in reverse order, since each puts back the hooks it found.
 */
#include "soundparts/vcl/testing/message_recorder.h"

#include <gtest/gtest.h>

#include <utility>

#include "soundparts/vcl/dialogs.h"
#include "soundparts/vcl/testing/main_thread.h"
#include "soundparts/vcl/thread.h"

namespace soundparts {

namespace vcl_testing {

MessageRecorder::MessageRecorder()
    : previousMessageHook_(GetShowMessageHook()), previousExceptionHook_(GetShowExceptionHook()) {
  SetShowMessageHook([this](const std::string& text) { Show(BoxKind::Message, text); });
  SetShowExceptionHook([this](const std::string& text) { Show(BoxKind::Error, text); });
}

MessageRecorder::~MessageRecorder() {
  SetShowMessageHook(std::move(previousMessageHook_));
  SetShowExceptionHook(std::move(previousExceptionHook_));
}

std::vector<Box> MessageRecorder::Boxes() const {
  std::lock_guard lock(lock_);
  return boxes_;
}

std::vector<std::string> MessageRecorder::Messages() const {
  std::vector<std::string> texts;
  for (const Box& box : Boxes()) {
    if (box.kind == BoxKind::Message) texts.push_back(box.text);
  }
  return texts;
}

std::vector<std::string> MessageRecorder::Errors() const {
  std::vector<std::string> texts;
  for (const Box& box : Boxes()) {
    if (box.kind == BoxKind::Error) texts.push_back(box.text);
  }
  return texts;
}

void MessageRecorder::Clear() {
  std::lock_guard lock(lock_);
  boxes_.clear();
}

void MessageRecorder::WhileOpen(std::function<void(const Box&)> action) {
  std::lock_guard lock(lock_);
  action_ = std::move(action);
}

void MessageRecorder::HoldBoxesOpen(bool hold) {
  std::lock_guard lock(lock_);
  hold_ = hold;
}

void MessageRecorder::CloseBox() {
  // Counted before the wake, or the main thread could test too early and block again.
  closeRequests_.fetch_add(1);
  TThread::WakeMainThread();
}

void MessageRecorder::Show(BoxKind kind, const std::string& text) {
  Box box{kind, text};
  std::function<void(const Box&)> action;
  bool hold;
  {
    std::lock_guard lock(lock_);
    boxes_.push_back(box);
    // Copied so the action runs unlocked: it may call Clear or WhileOpen, which take this mutex.
    action = action_;
    hold = hold_;
  }
  ++openBoxes_;
  // Lowers the count even when the action throws.
  struct Closing {
    std::atomic<int>& open;
    ~Closing() { --open; }
  } closing{openBoxes_};

  if (action) action(box);
  // Only the main thread has a loop to keep a box open in.
  if (hold && TThread::IsMainThread()) {
    auto takeCloseRequest = [this] {
      // Takes one request: with 2 pending, the exchange stores 1 and the result is true. A failed
      // exchange reloads pending and retries unless it is 0.
      int pending = closeRequests_.load();
      while (pending > 0 && !closeRequests_.compare_exchange_weak(pending, pending - 1)) {
      }
      return pending > 0;
    };
    ServeUntil(takeCloseRequest, "CloseBox() for the box \"" + text + "\"");
  }
}

}  // namespace vcl_testing

}  // namespace soundparts
