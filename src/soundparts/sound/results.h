// The texts of DirectSound result codes and the check that turns a failed code into an
// Exception. Texts are single-byte Windows-1252 strings (Cp1252ToUtf8 for a UTF-8 terminal).
#pragma once

#include <string>

#include "soundparts/dsound/dsound.h"

namespace soundparts {

// Any thread. The text of `code`, or "Unrecognized Error" for a code without one (every
// positive code). The reference stays valid for the life of the program.
const std::string& DirectSoundErrorText(HRESULT code) noexcept;

// Any thread. Raises Exception("<context>: <text>") when `code` is negative; otherwise does
// nothing.
void CheckResult(const std::string& context, HRESULT code);

}  // namespace soundparts
