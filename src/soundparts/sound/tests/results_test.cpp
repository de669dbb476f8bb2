/*
 * Checks how DirectSound result codes turn into texts and exceptions. One table pairs codes with
 * their expected texts and serves two tests: one looks up each code through DirectSoundErrorText,
 * the other sends the failing ones through CheckResult, so both must agree on the wording.
 * MessageOf links the two by catching the exception and returning its message. The other tests
 * cover codes outside the table, results that must not raise, and how the context is joined to the
 * text.
 */
#include "soundparts/sound/results.h"

#include <gtest/gtest.h>

#include <string>

#include "soundparts/vcl/exception.h"

namespace soundparts {

namespace {

struct TextCase {
  // Signed, so a code with its top bit set, such as 0x80004005, is negative and counts as a
  // failure.
  HRESULT code;
  std::string text;
};

// Each text byte for byte; 0xB4 is the Windows-1252 acute accent.
const TextCase kTexts[] = {
    {MakeResult(0x00000000), "The request completed successfully."},
    {MakeResult(0x8878000A),
     "The request failed because resources, such as a priority level, were already in use by "
     "another caller."},
    {MakeResult(0x8878001E),
     "The control (volume, pan, and so forth) requested by the caller is not available."},
    {MakeResult(0x80070057), "An invalid parameter was passed to the returning function."},
    {MakeResult(0x88780032), "This function is not valid for the current state of this object."},
    {MakeResult(0x80004005), "An undetermined error occurred inside the DirectSound subsystem."},
    {MakeResult(0x88780046),
     "The caller does not have the priority level required for the function to succeed."},
    {MakeResult(0x8007000E),
     "The DirectSound subsystem could not allocate sufficient memory to complete the caller\xB4s "
     "request."},
    {MakeResult(0x88780064), "The specified wave format is not supported."},
    {MakeResult(0x80004001), "The function called is not supported at this time."},
    {MakeResult(0x88780078), "No sound driver is available for use."},
    {MakeResult(0x88780082), "The object is already initialized."},
    {MakeResult(0x80040110), "The object does not support aggregation."},
    {MakeResult(0x88780096), "The buffer memory has been lost and must be restored."},
    {MakeResult(0x887800A0),
     "Another application has a higher priority level, preventing this call from succeeding."},
    {MakeResult(0x887800AA),
     "The IDirectSound::Initialize method has not been called or has not been called "
     "successfully before other methods were called."},
    {MakeResult(0x80004002), "The requested COM interface is not available."},
};

TEST(DirectSoundErrorText, GivesEachCodeItsText) {
  for (const auto& c : kTexts) {
    EXPECT_EQ(DirectSoundErrorText(c.code), c.text) << std::hex << c.code;
  }
}

TEST(DirectSoundErrorText, OutOfMemoryTextCarriesTheAcuteAccentByte) {
  const std::string& text = DirectSoundErrorText(DSERR_OUTOFMEMORY);
  // The accent is one byte at index 85, after the 79 characters up to "the " and the six of
  // "caller". In UTF-8 it would take two bytes and the size would be 97.
  ASSERT_EQ(text.size(), 96u);
  EXPECT_EQ(static_cast<unsigned char>(text[85]), 0xB4);
  EXPECT_EQ(text.substr(79, 9), "caller\xB4s ");
}

// The lookup needs an exact match: 0x0878000A differs from a known code only in its top bit,
// 0x8878000B only by one. The success code 1 gets the default too, not the text for zero.
TEST(DirectSoundErrorText, GivesTheDefaultForEveryOtherCode) {
  // Positive codes, neighbours of known codes and the extremes.
  for (HRESULT code : {MakeResult(1), MakeResult(0x0878000A), MakeResult(0x8878000B),
                       MakeResult(0x88780000), MakeResult(0x80000000), MakeResult(0x7FFFFFFF),
                       MakeResult(0xFFFFFFFF), E_POINTER}) {
    EXPECT_EQ(DirectSoundErrorText(code), "Unrecognized Error") << std::hex << code;
  }
}

// The sign alone decides, so 1 and the largest positive value pass although they have no text of
// their own.
TEST(CheckResult, ReturnsQuietlyForEveryCodeOfZeroOrMore) {
  for (HRESULT code : {MakeResult(0), MakeResult(1), MakeResult(0x7FFFFFFF)}) {
    EXPECT_NO_THROW(CheckResult("Pufferobjekt anlegen", code)) << code;
  }
}

std::string MessageOf(const std::string& context, HRESULT code) {
  try {
    CheckResult(context, code);
  } catch (const Exception& e) {
    return e.Message();
  }
  // Records the failure without ending the test. The empty string returned next then fails the
  // caller's comparison as well.
  ADD_FAILURE() << "no exception for " << std::hex << code;
  return {};
}

// The separator is added whatever the context holds: an empty one yields a message starting with a
// colon, and one ending in a colon and blank yields two colons.
TEST(CheckResult, RaisesContextColonBlankText) {
  struct Case {
    std::string context;
    HRESULT code;
    std::string message;
  };
  const Case cases[] = {
      {"Pufferobjekt anlegen", DSERR_BUFFERLOST,
       "Pufferobjekt anlegen: The buffer memory has been lost and must be restored."},
      {"Lock", MakeResult(0x80000000), "Lock: Unrecognized Error"},
      {"", DSERR_NODRIVER, ": No sound driver is available for use."},
      // The context goes in unchanged, also with a trailing colon or a Windows-1252 byte.
      {"Pufferformat f\xFCr: ", DSERR_BADFORMAT,
       "Pufferformat f\xFCr: : The specified wave format is not supported."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MessageOf(c.context, c.code), c.message);
  }
}

TEST(CheckResult, ReportsEveryFailureInTheTableWithItsText) {
  for (const auto& c : kTexts) {
    // Skips the row for zero, the table's one code that is not a failure. CheckResult would not
    // raise for it, and MessageOf would report that as an error.
    if (c.code >= 0) continue;
    EXPECT_EQ(MessageOf("x", c.code), "x: " + c.text);
  }
}

}  // namespace

}  // namespace soundparts
