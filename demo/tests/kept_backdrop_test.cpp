// What the handlers change while sound plays repaints alone, and still looks as it would if its
// group box were painted beneath it each time.
#include <QApplication>
#include <QEvent>
#include <QImage>
#include <QPalette>
#include <QScreen>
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

// A second window with the labels as Qt paints them by default, as the reference.
std::unique_ptr<TDSDemoForm> PlainForm(const std::string& folder) {
  auto form = std::make_unique<TDSDemoForm>(nullptr, folder);
  for (QWidget* widget : std::initializer_list<QWidget*>{form->lStreamPos, form->lVolume, form->LoopBar}) {
    delete widget->findChild<KeptBackdrop*>();
    widget->setAttribute(Qt::WA_OpaquePaintEvent, false);
  }
  return form;
}

void ShowBoth(QWidget& a, QWidget& b) {
  for (QWidget* w : {&a, &b}) {
    w->show();
    for (int i = 0; i < 1000 && !w->windowHandle()->isExposed(); ++i) QApplication::processEvents();
    ASSERT_TRUE(w->windowHandle()->isExposed());
  }
}

TEST_F(KeptBackdropTest, WhatTheHandlersChangeRepaintsAloneAndLooksTheSame) {
  TDSDemoForm& form = Form();
  const auto plain = PlainForm(Folder() + "/");
  ShowBoth(form, *plain);
  ASSERT_EQ(Shown(form), Shown(*plain));

  const struct {
    const char* name;
    std::function<QWidget*(TDSDemoForm&)> widget;
    std::function<void(TDSDemoForm&, int)> change;
  } cases[] = {
      {"lStreamPos", [](TDSDemoForm& f) { return f.lStreamPos; },
       [](TDSDemoForm& f, int i) {
         f.lStreamPos->setText(i == 3 ? QStringLiteral("Stopped") : QStringLiteral("Load: %1").arg(i % 2));
       }},
      {"lVolume", [](TDSDemoForm& f) { return f.lVolume; },
       [](TDSDemoForm& f, int i) { f.lVolume->setText(QString::number(-1000 - 350 * i)); }},
      {"LoopBar", [](TDSDemoForm& f) { return f.LoopBar; },
       [](TDSDemoForm& f, int i) { f.LoopBar->setValue(10 + i * 30); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget* widget = c.widget(form);
    // The first paint after the window was painted takes the picture; the ones after it use it.
    std::unique_ptr<PaintCounter> boxPaints, windowPaints, widgetPaints, plainBoxPaints;
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      c.change(form, i);
      c.change(*plain, i);
      EXPECT_EQ(Shown(form), Shown(*plain));
      if (i == 0) {
        boxPaints = std::make_unique<PaintCounter>(widget->parentWidget());
        windowPaints = std::make_unique<PaintCounter>(&form);
        widgetPaints = std::make_unique<PaintCounter>(widget);
        plainBoxPaints = std::make_unique<PaintCounter>(c.widget(*plain)->parentWidget());
      }
    }
    EXPECT_GE(widgetPaints->paints, 3);  // a label also paints into the pictures of its looks
    EXPECT_EQ(boxPaints->paints, 0);
    EXPECT_EQ(windowPaints->paints, 0);
    EXPECT_EQ(plainBoxPaints->paints, 3) << "by default the group box is painted beneath each time";
  }
}

TEST_F(KeptBackdropTest, ARepaintElsewhereInTheGroupBoxKeepsThePicture) {
  TDSDemoForm& form = Form();
  const auto plain = PlainForm(Folder() + "/");
  ShowBoth(form, *plain);
  for (TDSDemoForm* f : {&form, plain.get()}) {
    for (QWidget* control : f->WindowedControls()) control->setEnabled(true);
  }
  form.lStreamPos->setText(QStringLiteral("Load: 0"));
  plain->lStreamPos->setText(QStringLiteral("Load: 0"));
  ASSERT_EQ(Shown(form), Shown(*plain));

  // What bPlayStreamClick does before the stream's first refill.
  PaintCounter boxPaints(form.GroupBox2);
  form.bPlayStream->setEnabled(false);
  plain->bPlayStream->setEnabled(false);
  EXPECT_EQ(Shown(form), Shown(*plain));
  EXPECT_GE(boxPaints.paints, 1) << "the button's area";
  boxPaints.paints = 0;
  form.lStreamPos->setText(QStringLiteral("Load: 1"));
  plain->lStreamPos->setText(QStringLiteral("Load: 1"));
  EXPECT_EQ(Shown(form), Shown(*plain));
  EXPECT_EQ(boxPaints.paints, 0);
}

TEST_F(KeptBackdropTest, TheBackdropFollowsChangesOfWhatLiesBeneath) {
  TDSDemoForm& form = Form();
  const auto plain = PlainForm(Folder() + "/");
  ShowBoth(form, *plain);

  // Each step changes the look beneath the labels, or a label's own; the texts shown after it
  // (shown before it too) are painted with the new look, not from a picture of the old one.
  const std::function<void(TDSDemoForm&)> steps[] = {
      [](TDSDemoForm& f) {
        QPalette palette = f.palette();
        palette.setColor(QPalette::Window, QColor(200, 220, 240));
        f.setPalette(palette);
      },
      [](TDSDemoForm& f) {
        f.GroupBox2->setEnabled(true);
        f.GroupBox3->setEnabled(true);
      },
      [](TDSDemoForm& f) { f.lStreamPos->move(f.lStreamPos->x() + 3, f.lStreamPos->y() - 2); },
      [](TDSDemoForm& f) { f.GroupBox2->resize(f.GroupBox2->width(), 104); },
      // The label's own look, with the texts it showed before.
      [](TDSDemoForm& f) { f.lStreamPos->setAlignment(Qt::AlignRight | Qt::AlignVCenter); },
      [](TDSDemoForm& f) { f.lStreamPos->setIndent(7); },
      [](TDSDemoForm& f) {
        QFont font = f.lStreamPos->font();
        font.setBold(true);
        f.lStreamPos->setFont(font);
      },
      [](TDSDemoForm& f) { f.lStreamPos->setEnabled(false); },
  };
  int step = 0;
  for (const auto& change : steps) {
    SCOPED_TRACE(step++);
    change(form);
    change(*plain);
    EXPECT_EQ(Shown(form), Shown(*plain));
    const QString text = QStringLiteral("Load: %1").arg(step % 2);
    form.lStreamPos->setText(QStringLiteral("Load: %1").arg(1 - step % 2));
    plain->lStreamPos->setText(QStringLiteral("Load: %1").arg(1 - step % 2));
    EXPECT_EQ(Shown(form), Shown(*plain));
    form.lStreamPos->setText(text);
    plain->lStreamPos->setText(text);
    EXPECT_EQ(Shown(form), Shown(*plain));
    form.lVolume->setText(QString::number(-step));
    plain->lVolume->setText(QString::number(-step));
    EXPECT_EQ(Shown(form), Shown(*plain));
    form.LoopBar->setValue(20 * step);
    plain->LoopBar->setValue(20 * step);
    EXPECT_EQ(Shown(form), Shown(*plain));
  }
}

}  // namespace

}  // namespace soundparts
