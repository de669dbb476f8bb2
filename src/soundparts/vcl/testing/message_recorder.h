// Records the texts of message boxes and error boxes instead of showing them.
//
//   vcl_testing::MessageRecorder boxes;          // installs the ShowMessage/ShowException hooks
//   RunTheCodeUnderTest();
//   EXPECT_EQ(boxes.Messages(), (std::vector<std::string>{"SetVolume: ..."}));
//
// By default a box closes at once. A real modal box keeps serving synchronized calls until the
// person closes it; tests that depend on what happens while a box is open can ask for that:
//
//   // Run code inside every box, while it is open; the box closes when the action returns.
//   boxes.WhileOpen([&](const vcl_testing::Box& box) {
//     vcl_testing::ServeUntil([&] { return handlerRan; });   // the worker's step runs in the box
//   });
//
//   // Or keep every box open, serving synchronized calls, until something calls CloseBox()
//   // (a handler that runs inside the box, or another thread):
//   boxes.HoldBoxesOpen();
//
// OpenBoxes() tells a call whether it runs inside a box. The previous hooks come back when the
// recorder is destroyed. Texts are the components' single-byte strings, unconverted.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace soundparts {

namespace vcl_testing {

enum class BoxKind {
  Message,  // ShowMessage: the modal message box
  Error,    // ShowException: the application's error box
};

struct Box {
  BoxKind kind;
  std::string text;

  friend bool operator==(const Box&, const Box&) = default;
};

class MessageRecorder {
 public:
  MessageRecorder();
  ~MessageRecorder();
  MessageRecorder(const MessageRecorder&) = delete;
  MessageRecorder& operator=(const MessageRecorder&) = delete;

  // Every box so far, in the order they opened.
  std::vector<Box> Boxes() const;
  // The texts of the message boxes alone, and of the error boxes alone, in order.
  std::vector<std::string> Messages() const;
  std::vector<std::string> Errors() const;
  void Clear();

  // Runs `action` inside every box from now on, while the box is open (empty: none).
  void WhileOpen(std::function<void(const Box& box)> action);

  // From now on, each box stays open after its action and serves synchronized calls until
  // CloseBox() is called; a box left open longer than the hang guard fails the test and closes.
  void HoldBoxesOpen(bool hold = true);
  // Closes the innermost box that is held open, from any thread; a request made while no box
  // is held closes the next one as soon as it opens.
  void CloseBox();

  // How many boxes are open now (a box opened inside another counts twice).
  int OpenBoxes() const { return openBoxes_.load(); }

 private:
  void Show(BoxKind kind, const std::string& text);

  mutable std::mutex lock_;
  std::vector<Box> boxes_;
  std::function<void(const Box&)> action_;
  bool hold_ = false;
  std::atomic<int> openBoxes_{0};
  std::atomic<int> closeRequests_{0};

  std::function<void(const std::string&)> previousMessageHook_;
  std::function<void(const std::string&)> previousExceptionHook_;
};

}  // namespace vcl_testing

}  // namespace soundparts
