/*
 * Checks handle values and their failure paths, event signal state, and the packing of text into a
 * FOURCC. The event tests create events through the public interface and probe them with zero
 * time-out waits, so a wrong result shows up as a return code instead of a hang. Event states and
 * FOURCC values come from tables that feed parameterized tests, one row per case. One test runs
 * threads against a close to exercise the handle table under contention.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "soundparts/win/windows.h"

namespace soundparts {

namespace {

TEST(Handles, AreThirtyTwoBitValuesNeverHandedOutTwice) {
  static_assert(sizeof(HANDLE) == 4);
  // A 4-byte offset followed by a 4-byte handle packs into 8 bytes. With a pointer-sized handle on
  // a 64-bit build, padding would make the pair 16 bytes and the second assertion would stop the
  // build.
  struct OffsetAndHandle {
    DWORD offset;
    HANDLE handle;
  };
  static_assert(sizeof(OffsetAndHandle) == 8);

  HANDLE first = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(first, 0u);
  ASSERT_TRUE(CloseHandle(first));
  HANDLE second = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  // The first handle is already closed here, which is when a table that recycles values would hand
  // the same one out again. Strictly greater rules that out.
  EXPECT_GT(second, first);
  CloseHandle(second);
}

TEST(Handles, UnsupportedEventsAreRefused) {
  int attributes = 0;
  EXPECT_EQ(CreateEventA(&attributes, FALSE, FALSE, nullptr), 0u);
  EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, "named"), 0u);
}

TEST(Handles, OperationsOnClosedOrUnknownHandlesFailHarmlessly) {
  HANDLE closed = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_TRUE(CloseHandle(closed));
  // Covers a value that was once valid, the 0 that creation returns on failure, the highest 32-bit
  // value, and one far beyond what has been handed out so far.
  for (HANDLE handle : {closed, HANDLE{0}, HANDLE{0xFFFFFFFF}, closed + 1000000}) {
    SCOPED_TRACE(handle);
    EXPECT_FALSE(SetEvent(handle));
    EXPECT_FALSE(ResetEvent(handle));
    EXPECT_FALSE(CloseHandle(handle));
    EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_FAILED);
  }
}

struct EventCase {
  const char* name;
  BOOL manualReset;
  BOOL initialState;
  bool set;
  bool reset;
  DWORD firstWait;
  DWORD secondWait;
};

class EventStates : public ::testing::TestWithParam<EventCase> {};

TEST_P(EventStates, SignalIsConsumedOnlyByAutoReset) {
  const EventCase& c = GetParam();
  HANDLE event = CreateEventA(nullptr, c.manualReset, c.initialState, nullptr);
  ASSERT_NE(event, 0u);
  if (c.set) {
    EXPECT_TRUE(SetEvent(event));
  }
  if (c.reset) {
    EXPECT_TRUE(ResetEvent(event));
  }
  // Two polls in a row tell the reset modes apart: the first takes an auto-reset signal, so
  // AutoSet gives WAIT_OBJECT_0 and then WAIT_TIMEOUT, while ManualSet gives WAIT_OBJECT_0 twice.
  EXPECT_EQ(WaitForSingleObject(event, 0), c.firstWait);
  EXPECT_EQ(WaitForSingleObject(event, 0), c.secondWait);
  EXPECT_TRUE(CloseHandle(event));
}

INSTANTIATE_TEST_SUITE_P(
    Table, EventStates,
    ::testing::Values(
        EventCase{"AutoUnsignalled", FALSE, FALSE, false, false, WAIT_TIMEOUT, WAIT_TIMEOUT},
        EventCase{"AutoInitiallySignalled", FALSE, TRUE, false, false, WAIT_OBJECT_0, WAIT_TIMEOUT},
        EventCase{"AutoSet", FALSE, FALSE, true, false, WAIT_OBJECT_0, WAIT_TIMEOUT},
        EventCase{"AutoSetThenReset", FALSE, FALSE, true, true, WAIT_TIMEOUT, WAIT_TIMEOUT},
        EventCase{"ManualSet", TRUE, FALSE, true, false, WAIT_OBJECT_0, WAIT_OBJECT_0},
        EventCase{"ManualInitiallySignalled", TRUE, TRUE, false, false, WAIT_OBJECT_0,
                  WAIT_OBJECT_0},
        EventCase{"ManualSetThenReset", TRUE, FALSE, true, true, WAIT_TIMEOUT, WAIT_TIMEOUT}),
    [](const auto& info) { return std::string(info.param.name); });

// The audio thread signals events that the main thread may be closing at that moment.
TEST(Handles, SignallingRacesWithClosingFromOtherThreads) {
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    std::vector<std::thread> signallers;
    for (int i = 0; i < 3; ++i) {
      signallers.emplace_back([event] {
        for (int n = 0; n < 20; ++n) {
          // The results are ignored because either outcome is right, depending on whether the
          // close has happened yet.
          SetEvent(event);
          ResetEvent(event);
        }
      });
    }
    EXPECT_TRUE(CloseHandle(event));
    for (auto& t : signallers) t.join();
    // With the close done and the threads joined, the outcome no longer depends on timing: the
    // value must stay dead.
    EXPECT_FALSE(SetEvent(event));
    EXPECT_FALSE(CloseHandle(event));
  }
}

struct FourccCase {
  const char* text;
  FOURCC expected;
};

class Fourcc : public ::testing::TestWithParam<FourccCase> {};

TEST_P(Fourcc, PacksFirstCharacterLowestWithoutChangingCase) {
  // For "RIFF" the bytes from lowest to highest are 52 49 46 46, which read as the number
  // 0x46464952.
  EXPECT_EQ(mmioStringToFOURCC(GetParam().text, 0), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, Fourcc,
                         ::testing::Values(FourccCase{"RIFF", 0x46464952u},
                                           FourccCase{"WAVE", 0x45564157u},
                                           FourccCase{"data", 0x61746164u},
                                           FourccCase{"fmt", 0x20746D66u},    // "fmt "
                                           FourccCase{"Wave", 0x65766157u},   // case kept
                                           FourccCase{"LISTX", 0x5453494Cu},  // first four
                                           FourccCase{"", 0x20202020u}));

}  // namespace

}  // namespace soundparts
