#include "soundparts/dsound/outputs/output_substitute.h"

#include <mutex>
#include <utility>

#include "soundparts/dsound/outputs/output_factory.h"

namespace soundparts {

namespace dsound {
namespace {

std::mutex substituteMutex;
OutputSubstitute substitute;  // guarded by substituteMutex

}  // namespace

void SetOutputSubstitute(OutputSubstitute replacement) {
  {
    std::lock_guard lock(substituteMutex);
    substitute.swap(replacement);
  }
  // `replacement` holds the old one, freed here outside the lock.
}

HRESULT MakeOutput(std::unique_ptr<OutputDevice>* output) {
  OutputSubstitute current;
  {
    std::lock_guard lock(substituteMutex);
    current = substitute;
  }
  if (current) return current(output);
  *output = MakeSystemOutput();
  return DS_OK;
}

}  // namespace dsound

}  // namespace soundparts
