// The components' texts are single-byte Windows-1252 strings; Qt shows Unicode.
#pragma once

#include <QString>
#include <string>

namespace soundparts {

// Any thread. The text as Qt shows it, converted by Cp1252ToUtf8.
QString FromCp1252(const std::string& text);

}  // namespace soundparts
