// Lets a small widget whose content changes often (the loop's bar, moved on each notification)
// repaint alone, instead of together with everything that its window draws beneath it.
//
// A widget that does not paint every pixel of its own has its parents painted under it on
// every update: for a scroll bar in a group box that is the group box's whole style code (the
// frame image, the title's text layout) each time the bar moves. This keeps what the widget's
// ancestors draw beneath it as a picture, paints that picture as the widget's own background
// and marks the widget opaque, so an update paints the widget alone. The picture is made again
// when an ancestor was painted in the same pass as the widget (an ancestor whose look changes
// is repainted, and its children with it), or changed its state or geometry.
//
// Widgets of the window that are neither the widget's ancestors nor the widget itself are not
// in the picture: meant for a widget that no sibling overlaps (the demo's tests check that of
// the loop's bar).
#pragma once

#include <QObject>
#include <QPixmap>

class QWidget;

namespace soundparts {

class KeptBackdrop final : public QObject {
  Q_OBJECT

 public:
  // Becomes a child of `widget` (which has a parent), so it lives as long as the widget.
  explicit KeptBackdrop(QWidget* widget);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void MakePicture();
  void Forget();
  void WatchAncestors(bool watch);

  QWidget* widget_;
  QPixmap picture_;
  bool makingPicture_ = false;
  bool ancestorPainted_ = false;  // an ancestor was painted since the window's last update request
};

}  // namespace soundparts
