// The message box and the application's error box, as Qt shows them.
#pragma once

#include <QString>
#include <functional>
#include <string>

namespace soundparts {

// Installs the ShowMessage and ShowException hooks: modal boxes with `caption` as title, whose
// nested loop goes on serving the calls that other threads hand to the main thread. The
// previous hooks come back when the object is destroyed.
class QtDialogs {
 public:
  explicit QtDialogs(QString caption);
  ~QtDialogs();
  QtDialogs(const QtDialogs&) = delete;
  QtDialogs& operator=(const QtDialogs&) = delete;

 private:
  std::function<void(const std::string&)> previousMessageHook_;
  std::function<void(const std::string&)> previousExceptionHook_;
};

}  // namespace soundparts
