// In an executable of its own: it uses up the process's handle values.
#include <gtest/gtest.h>

#include "soundparts/win/testing.h"
#include "soundparts/win/windows.h"

namespace soundparts {

namespace {

TEST(HandleExhaustion, CreationFailsInsteadOfWrappingAround) {
  HANDLE early = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(early, 0u);

  win_testing::SkipHandleValuesTo(0xFFFFFFFEu);
  HANDLE last = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  EXPECT_EQ(last, 0xFFFFFFFEu);
  EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, nullptr), 0u);
  EXPECT_EQ(CreateEventA(nullptr, TRUE, TRUE, nullptr), 0u);

  // What was open goes on working.
  EXPECT_TRUE(SetEvent(early));
  EXPECT_EQ(WaitForSingleObject(early, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(last));
  EXPECT_TRUE(CloseHandle(early));
}

}  // namespace

}  // namespace soundparts
