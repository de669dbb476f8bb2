// The components' texts are single-byte Windows-1252 strings; Qt shows Unicode.
#pragma once

#include <QString>
#include <string>

namespace soundparts {

// Bytes 0x80-0x9F are the code page's own letters and signs (not Latin-1 control codes); the
// five bytes the code page leaves undefined keep their Latin-1 meaning.
QString FromCp1252(const std::string& text);

}  // namespace soundparts
