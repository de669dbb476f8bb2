// Compiled into every executable that links vcl_testing, so that its program-end check is
// registered even when the test uses nothing else of the library.
#include "soundparts/vcl/testing/program_end.h"

namespace soundparts {

namespace {

[[maybe_unused]] const bool programEndCheckRegistered =
    vcl_testing::detail::RegisterProgramEndCheck();

}  // namespace

}  // namespace soundparts
