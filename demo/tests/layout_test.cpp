// The window as its layout gives it, and its state before the sound device exists.
#include <gtest/gtest-spi.h>

#include <QAbstractButton>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionGroupBox>

#include "demo/cp1252.h"
#include "demo/tests/demo_fixture.h"

namespace soundparts {

namespace {

using LayoutTest = DemoFormTest;

// The three Qt bases share no text accessor, so each is tried by a cast. Other kinds, such as the
// list or a scroll bar, yield a null string, which compares equal to the empty captions in the
// table.
QString Caption(const QWidget* control) {
  if (auto* button = qobject_cast<const QAbstractButton*>(control)) return button->text();
  if (auto* box = qobject_cast<const QGroupBox*>(control)) return box->title();
  if (auto* label = qobject_cast<const QLabel*>(control)) return label->text();
  return {};
}

TEST_F(LayoutTest, ControlsAreCreatedWithTheirParentsPositionsAndCaptions) {
  // Geometry is relative to the parent: Label2 at 123, 16 inside GroupBox2 at 8, 120 stands at
  // 131, 136 in the window. Row order counts too, as it serves as the expected creation order.
  struct Row {
    const char* name;
    const char* parent;
    QRect geometry;
    const char* caption;
  };
  // The labels are a little wider than the classic dialog font needed, so that their texts fit
  // in this font.
  const Row table[] = {
      {"bCreateSoundObject", "DSDemoForm", {16, 8, 145, 25}, "bCreateSoundObject"},
      {"GroupBox1", "DSDemoForm", {184, 8, 137, 313}, "Multiple Static Sounds"},
      {"bPlayMultiFromList", "GroupBox1", {8, 24, 105, 25}, "bPlayMultiFromList"},
      {"ListBox1", "GroupBox1", {8, 136, 113, 169}, ""},
      {"bClearBox", "GroupBox1", {8, 104, 73, 25}, "bClearBox"},
      {"rSelectSound", "GroupBox1", {8, 56, 113, 41}, "rSelectSound"},
      {"GroupBox2", "DSDemoForm", {8, 120, 169, 113}, "Streaming"},
      {"Label2", "GroupBox2", {123, 16, 44, 13}, "Volume:"},
      {"lVolume", "GroupBox2", {124, 32, 44, 13}, "lVolume"},
      {"lStreamPos", "GroupBox2", {12, 88, 64, 13}, "lStreamPos"},
      {"bPlayStream", "GroupBox2", {6, 16, 75, 25}, "bPlayStream"},
      {"bStopStream", "GroupBox2", {6, 48, 75, 25}, "bStopStream"},
      {"VolumeBar", "GroupBox2", {97, 16, 16, 89}, ""},
      {"GroupBox3", "DSDemoForm", {8, 240, 169, 81}, "Looping with Position Feedback"},
      {"bPlayLooping", "GroupBox3", {6, 24, 75, 25}, "bPlayLooping"},
      {"bStopLooping", "GroupBox3", {86, 24, 75, 25}, "bStopLooping"},
      {"LoopBar", "GroupBox3", {8, 56, 153, 16}, ""},
      {"GroupBox4", "DSDemoForm", {8, 48, 129, 65}, "Single Static Sound"},
      {"bPlayStatic", "GroupBox4", {8, 24, 105, 25}, "bPlayStatic"},
  };
  TDSDemoForm& form = Form();
  EXPECT_EQ(form.objectName(), "DSDemoForm");
  EXPECT_EQ(form.windowTitle(), "DirectSound-Demo");
  EXPECT_EQ(form.size(), QSize(332, 325));

  QStringList created;
  // findChildren lists a parent before its children, and siblings in child-list order, which is
  // creation order as long as no widget is raised or lowered. Names without a row, such as the two
  // radio buttons, are passed over.
  for (QWidget* w : form.findChildren<QWidget*>()) {
    for (const Row& row : table) {
      if (w->objectName() == row.name) created << w->objectName();
    }
  }
  QStringList expected;
  for (const Row& row : table) expected << row.name;
  EXPECT_EQ(created, expected) << "creation order";

  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    auto* control = form.findChild<QWidget*>(row.name);
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->parentWidget()->objectName(), row.parent);
    EXPECT_EQ(control->geometry(), row.geometry);
    EXPECT_EQ(Caption(control), row.caption);
  }
}

