// A demo window on the hand-clocked audio device, with its wave files in a folder of its own
// and every message box recorded instead of shown.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "demo/dsdemo_form.h"
#include "soundparts/dsound/testing/manual_device.h"
#include "soundparts/vcl/testing/message_recorder.h"

namespace soundparts {

class DemoFormTest : public testing::Test {
 protected:
  static constexpr std::uint32_t kFramesPerSecond = 22050;  // the primary format's rate

  void SetUp() override;
  void TearDown() override;

  // The window, created on first use with the sounds' folder as it stands then.
  TDSDemoForm& Form();
  // Presses bCreateSoundObject.
  void Start() { Form().bCreateSoundObject->click(); }
  // Ends the window as the program does: destroys it, then the final clean-up.
  void CloseForm();

  // Replaces one of the demo's files in the sounds' folder, or removes it.
  void WriteSound(const std::string& name, const std::vector<std::uint8_t>& fileBytes);
  void RemoveSound(const std::string& name);
  std::string Folder() const { return folder_; }

  // Plays `milliseconds` of output through the device.
  void Render(std::uint32_t milliseconds);
  void RenderFrames(std::uint32_t frames) { device_->Render(frames); }
  // Serves the calls that the worker hands to the main thread until `condition` holds.
  bool ServeUntil(const std::function<bool()>& condition, const std::string& what);

  static std::vector<std::string> ListEntries(const TDSDemoForm& form);
  static std::string Text(const QLabel* label);

  std::shared_ptr<dsound::ManualDevice> device_;
  vcl_testing::MessageRecorder boxes_;

 private:
  std::string folder_;
  std::unique_ptr<TDSDemoForm> form_;
};

}  // namespace soundparts
