// Our umbrella header first: nothing of ours may break what is included after it.
#include <soundparts/soundparts.h>

#include "tests/clash/foreign_headers.h"
#include "tests/clash/users_own_names.h"

int TheirsAfterOurs() {
  Exception mine{INFINITE};
  soundparts::TDSoundBuffer* buffer = nullptr;
  Display* display = nullptr;
  gboolean flag = FALSE;
  return mine.code + (buffer == nullptr) + (display == nullptr) + flag +
         static_cast<int>(soundparts::DSBPN_OFFSETSTOP == 0xFFFFFFFFu);
}
