#include "demo/kept_backdrop.h"

#include <QEvent>
#include <QPainter>
#include <QWidget>
#include <utility>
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

// A change of state or style that changes how a widget paints.
bool ChangesLook(QEvent::Type type) {
  switch (type) {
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

// What changes an ancestor's look beneath the widget, or where the widget lies on it. Besides
// these, any change of an ancestor's look repaints it, see eventFilter.
bool ChangesAncestor(QEvent::Type type) {
  return type == QEvent::Resize || type == QEvent::Move || ChangesLook(type);
}

bool ChangesWidget(QEvent::Type type) {
  return type == QEvent::Resize || type == QEvent::Move || type == QEvent::ParentChange;
}

}  // namespace

KeptBackdrop::KeptBackdrop(QWidget* widget) : QObject(widget), widget_(widget) {
  // A style may mark the widget as not opaque when it polishes it (the scroll bar's does): so
  // after the polish, and again after each new style's.
  widget_->ensurePolished();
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
    if (makingPicture_) return false;  // the paint events that MakePicture sends
    // An ancestor whose look beneath the widget changes is repainted there, and so is the
    // widget, in the same pass: the ancestor first, as the widget is opaque its region left
    // out. Its other passes paint elsewhere (a button's hover, say) and keep the picture. A
    // pass that the window asks for begins with its update request.
    if (type == QEvent::Paint) ancestorPainted_ = true;
    if (type == QEvent::UpdateRequest && static_cast<QWidget*>(watched)->isWindow()) ancestorPainted_ = false;
    if (ChangesAncestor(type)) Forget();
    return false;
  }
  if (type == QEvent::Paint) {
    if (std::exchange(ancestorPainted_, false)) Forget();
    if (picture_.isNull()) MakePicture();
    QPainter(widget_).drawPixmap(0, 0, picture_);
    return false;  // the widget paints its own content over it
  }
  if (type == QEvent::ParentAboutToChange) WatchAncestors(false);
  if (type == QEvent::ParentChange) WatchAncestors(true);
  if (type == QEvent::StyleChange) widget_->setAttribute(Qt::WA_OpaquePaintEvent);
  if (ChangesWidget(type)) Forget();
  return false;
}

void KeptBackdrop::Forget() { picture_ = QPixmap(); }

void KeptBackdrop::MakePicture() {
  const qreal ratio = widget_->devicePixelRatioF();
  QPixmap picture(widget_->size() * ratio);
  picture.setDevicePixelRatio(ratio);
  // Opaque, like the window's own surface.
  picture.fill(widget_->window()->palette().color(QPalette::Window));
  makingPicture_ = true;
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
  makingPicture_ = false;
  picture_ = picture;
}

}  // namespace soundparts
