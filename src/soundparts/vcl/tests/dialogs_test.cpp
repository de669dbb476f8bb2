/*
 * Exercises the message and error boxes through their replaceable hooks: first the default output
 * to standard error, then MessageRecorder in place of the boxes. A recorder takes over the hooks
 * while it lives and gives them back when it ends, so the tests declare their own and the first
 * one runs with none alive. The last test covers the time limit of ServeUntil.
 */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "soundparts/vcl/dialogs.h"
#include "soundparts/vcl/exception.h"
#include "soundparts/vcl/testing/main_thread.h"
#include "soundparts/vcl/testing/message_recorder.h"

namespace soundparts {

namespace {

using vcl_testing::Box;
using vcl_testing::BoxKind;
using vcl_testing::MessageRecorder;

TEST(Dialogs, DefaultsWriteTheTextToStandardError) {
  ::testing::internal::CaptureStderr();
  ShowMessage("Fehler beim Anlegen des DirectSound-Objekts.");
  ShowException(Exception("Use DirectSoundInitialize first"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Fehler beim Anlegen des DirectSound-Objekts.\nUse DirectSoundInitialize first\n");
}

TEST(Dialogs, RunHandlerShowsWhatLeavesTheHandler) {
  MessageRecorder boxes;
  EXPECT_TRUE(RunHandler([] {}));
  EXPECT_FALSE(RunHandler([] { throw Exception("TDSoundBuffer.Play: BufferObject = nil"); }));
  // An int carries no message to show, so the fixed text stands in for it.
  EXPECT_FALSE(RunHandler([] { throw 42; }));
  EXPECT_EQ(boxes.Errors(), (std::vector<std::string>{"TDSoundBuffer.Play: BufferObject = nil",
                                                      "Unknown exception"}));
  EXPECT_EQ(boxes.Messages(), std::vector<std::string>{});
}

TEST(MessageRecorder, RecordsBoxesInOrderAsBytes) {
  MessageRecorder boxes;
  ShowMessage("m\xF6glich");
  ShowException(Exception("caller\xB4s"));
  ShowMessage("second");
  EXPECT_EQ(boxes.Boxes(), (std::vector<Box>{{BoxKind::Message, "m\xF6glich"},
                                             {BoxKind::Error, "caller\xB4s"},
                                             {BoxKind::Message, "second"}}));
  EXPECT_EQ(boxes.Messages(), (std::vector<std::string>{"m\xF6glich", "second"}));
  boxes.Clear();
  EXPECT_TRUE(boxes.Boxes().empty());
}

TEST(MessageRecorder, RestoresTheHooksItReplaced) {
  std::vector<std::string> outer;
  SetShowMessageHook([&](const std::string& text) { outer.push_back(text); });
  {
    MessageRecorder boxes;
    {
      // Nested so that its end has to hand the hook back to the recorder around it, not to the
      // default.
      MessageRecorder inner;
      ShowMessage("to inner");
      EXPECT_EQ(inner.Messages(), std::vector<std::string>{"to inner"});
    }
    ShowMessage("to recorder");
    EXPECT_EQ(boxes.Messages(), std::vector<std::string>{"to recorder"});
  }
  ShowMessage("to outer");
  // The hook refers to `outer`, so it has to go before that vector does.
  SetShowMessageHook({});
  EXPECT_EQ(outer, std::vector<std::string>{"to outer"});
  EXPECT_FALSE(GetShowExceptionHook()) << "the default is back";
}

TEST(MessageRecorder, ActionRunsWhileTheBoxIsOpen) {
  MessageRecorder boxes;
  std::vector<std::string> seen;
  boxes.WhileOpen([&](const Box& box) {
    seen.push_back(box.text + " with " + std::to_string(boxes.OpenBoxes()) + " open");
    // This opens a box from within the action of another, so the action is entered a second time
    // with 2 boxes open; the comparison of the text stops it there.
    if (box.text == "outer") ShowMessage("inner");
  });
  ShowMessage("outer");
  EXPECT_EQ(seen, (std::vector<std::string>{"outer with 1 open", "inner with 2 open"}));
  EXPECT_EQ(boxes.OpenBoxes(), 0);
}

TEST(MessageRecorder, CloseRequestedBeforeAHeldBoxOpensClosesIt) {
  MessageRecorder boxes;
  boxes.HoldBoxesOpen();
  // The request must be remembered: once the held box is open, nothing in this test would close
  // it.
  boxes.CloseBox();
  ShowMessage("closed at once");
  EXPECT_EQ(boxes.Messages(), std::vector<std::string>{"closed at once"});
}

TEST(ServeUntil, GivesUpWithAFailureInsteadOfHanging) {
  // The condition never holds, so only the 1 ms limit ends the wait. The macro intercepts the
  // failure and passes only if it was reported with this text.
  EXPECT_NONFATAL_FAILURE(
      vcl_testing::ServeUntil([] { return false; }, "a call that never comes",
                              std::chrono::milliseconds(1)),
      "Gave up waiting for a call that never comes");
}

}  // namespace

}  // namespace soundparts
