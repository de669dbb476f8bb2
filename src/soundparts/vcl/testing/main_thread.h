// Serving the main thread's synchronized calls in tests, without an event loop and without
// sleeping.
//
//   // The worker hands a step to the main thread; the test serves it and checks the result.
//   ASSERT_TRUE(vcl_testing::ServeUntil([&] { return stepRan; }));
//
// ServeUntil runs every call that TThread::Synchronize or TThread::Queue hands to the main
// thread and blocks between them. It wakes for each queued call, for the end of every started
// TThread and for TThread::WakeMainThread(), and tests the condition after each wake: use it
// for conditions that change through such a call or a thread's end (for anything else, have
// the other thread call TThread::WakeMainThread() after the change).
//
// A hang guard turns a condition that never comes true into a test failure (reported through
// GoogleTest with `what`) instead of a hung test run.
//
// Every test executable that links vcl_testing also waits, after its last test, until every
// started TThread has ended (self-freeing ones included), serving their calls meanwhile, and
// fails if that takes longer than the hang guard.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace soundparts {

namespace vcl_testing {

inline constexpr std::chrono::milliseconds kHangGuard{10000};

// Main thread only. Returns true once `condition` holds; false (after a GoogleTest failure that
// names `what`) when it still does not hold after `guard`.
bool ServeUntil(const std::function<bool()>& condition,
                const std::string& what = "the awaited condition",
                std::chrono::milliseconds guard = kHangGuard);

// Runs what has been handed to the main thread so far; returns whether anything ran.
bool ServePending();

}  // namespace vcl_testing

}  // namespace soundparts
