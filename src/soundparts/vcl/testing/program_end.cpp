#include "soundparts/vcl/testing/program_end.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "soundparts/vcl/testing/main_thread.h"
#include "soundparts/vcl/thread.h"

namespace soundparts {

namespace vcl_testing::detail {

namespace {

// A thread still running when the process exits could run code of freed objects, so program
// end joins what is left, as the demo does after its event loop.
class ProgramEndCheck : public ::testing::Environment {
 public:
  void TearDown() override {
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    if (!TThread::WaitForAllThreadsUntil(deadline)) {
      ADD_FAILURE() << "Threads were still running " << kHangGuard.count()
                    << " ms after the last test";
    }
  }
};

}  // namespace

bool RegisterProgramEndCheck() {
  static std::atomic<bool> registered{false};
  if (!registered.exchange(true)) ::testing::AddGlobalTestEnvironment(new ProgramEndCheck);
  return true;
}

}  // namespace vcl_testing::detail

}  // namespace soundparts