TEST_F(LayoutTest, SettingsOfTheListRadioGroupAndScrollBars) {
  TDSDemoForm& form = Form();
  EXPECT_EQ(form.ListBox1->count(), 0);
  EXPECT_EQ(form.rSelectSoundJump->text(), "Jump");
  EXPECT_EQ(form.rSelectSoundWalk->text(), "Walk");
  EXPECT_EQ(form.SelectedSoundIndex(), 0);
  EXPECT_LT(form.rSelectSoundJump->x(), form.rSelectSoundWalk->x()) << "two columns";
  EXPECT_EQ(form.rSelectSoundJump->y(), form.rSelectSoundWalk->y());

  struct Bar {
    QScrollBar* bar;
    Qt::Orientation orientation;
    int max, position;
  } bars[] = {{form.VolumeBar, Qt::Vertical, 10000, 5000}, {form.LoopBar, Qt::Horizontal, 100, 0}};
  for (const Bar& b : bars) {
    SCOPED_TRACE(b.bar->objectName().toStdString());
    EXPECT_EQ(b.bar->orientation(), b.orientation);
    EXPECT_EQ(b.bar->minimum(), 0);
    EXPECT_EQ(b.bar->maximum(), b.max);
    EXPECT_EQ(b.bar->value(), b.position);
    EXPECT_EQ(b.bar->singleStep(), 1);
    EXPECT_EQ(b.bar->pageStep(), 1);
  }
}

TEST_F(LayoutTest, TabOrderFollowsTheLayoutWithinEachParent) {
  TDSDemoForm& form = Form();
  // A control enters the chain only if it accepts tab focus, so one of these losing Qt::TabFocus
  // fails the comparison just as a wrong order does.
  const QStringList expected{"bCreateSoundObject", "bPlayMultiFromList", "ListBox1",     "bClearBox",
                             "rSelectSoundJump",   "rSelectSoundWalk",   "bPlayStream",  "bStopStream",
                             "VolumeBar",          "bPlayLooping",       "bStopLooping", "LoopBar",
                             "bPlayStatic"};
  QStringList chain;
  QWidget* w = form.bCreateSoundObject;
  // The focus chain is a ring. The end test comes after the first step because the walk starts on
  // the very widget that ends it.
  do {
    if (expected.contains(w->objectName()) && (w->focusPolicy() & Qt::TabFocus)) chain << w->objectName();
    w = w->nextInFocusChain();
  } while (w != form.bCreateSoundObject);
  EXPECT_EQ(chain, expected);
}

TEST_F(LayoutTest, EveryCaptionFitsItsControl) {
  TDSDemoForm& form = Form();
  // The labels also have to hold what the handlers write into them.
  const struct {
    QWidget* control;
    QString text;
  } runtimeTexts[] = {{form.lVolume, "-2000"}, {form.lStreamPos, "Stopped"}, {form.lStreamPos, "Load: 0"}};
  for (QWidget* control : form.findChildren<QWidget*>()) {
    const QString caption = Caption(control);
    if (caption.isEmpty()) continue;
    SCOPED_TRACE(control->objectName().toStdString());
    const int needed = control->fontMetrics().horizontalAdvance(caption);
    if (auto* box = qobject_cast<QGroupBox*>(control)) {
      // The style works out the title's rectangle from this option, so text and sub-controls are
      // filled in by hand; initFrom() copies only general widget state such as size and font
      // metrics.
      QStyleOptionGroupBox option;
      option.initFrom(box);
      option.text = caption;
      option.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
      const QRect title = box->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, box);
      EXPECT_LE(needed, title.width()) << caption.toStdString();
      // QRect::right() is the last column inside the rectangle, so in a box 129 wide the title may
      // reach column 128.
      EXPECT_LE(title.right(), box->width() - 1) << caption.toStdString();
      continue;
    }
    // What the style draws beside the text is taken off: a push button 75 wide has 69 left for its
    // caption, while a label may use its full width.
    int room = control->width();
    if (qobject_cast<QPushButton*>(control) != nullptr) room -= 6;    // bevel
    if (qobject_cast<QRadioButton*>(control) != nullptr) room -= 20;  // indicator
    EXPECT_LE(needed, room) << caption.toStdString();
  }
  for (const auto& t : runtimeTexts) EXPECT_LE(t.control->fontMetrics().horizontalAdvance(t.text), t.control->width());
}

