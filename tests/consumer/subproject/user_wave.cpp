/*
 * Turns a duration into a sample count, dropping any fraction.
 */
#include "user_wave.h"

namespace user {

long SamplesIn(double seconds, long rate) { return static_cast<long>(seconds * static_cast<double>(rate)); }

}  // namespace user
