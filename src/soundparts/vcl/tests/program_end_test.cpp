// A self-freeing thread still running when the last test returns: the test executable's
// program end (the check that vcl_testing adds) serves its late call and waits for its end.
// This executable has its own main so that it can look after that check has run.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

#include "soundparts/vcl/tests/body_thread.h"

using namespace soundparts;

namespace {

std::atomic<bool> started{false};
std::atomic<bool> callRan{false};
std::atomic<bool> destroyed{false};

TEST(ProgramEnd, SelfFreeingThreadStillRunningWhenTheTestsEnd) {
  started = true;
  new BodyThread([](BodyThread&) { TThread::Synchronize([] { callRan = true; }); }, true,
                 [] { destroyed = true; });
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
  if (result == 0 && started && !(callRan && destroyed)) {
    std::fprintf(stderr, "The self-freeing thread was not served and ended at program end\n");
    return 1;
  }
  return result;
}
