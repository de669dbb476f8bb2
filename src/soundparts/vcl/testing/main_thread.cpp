/*
 * Serves the main thread's queued calls for tests, either until a condition holds or once, and
 * reports a wait that runs out as a test failure.
 */
#include "soundparts/vcl/testing/main_thread.h"

#include <gtest/gtest.h>

#include "soundparts/vcl/thread.h"

namespace soundparts {

namespace vcl_testing {

bool ServeUntil(const std::function<bool()>& condition, const std::string& what,
                std::chrono::milliseconds guard) {
  const auto deadline = std::chrono::steady_clock::now() + guard;
  if (TThread::ServeSynchronizedCallsUntil(condition, deadline)) return true;
  // Non-fatal: the test runs on, so callers must check the result.
  ADD_FAILURE() << "Gave up waiting for " << what << " after " << guard.count() << " ms";
  return false;
}

bool ServePending() { return TThread::CheckSynchronize(); }

}  // namespace vcl_testing

}  // namespace soundparts
