// The modal message box and the application's display of an exception, as replaceable hooks.
// Both default to writing the text to standard error. The demo installs Qt boxes; tests install
// a recorder (see testing/message_recorder.h). Texts are single-byte Windows-1252 strings.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace soundparts {

// Shows `text` in a modal message box and returns when the person closed it. A modal box runs
// a nested loop that goes on serving synchronized calls (TThread::CheckSynchronize). Called
// in the main thread; the hook runs in the calling thread. Inside a call that another thread
// waits for (TThread::InWaitedCall), the box is queued to open right after that call, from the
// main loop, and this returns at once: no box holds that thread.
void ShowMessage(const std::string& text);
// Any thread; an empty hook brings back the default.
void SetShowMessageHook(std::function<void(const std::string& text)> hook);
// The hook installed now (empty for the default), so that a temporary one can restore it.
std::function<void(const std::string& text)> GetShowMessageHook();

// The application's error box for an exception that left an event handler; main thread, the
// hook runs in the calling thread. Put off like ShowMessage inside a call that another thread
// waits for.
void ShowException(const std::exception& error);
// Any thread; an empty hook brings back the default.
void SetShowExceptionHook(std::function<void(const std::string& message)> hook);
std::function<void(const std::string& message)> GetShowExceptionHook();

// Runs `handler` and shows any exception that leaves it through ShowException, so that no
// exception crosses into the window toolkit. Returns whether the handler returned normally.
bool RunHandler(const std::function<void()>& handler);

}  // namespace soundparts
