// The one seam through which a test device stands in for the real output: while a substitute
// is set, every DirectSoundCreate takes its output from it instead of opening SDL. The test
// device itself lives in the testing library (soundparts/dsound/testing/); from the mixer that
// its Open receives it reaches what else it needs (Mixer::ObserveSignals,
// Mixer::SetPositionNotifyOffered).
#pragma once

#include <functional>
#include <memory>

#include "soundparts/dsound/engine/output_device.h"

namespace soundparts {

namespace dsound {

// Sets `*output` and returns DS_OK, or returns the failure that DirectSoundCreate reports.
using OutputSubstitute = std::function<HRESULT(std::unique_ptr<OutputDevice>* output)>;

// Any thread; an empty substitute goes back to the real output. A DirectSoundCreate under way
// keeps the substitute it has taken.
void SetOutputSubstitute(OutputSubstitute substitute);

}  // namespace dsound

}  // namespace soundparts
