#include "demo/kept_backdrop.h"

#include <QEvent>
#include <QPainter>
#include <QPointer>
#include <QWidget>
#include <vector>

namespace soundparts {

namespace {

// The widget's ancestors from its parent up to its window.
std::vector<QWidget*> Ancestors(const QWidget* widget) {
  std::vector<QWidget*> chain;
  for (QWidget* a = widget->parentWidget(); a != nullptr; a = a->isWindow() ? nullptr : a->parentWidget()) {
    chain.push_back(a);
  }
  return chain;
}

// What changes an ancestor's look beneath the widget, or where the widget lies on it. A paint
// of the ancestor stands for every other change: whatever changes its look repaints it.
bool ChangesAncestor(QEvent::Type type) {
  switch (type) {
    case QEvent::Paint:
    case QEvent::Resize:
    case QEvent::Move:
    case QEvent::EnabledChange:
    case QEvent::PaletteChange:
    case QEvent::StyleChange:
    case QEvent::FontChange:
    case QEvent::LayoutDirectionChange:
      return true;
    default:
      return false;
  }
}

bool ChangesWidget(QEvent::Type type) {
  return type == QEvent::Resize || type == QEvent::Move || type == QEvent::ParentChange;
}

}  // namespace

KeptBackdrop::KeptBackdrop(QWidget* widget) : QObject(widget), widget_(widget) {
  widget_->setAttribute(Qt::WA_OpaquePaintEvent);
  widget_->installEventFilter(this);
  WatchAncestors(true);
}

void KeptBackdrop::WatchAncestors(bool watch) {
  for (QWidget* ancestor : Ancestors(widget_)) {
    if (watch) {
      ancestor->installEventFilter(this);
    } else {
      ancestor->removeEventFilter(this);
    }
  }
}

bool KeptBackdrop::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (watched != widget_) {
    if (!making_ && ChangesAncestor(type)) picture_ = QPixmap();
    return false;
  }
  // A style may mark the widget as not opaque when it polishes it, which happens after the
  // polish event has passed here: marked again with whatever comes next, before it paints.
  if (!widget_->testAttribute(Qt::WA_OpaquePaintEvent)) widget_->setAttribute(Qt::WA_OpaquePaintEvent);
  if (type == QEvent::Paint) {
    if (picture_.isNull()) MakePicture();
    QPainter painter(widget_);
    painter.drawPixmap(0, 0, picture_);
    return false;  // the widget paints its own content over it
  }
  if (type == QEvent::ParentAboutToChange) WatchAncestors(false);
  if (type == QEvent::ParentChange) WatchAncestors(true);
  if (ChangesWidget(type)) picture_ = QPixmap();
  return false;
}

void KeptBackdrop::MakePicture() {
  const qreal ratio = widget_->devicePixelRatioF();
  QPixmap picture(widget_->size() * ratio);
  picture.setDevicePixelRatio(ratio);
  picture.fill(Qt::transparent);
  making_ = true;
  // The window's background first, then each ancestor's own paint down to the parent, each
  // without its children.
  const std::vector<QWidget*> chain = Ancestors(widget_);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    QWidget* ancestor = *it;
    const QRect area(widget_->mapTo(ancestor, QPoint(0, 0)), widget_->size());
    const QRect shown = area & ancestor->rect();
    if (shown.isEmpty()) continue;
    ancestor->render(&picture, shown.topLeft() - area.topLeft(), QRegion(shown),
                     ancestor->isWindow() ? QWidget::DrawWindowBackground : QWidget::RenderFlags());
  }
  making_ = false;
  picture_ = picture;
}

}  // namespace soundparts
