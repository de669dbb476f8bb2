// Our umbrella header after everything else: their macros are defined while ours are read.
#include "tests/clash/foreign_headers.h"
#include "tests/clash/users_own_names.h"

#include <soundparts/soundparts.h>

int OursAfterTheirs() {
  Exception mine{INFINITE};
  TStream stream;
  soundparts::TMemoryStream ours;
  const BOOL x11 = TRUE;  // Xmd's BOOL, glib's TRUE
  const soundparts::DWORD stop = soundparts::DSBPN_OFFSETSTOP;
  return mine.code + stream.Size() + static_cast<int>(ours.Size()) + x11 +
         static_cast<int>(stop == 0xFFFFFFFFu);
}
