// The check that every test executable linking vcl_testing runs after its last test. See
// main_thread.h; nothing here is for direct use.
#pragma once

namespace soundparts {

namespace vcl_testing::detail {

// Registers, once per process, a GoogleTest environment whose tear-down waits for every
// started TThread to end.
bool RegisterProgramEndCheck();

}  // namespace vcl_testing::detail

}  // namespace soundparts
