/*
 * Maps DirectSound result codes to readable text and raises an Exception for failed ones. A
 * constant table pairs codes with literals; on first use its texts are copied, index for index,
 * into strings with one extra slot for the fallback. A lookup searches the table by code and
 * returns the string at the same index, while the check looks up a text only for a failure.
 */
#include "soundparts/sound/results.h"

#include <array>
#include <utility>

#include "soundparts/vcl/exception.h"

namespace soundparts {

namespace {

struct ResultText {
  HRESULT code;
  const char* text;
};

// The texts are Windows-1252 bytes: 0xB4 is the acute accent in "caller\xB4s".
constexpr std::array<ResultText, 17> kResultTexts{{
    {DS_OK, "The request completed successfully."},
    {DSERR_ALLOCATED,
     "The request failed because resources, such as a priority level, were already in use by "
     "another caller."},
    {DSERR_CONTROLUNAVAIL,
     "The control (volume, pan, and so forth) requested by the caller is not available."},
    {DSERR_INVALIDPARAM, "An invalid parameter was passed to the returning function."},
    {DSERR_INVALIDCALL, "This function is not valid for the current state of this object."},
    {DSERR_GENERIC, "An undetermined error occurred inside the DirectSound subsystem."},
    {DSERR_PRIOLEVELNEEDED,
     "The caller does not have the priority level required for the function to succeed."},
    {DSERR_OUTOFMEMORY,
     "The DirectSound subsystem could not allocate sufficient memory to complete the caller\xB4s "
     "request."},
    {DSERR_BADFORMAT, "The specified wave format is not supported."},
    {DSERR_UNSUPPORTED, "The function called is not supported at this time."},
    {DSERR_NODRIVER, "No sound driver is available for use."},
    {DSERR_ALREADYINITIALIZED, "The object is already initialized."},
    {DSERR_NOAGGREGATION, "The object does not support aggregation."},
    {DSERR_BUFFERLOST, "The buffer memory has been lost and must be restored."},
    {DSERR_OTHERAPPHASPRIO,
     "Another application has a higher priority level, preventing this call from succeeding."},
    {DSERR_UNINITIALIZED,
     "The IDirectSound::Initialize method has not been called or has not been called "
     "successfully before other methods were called."},
    {DSERR_NOINTERFACE, "The requested COM interface is not available."},
}};

// Built once, on first use, so callers may keep the reference for the life of the program.
const std::array<std::string, kResultTexts.size() + 1>& Texts() {
  static const auto texts = [] {
    std::array<std::string, kResultTexts.size() + 1> all;
    // Slot i must hold the text of table entry i, because the lookup finds an index in one array
    // and uses it in the other. The 17 entries fill slots 0 to 16, and slot 17 is left for the
    // fallback.
    for (std::size_t i = 0; i < kResultTexts.size(); ++i) all[i] = kResultTexts[i].text;
    all.back() = "Unrecognized Error";
    return all;
  }();
  return texts;
}

}  // namespace

const std::string& DirectSoundErrorText(HRESULT code) noexcept {
  const auto& texts = Texts();
  for (std::size_t i = 0; i < kResultTexts.size(); ++i) {
    if (kResultTexts[i].code == code) return texts[i];
  }
  return texts.back();
}

void CheckResult(const std::string& context, HRESULT code) {
  // SUCCEEDED tests only the sign, so a positive code passes silently although its text would be
  // the fallback.
  if (SUCCEEDED(code)) return;
  // With the context "Play" and DSERR_BUFFERLOST the message reads "Play: The buffer memory has
  // been lost and must be restored."
  throw Exception(context + ": " + DirectSoundErrorText(code));
}

}  // namespace soundparts
