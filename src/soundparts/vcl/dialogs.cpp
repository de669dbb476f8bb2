#include "soundparts/vcl/dialogs.h"

#include <cstdio>
#include <mutex>
#include <utility>

#include "soundparts/vcl/exception.h"
#include "soundparts/vcl/thread.h"

namespace soundparts {

namespace {

// Hooks are installed by the main thread at start-up and by tests; they are copied out under
// the lock so that a hook may replace itself while it runs.
std::mutex hookLock;
std::function<void(const std::string&)> messageHook;
std::function<void(const std::string&)> exceptionHook;

std::function<void(const std::string&)> Copy(const std::function<void(const std::string&)>& hook) {
  std::lock_guard lock(hookLock);
  return hook;
}

}  // namespace

void ShowMessage(const std::string& text) {
  // A box inside a call that another thread waits for would hold that thread for as long as
  // the box stands open: show it right after the call, from the main loop.
  if (TThread::InWaitedCall()) {
    TThread::Queue([text] { ShowMessage(text); });
    return;
  }
  if (auto hook = Copy(messageHook)) {
    hook(text);
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
}

void SetShowMessageHook(std::function<void(const std::string& text)> hook) {
  std::lock_guard lock(hookLock);
  messageHook = std::move(hook);
}

std::function<void(const std::string& text)> GetShowMessageHook() { return Copy(messageHook); }

void ShowException(const std::exception& error) {
  if (TThread::InWaitedCall()) {
    TThread::Queue([message = std::string(error.what())] { ShowException(Exception(message)); });
    return;
  }
  if (auto hook = Copy(exceptionHook)) {
    hook(error.what());
  } else {
    std::fprintf(stderr, "%s\n", error.what());
  }
}

void SetShowExceptionHook(std::function<void(const std::string& message)> hook) {
  std::lock_guard lock(hookLock);
  exceptionHook = std::move(hook);
}

std::function<void(const std::string& message)> GetShowExceptionHook() {
  return Copy(exceptionHook);
}

bool RunHandler(const std::function<void()>& handler) {
  try {
    handler();
    return true;
  } catch (const std::exception& error) {
    ShowException(error);
  } catch (...) {
    ShowException(Exception("Unknown exception"));
  }
  return false;
}

}  // namespace soundparts
