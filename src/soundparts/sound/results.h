// The texts of DirectSound result codes and the check that turns a failed code into an
// Exception. Texts are single-byte Windows-1252 strings.
#pragma once

#include <string>

#include "soundparts/dsound/dsound.h"

namespace soundparts {

// The text of `code`, or "Unrecognized Error" for a code without one (every positive code).
const std::string& DirectSoundErrorText(HRESULT code) noexcept;

// Raises Exception("<context>: <text>") when `code` is negative; otherwise does nothing.
void CheckResult(const std::string& context, HRESULT code);

}  // namespace soundparts
