// Lets a small widget whose content changes often (a label that a handler rewrites) repaint
// alone, instead of together with everything that its window draws beneath it.
//
// A widget that does not paint every pixel of its own has its parents painted under it on
// every update: for a label in a group box that is the group box's whole style code (the frame
// image, the title's text layout) each time the label's text changes. This keeps what the
// widget's ancestors draw beneath it as a picture, paints that picture as the widget's own
// background and marks the widget opaque, so an update paints the widget alone. The picture is
// made again when an ancestor was painted in the same pass as the widget (an ancestor whose
// look changes is repainted, and its children with it), or changed its state or geometry.
//
// A label of plain text that cannot be selected or edited also keeps its whole look, backdrop
// and text, for the last few texts it showed, so that going back to one of them (the stream's
// "Load: 0" and "Load: 1") paints a picture instead of laying the text out again. A look is
// told apart by everything of the label that its paint depends on and that can change without
// an event; the rest (font, palette, enabled state, size) comes with an event that drops every
// look. A look is made just after the first paint that shows it.
//
// Widgets of the window that are neither the widget's ancestors nor the widget itself are not
// in the picture: meant for a widget that no sibling overlaps.
#pragma once

#include <QObject>
#include <QPixmap>
#include <QString>
#include <vector>

class QLabel;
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
  struct Look {
    QString key;
    QPixmap picture;
  };

  void MakePicture();
  void Forget();
  // What tells the label's looks apart; empty when none is to be kept (no label, or one whose
  // paint may change without a new text).
  QString LabelKey() const;
  // The label's look for what it shows now; null when none is kept (yet).
  const QPixmap* LabelLook();
  void MakeLook(const QString& key);
  void WatchAncestors(bool watch);

  QWidget* widget_;
  QLabel* label_;  // widget_ as a label, or null
  QPixmap picture_;
  std::vector<Look> looks_;  // the most recent last
  bool makingLook_ = false;  // the label's paint event comes from its look being made
  bool lookDue_ = false;  // a look is to be made once the current paint is over
  bool ancestorPainted_ = false;  // an ancestor was painted since the window's last update request
};

}  // namespace soundparts
