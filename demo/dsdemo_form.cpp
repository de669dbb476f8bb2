#include "demo/dsdemo_form.h"

#include <QCoreApplication>
#include <QFile>
#include <utility>

#include "demo/kept_backdrop.h"
#include "soundparts/vcl/dialogs.h"

namespace soundparts {

TDSDemoForm* DSDemoForm = nullptr;

namespace {

// The folder of the running executable, with its trailing separator; the current directory
// plays no part.
std::string ExecutableFolder() {
  return QFile::encodeName(QCoreApplication::applicationDirPath()).toStdString() + "/";
}

}  // namespace

TDSDemoForm::TDSDemoForm(QWidget* parent, std::string soundFolder)
    : QWidget(parent),
      TComponent(nullptr, StaticClass()),
      soundFolder_(soundFolder.empty() ? ExecutableFolder() : std::move(soundFolder)) {
  setupUi(this);
  // The loop's bar moves on each of the loop's notifications: it repaints alone, without its
  // group box. The labels that the handlers rewrite cost too little for it.
  new KeptBackdrop(LoopBar);
  if (parent == nullptr) move(429, 154);
  FormCreate(this);
}

TDSDemoForm::~TDSDemoForm() {
  // First of all, while every component still exists: the component model destroys what is
  // left only after this body, without announcing it to the sound device.
  RunHandler([this] { FormDestroy(this); });
  if (DSDemoForm == this) DSDemoForm = nullptr;
}

bool TDSDemoForm::OwnEnabled(const QWidget* control) {
  return !control->testAttribute(Qt::WA_ForceDisabled);
}

std::vector<QWidget*> TDSDemoForm::WindowedControls() const {
  return {bCreateSoundObject, GroupBox1,  bPlayMultiFromList, ListBox1,     bClearBox,
          rSelectSound,       GroupBox2,  bPlayStream,        bStopStream,  VolumeBar,
          GroupBox3,          bPlayLooping, bStopLooping,     LoopBar,      GroupBox4,
          bPlayStatic};
}

int TDSDemoForm::SelectedSoundIndex() const {
  if (rSelectSoundJump->isChecked()) return 0;
  if (rSelectSoundWalk->isChecked()) return 1;
  return -1;
}

HWND TDSDemoForm::NativeHandle() { return reinterpret_cast<HWND>(winId()); }

// The sender of a Qt control's signal is no component, so the handlers get none.
void TDSDemoForm::bCreateSoundObjectClick() { RunHandler([this] { bCreateSoundObjectClick(nullptr); }); }
void TDSDemoForm::bPlayStaticClick() { RunHandler([this] { bPlayStaticClick(nullptr); }); }
void TDSDemoForm::bPlayLoopingClick() { RunHandler([this] { bPlayLoopingClick(nullptr); }); }
void TDSDemoForm::bStopLoopingClick() { RunHandler([this] { bStopLoopingClick(nullptr); }); }
void TDSDemoForm::bPlayMultiFromListClick() { RunHandler([this] { bPlayMultiFromListClick(nullptr); }); }
void TDSDemoForm::bClearBoxClick() { RunHandler([this] { bClearBoxClick(nullptr); }); }
void TDSDemoForm::bPlayStreamClick() { RunHandler([this] { bPlayStreamClick(nullptr); }); }
void TDSDemoForm::bStopStreamClick() { RunHandler([this] { bStopStreamClick(nullptr); }); }
void TDSDemoForm::VolumeBarChange() { RunHandler([this] { VolumeBarChange(nullptr); }); }

}  // namespace soundparts
