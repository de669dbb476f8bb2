// The user's own `wave` library, whose name is also one of the components' layers.
#pragma once

namespace user {

// The number of samples in `seconds` at `rate` samples per second.
long SamplesIn(double seconds, long rate);

}  // namespace user
