/*
 * Converts Windows-1252 text to a QString by way of UTF-8.
 */
#include "demo/cp1252.h"

#include "soundparts/vcl/cp1252.h"

namespace soundparts {

QString FromCp1252(const std::string& text) { return QString::fromUtf8(Cp1252ToUtf8(text)); }

}  // namespace soundparts
