// Texts of the components (exception messages, result texts) are Windows-1252; a console
// expects UTF-8.
#pragma once

#include <string>

namespace example {

// The component text `text` as the console shows it.
inline std::string ConsoleText(const std::string& text) {
  // Printed as it is for now: the components' Windows-1252-to-UTF-8 converter takes over here.
  return text;
}

}  // namespace example
