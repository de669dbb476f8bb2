/*
 * Sets the style and the 8-point default font for the whole application, which widgets created
 * later inherit.
 */
#include "demo/qt_look.h"

#include <QApplication>
#include <QFont>
#include <QStyleFactory>

namespace soundparts {

void ApplyDemoLook(QApplication& app) {
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  QFont font(QStringLiteral("Liberation Sans"));
  font.setPointSize(8);
  app.setFont(font);
}

}  // namespace soundparts
