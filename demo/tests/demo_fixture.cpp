/*
 * Builds each test's surroundings: the manual device and a fresh folder of wave files are in place
 * before the form exists, since the form is made only at the first Form() call. Teardown runs the
 * other way round, ending the form and the sound library before the device is uninstalled and the
 * folder deleted.
 */
#include "demo/tests/demo_fixture.h"

#include <QLabel>
#include <QListWidget>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "soundparts/vcl/testing/main_thread.h"
#include "soundparts/sound/dsound_device.h"

namespace soundparts {

namespace fs = std::filesystem;

void DemoFormTest::SetUp() {
  device_ = dsound::ManualDevice::Install();
  std::string pattern = (fs::temp_directory_path() / "dsdemo-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so the pattern holds the real folder name
  // afterwards.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  folder_ = pattern;
  for (const char* name : {"jump.wav", "walk.wav", "chainsw.wav"}) {
    fs::copy_file(fs::path(DEMO_WAVE_DIR) / name, fs::path(folder_) / name);
  }
}

void DemoFormTest::TearDown() {
  CloseForm();
  dsound::ManualDevice::Uninstall();
  device_.reset();
  // With an error code, a failed deletion does not throw out of the teardown.
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

TDSDemoForm& DemoFormTest::Form() {
  if (!form_) form_ = std::make_unique<TDSDemoForm>(nullptr, folder_ + "/");
  return *form_;
}

void DemoFormTest::CloseForm() {
  form_.reset();
  DirectSoundShutdown();
}

void DemoFormTest::WriteSound(const std::string& name, const std::vector<std::uint8_t>& fileBytes) {
  std::ofstream out(fs::path(folder_) / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(fileBytes.data()), static_cast<std::streamsize>(fileBytes.size()));
}

void DemoFormTest::RemoveSound(const std::string& name) { fs::remove(fs::path(folder_) / name); }

void DemoFormTest::Render(std::uint32_t milliseconds) {
  // 100 ms gives 2205 frames; a fraction is dropped, so 1 ms gives 22.
  device_->Render(kFramesPerSecond * milliseconds / 1000);
}

bool DemoFormTest::ServeUntil(const std::function<bool()>& condition, const std::string& what) {
  return vcl_testing::ServeUntil(condition, what);
}

std::vector<std::string> DemoFormTest::ListEntries(const TDSDemoForm& form) {
  std::vector<std::string> entries;
  for (int i = 0; i < form.ListBox1->count(); ++i) entries.push_back(form.ListBox1->item(i)->text().toStdString());
  return entries;
}

std::string DemoFormTest::Text(const QLabel* label) { return label->text().toStdString(); }

}  // namespace soundparts