TEST_F(LayoutTest, BeforeTheDeviceOnlyTheCreateButtonIsEnabled) {
  TDSDemoForm& form = Form();
  for (QWidget* control : form.WindowedControls()) {
    // Equality checks both directions: the create button must be enabled and each other control
    // must not be.
    EXPECT_EQ(TDSDemoForm::OwnEnabled(control), control == form.bCreateSoundObject)
        << control->objectName().toStdString();
  }
  // Guards the loop above, which would pass on an empty list. Sixteen equals the 19 rows of the
  // layout table less its three labels.
  EXPECT_EQ(form.WindowedControls().size(), 16u);
  EXPECT_EQ(Text(form.Label2), "Volume:");
  EXPECT_EQ(Text(form.lVolume), "lVolume");
  EXPECT_EQ(Text(form.lStreamPos), "lStreamPos");
  EXPECT_EQ(form.JumpSound, nullptr);
  EXPECT_EQ(form.WalkSound, nullptr);
  EXPECT_EQ(form.StreamSound, nullptr);
  ASSERT_NE(form.MultiSounds, nullptr);
  EXPECT_TRUE(form.MultiSounds->empty());
  EXPECT_EQ(form.ComponentCount(), 0u) << "nothing touches the sound device yet";
}

// The slot name is misspelt on purpose. A string-based connect is resolved at run time and by
// itself only logs a warning, so this passes only while such Qt warnings are reported as test
// failures. The macro wants exactly one non-fatal failure containing the given text.
TEST_F(LayoutTest, AMisspeltHandlerNameFailsTheTest) {
  TDSDemoForm& form = Form();
  EXPECT_NONFATAL_FAILURE(
      QObject::connect(form.bPlayStatic, SIGNAL(clicked()), &form, SLOT(bPlayStaticClik())),
      "No such slot");
}

TEST_F(LayoutTest, WaveFilesAreLookedUpNextToTheExecutable) {
  // Built without a folder argument to get the default one; both folders are expected to end in a
  // slash.
  TDSDemoForm defaultFolder;
  EXPECT_EQ(defaultFolder.SoundFolder(), QCoreApplication::applicationDirPath().toStdString() + "/");
  EXPECT_EQ(Form().SoundFolder(), Folder() + "/");
}

TEST(Cp1252, HighBytesAreTheCodePagesOwnSigns) {
  // Bytes from 0xA0 up equal Latin-1, so 0xF6 is U+00F6; the range 0x80 to 0x9F differs, with 0x80
  // giving the euro sign, U+20AC. The five bytes that the code page leaves undefined keep their
  // own value as the character. In new rows, mind that a hex escape swallows any hex digit after
  // it: a letter from a to f there needs a split literal.
  const struct {
    std::string bytes;
    QString text;
  } cases[] = {
      {"Nur eine DSound-Komponente m\xF6glich!", QString::fromUtf8("Nur eine DSound-Komponente möglich!")},
      {"Prim\xE4res Format", QString::fromUtf8("Primäres Format")},
      {"caller\xB4s", QString::fromUtf8("caller´s")},
      {"\x80\x85\x8A\x93\x94\x96\x99\x9F", QString::fromUtf8("€…Š“”–™Ÿ")},
      {"\x81\x8D\x8F\x90\x9D", QString(QChar(0x81)) + QChar(0x8D) + QChar(0x8F) + QChar(0x90) + QChar(0x9D)},
      {"", QString()},
  };
  for (const auto& c : cases) EXPECT_EQ(FromCp1252(c.bytes), c.text) << c.bytes;
}

}  // namespace

}  // namespace soundparts
