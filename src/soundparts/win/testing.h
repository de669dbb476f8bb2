// Test access to the handle table's value counter, so that running out of handle values can be
// shown without creating four billion events.
#pragma once

#include <functional>

#include "soundparts/win/windows.h"

namespace soundparts {

namespace win_testing {

// Moves the next handle value forward to `value`. Values only ever move forward, so no value is
// handed out twice; a `value` at or below the next one changes nothing.
void SkipHandleValuesTo(HANDLE value);

// Called in a waiting thread each time a wait is about to block, while the layer's lock is held:
// once it has run, anything done to the wait's objects from another thread happens during the
// wait. It must not call into this layer. Empty to remove.
void SetBlockingWaitHook(std::function<void()> hook);

}  // namespace win_testing

}  // namespace soundparts
