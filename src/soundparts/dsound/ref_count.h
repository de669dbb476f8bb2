// The shared reference count of this module's COM-style objects. The last Release hands the
// object to a unique_ptr, which destroys it.
#pragma once

#include <atomic>
#include <memory>

#include "soundparts/dsound/dsound.h"

namespace soundparts {

namespace dsound {

template <class Derived>
class RefCounted {
 protected:
  ULONG AddRefImpl() noexcept { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG ReleaseImpl() noexcept {
    const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) std::unique_ptr<Derived> last(static_cast<Derived*>(this));
    return left;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

}  // namespace dsound

}  // namespace soundparts
