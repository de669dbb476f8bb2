/*
 * Turns each hook call into a modal QMessageBox over the active window; the call returns only once
 * the box is closed.
 */
#include "demo/qt_dialogs.h"

#include <QApplication>
#include <QMessageBox>
#include <utility>

#include "demo/cp1252.h"
#include "soundparts/vcl/dialogs.h"

namespace soundparts {

namespace {

void ShowBox(QMessageBox::Icon icon, const QString& caption, const std::string& text) {
  QMessageBox box(icon, caption, FromCp1252(text), QMessageBox::Ok, QApplication::activeWindow());
  box.exec();
}

}  // namespace

QtDialogs::QtDialogs(QString caption)
    : previousMessageHook_(GetShowMessageHook()), previousExceptionHook_(GetShowExceptionHook()) {
  SetShowMessageHook([caption](const std::string& text) {
    ShowBox(QMessageBox::Information, caption, text);
  });
  // Moving the caption is possible only because the first lambda has already copied it; in the
  // other order, information boxes could lose their title.
  SetShowExceptionHook([caption = std::move(caption)](const std::string& message) {
    ShowBox(QMessageBox::Critical, caption, message);
  });
}

QtDialogs::~QtDialogs() {
  SetShowMessageHook(std::move(previousMessageHook_));
  SetShowExceptionHook(std::move(previousExceptionHook_));
}

}  // namespace soundparts
