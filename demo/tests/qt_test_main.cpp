// Runs the demo's tests inside a QApplication on the offscreen platform, and fails any test in
// which Qt warns about a connection: the layout binds its handlers by name, and a misspelt name
// only shows up as such a warning at run time.
#include <gtest/gtest.h>

#include <QApplication>
#include <QString>
#include <cstdio>

#include "demo/qt_look.h"

using namespace soundparts;

namespace {

QtMessageHandler previousHandler = nullptr;

void FailOnConnectionWarnings(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  // Qt follows each failed connection with lines naming the sender and receiver; one failure
  // per fault is enough.
  const bool detail = message.contains(QStringLiteral("(sender name:")) ||
                      message.contains(QStringLiteral("(receiver name:"));
  const bool aboutConnections = message.contains(QStringLiteral("QObject::connect")) ||
                                message.contains(QStringLiteral("connectSlotsByName"));
  if (type != QtDebugMsg && type != QtInfoMsg && aboutConnections && !detail) {
    ADD_FAILURE() << "Qt: " << message.toStdString();
  }
  if (previousHandler != nullptr) previousHandler(type, context, message);
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  testing::InitGoogleTest(&argc, argv);
  previousHandler = qInstallMessageHandler(FailOnConnectionWarnings);
  QApplication app(argc, argv);
  ApplyDemoLook(app);
  return RUN_ALL_TESTS();
}
