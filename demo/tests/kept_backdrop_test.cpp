// The loop's bar repaints alone, and still looks as it would if its group box were painted
// beneath it each time.
#include <QApplication>
#include <QEvent>
#include <QImage>
#include <QPalette>
#include <QScreen>
#include <QStyle>
#include <QStyleFactory>
#include <QWindow>
#include <functional>
#include <memory>

#include "demo/kept_backdrop.h"
#include "demo/tests/demo_fixture.h"

// Shown windows are painted, and the style draws a group box's frame from an image that Qt
// converts on the threads of its pool, which Qt (not built with ThreadSanitizer) keeps in step
// with locks of its own; the C library calls it makes there are not judged.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
#endif

namespace soundparts {

namespace {

using KeptBackdropTest = DemoFormTest;

class PaintCounter final : public QObject {
 public:
  explicit PaintCounter(QObject* watched) { watched->installEventFilter(this); }
  int paints = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
};

// What the window's backing store holds, after every pending update has been painted.
QImage Shown(QWidget& window) {
  QApplication::processEvents();
  return window.screen()->grabWindow(window.winId()).toImage();
}

// A second window with the bar as Qt paints it by default, as the reference.
std::unique_ptr<TDSDemoForm> PlainForm(const std::string& folder) {
  auto form = std::make_unique<TDSDemoForm>(nullptr, folder);
  delete form->LoopBar->findChild<KeptBackdrop*>();
  form->LoopBar->setAttribute(Qt::WA_OpaquePaintEvent, false);
  return form;
}

void ShowBoth(QWidget& a, QWidget& b) {
  for (QWidget* w : {&a, &b}) {
    w->show();
    for (int i = 0; i < 1000 && !w->windowHandle()->isExposed(); ++i) QApplication::processEvents();
    ASSERT_TRUE(w->windowHandle()->isExposed());
  }
}

// The picture holds only the bar's ancestors: a sibling under or over the bar would be lost.
TEST_F(KeptBackdropTest, NoSiblingOverlapsTheBar) {
  const QWidget* bar = Form().LoopBar;
  for (const QObject* child : bar->parentWidget()->children()) {
    const auto* sibling = qobject_cast<const QWidget*>(child);
    if (sibling == nullptr || sibling == bar) continue;
    EXPECT_FALSE(sibling->geometry().intersects(bar->geometry())) << sibling->objectName().toStdString();
  }
}

TEST_F(KeptBackdropTest, TheBarRepaintsAloneAndLooksTheSame) {
  TDSDemoForm& form = Form();
  const auto plain = PlainForm(Folder() + "/");
  ShowBoth(form, *plain);
  ASSERT_EQ(Shown(form), Shown(*plain));

  // The first paint after the window was painted takes the picture; the ones after it use it.
  std::unique_ptr<PaintCounter> boxPaints, windowPaints, barPaints, plainBoxPaints;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    form.LoopBar->setValue(10 + i * 30);
    plain->LoopBar->setValue(10 + i * 30);
    EXPECT_EQ(Shown(form), Shown(*plain));
    if (i == 0) {
      boxPaints = std::make_unique<PaintCounter>(form.GroupBox3);
      windowPaints = std::make_unique<PaintCounter>(&form);
      barPaints = std::make_unique<PaintCounter>(form.LoopBar);
      plainBoxPaints = std::make_unique<PaintCounter>(plain->GroupBox3);
    }
  }
  EXPECT_EQ(barPaints->paints, 3);
  EXPECT_EQ(boxPaints->paints, 0);
  EXPECT_EQ(windowPaints->paints, 0);
  EXPECT_EQ(plainBoxPaints->paints, 3) << "by default the group box is painted beneath each time";
}

TEST_F(KeptBackdropTest, ARepaintElsewhereInTheGroupBoxKeepsThePicture) {
  TDSDemoForm& form = Form();
  const auto plain = PlainForm(Folder() + "/");
  ShowBoth(form, *plain);
  for (TDSDemoForm* f : {&form, plain.get()}) {
    for (QWidget* control : f->WindowedControls()) control->setEnabled(true);
    f->LoopBar->setValue(10);
  }
  ASSERT_EQ(Shown(form), Shown(*plain));

  // What bPlayLoopingClick does before the loop's first notification.
  PaintCounter boxPaints(form.GroupBox3);
  form.bPlayLooping->setEnabled(false);
  plain->bPlayLooping->setEnabled(false);
  EXPECT_EQ(Shown(form), Shown(*plain));
  EXPECT_GE(boxPaints.paints, 1) << "the button's area";
  boxPaints.paints = 0;
  form.LoopBar->setValue(40);
  plain->LoopBar->setValue(40);
  EXPECT_EQ(Shown(form), Shown(*plain));
  EXPECT_EQ(boxPaints.paints, 0);
}

// The style clears the scroll bar's opaque mark when it polishes it, at the first show and
// again when the style is set anew.
TEST_F(KeptBackdropTest, TheBarStaysOpaqueAfterTheStylePolishesItAgain) {
  TDSDemoForm& form = Form();
  const auto plain = PlainForm(Folder() + "/");
  ShowBoth(form, *plain);
  QApplication::setStyle(QStyleFactory::create(QApplication::style()->name()));
  form.LoopBar->setValue(10);
  plain->LoopBar->setValue(10);
  EXPECT_EQ(Shown(form), Shown(*plain));

  PaintCounter boxPaints(form.GroupBox3);
  form.LoopBar->setValue(40);
  plain->LoopBar->setValue(40);
  EXPECT_EQ(Shown(form), Shown(*plain));
  EXPECT_EQ(boxPaints.paints, 0);
}

TEST_F(KeptBackdropTest, TheBackdropFollowsChangesOfWhatLiesBeneath) {
  TDSDemoForm& form = Form();
  const auto plain = PlainForm(Folder() + "/");
  ShowBoth(form, *plain);

  // Each step changes the look beneath the bar, or where the bar lies on it; the bar's next
  // positions are painted over the new look, not over a picture of the old one.
  const std::function<void(TDSDemoForm&)> steps[] = {
      [](TDSDemoForm& f) {
        QPalette palette = f.palette();
        palette.setColor(QPalette::Window, QColor(200, 220, 240));
        f.setPalette(palette);
      },
      [](TDSDemoForm& f) { f.GroupBox3->setEnabled(true); },
      [](TDSDemoForm& f) { f.LoopBar->move(f.LoopBar->x() + 3, f.LoopBar->y() - 2); },
      [](TDSDemoForm& f) { f.GroupBox3->resize(f.GroupBox3->width(), 70); },
      [](TDSDemoForm& f) { f.LoopBar->setEnabled(false); },
  };
  int step = 0;
  for (const auto& change : steps) {
    SCOPED_TRACE(step++);
    change(form);
    change(*plain);
    EXPECT_EQ(Shown(form), Shown(*plain));
    for (int value : {15 * step, 15 * step + 7}) {
      form.LoopBar->setValue(value);
      plain->LoopBar->setValue(value);
      EXPECT_EQ(Shown(form), Shown(*plain));
    }
  }
}

}  // namespace

}  // namespace soundparts
