/*
 * Packs four characters into a 32-bit code, first one lowest, padding with spaces: "fmt" gives
 * 0x20746D66.
 */
#include "soundparts/win/windows.h"

namespace soundparts {

FOURCC mmioStringToFOURCC(const char* text, UINT /*flags*/) {
  FOURCC code = 0;
  bool ended = text == nullptr;
  for (int i = 0; i < 4; ++i) {
    unsigned char c = ' ';
    if (!ended) {
      if (text[i] == '\0') {
        // Nothing past the terminator is read.
        ended = true;
      } else {
        c = static_cast<unsigned char>(text[i]);
      }
    }
    code |= static_cast<FOURCC>(c) << (8 * i);
  }
  return code;
}

}  // namespace soundparts
