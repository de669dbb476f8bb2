// The components' texts are single-byte Windows-1252 strings; a console program or a log that
// speaks UTF-8 converts them here.
#pragma once

#include <string>
#include <string_view>

namespace soundparts {

// Any thread. Returns `text` as UTF-8: bytes below 0x80 as they are, 0x80-0x9F as the code
// page's own signs (0x80 is the euro sign), the five bytes the code page leaves undefined
// (0x81, 0x8D, 0x8F, 0x90, 0x9D) and 0xA0-0xFF with their Latin-1 meaning. Every byte has a
// meaning, so nothing is dropped or replaced; raises only std::bad_alloc.
std::string Cp1252ToUtf8(std::string_view text);

}  // namespace soundparts
