// The voices registered with one mixer, linked through the voices themselves, so that
// registering and unregistering allocate nothing under the mixer's lock.
#pragma once

#include <iterator>

#include "soundparts/dsound/engine/voice.h"

namespace soundparts {

namespace dsound {

class VoiceList {
 public:
  class Iterator {
   public:
    using value_type = Voice*;
    using difference_type = std::ptrdiff_t;
    explicit Iterator(Voice* at = nullptr) : at_(at) {}
    Voice* operator*() const { return at_; }
    Iterator& operator++() {
      at_ = at_->nextVoice;
      return *this;
    }
    bool operator==(const Iterator&) const = default;

   private:
    Voice* at_;
  };

  // `voice` must not be in a list already.
  void Add(Voice& voice) noexcept {
    voice.prevVoice = nullptr;
    voice.nextVoice = first_;
    if (first_ != nullptr) first_->prevVoice = &voice;
    first_ = &voice;
  }
  // Harmless for a voice that is not in this list.
  void Remove(Voice& voice) noexcept {
    if (voice.prevVoice != nullptr) {
      voice.prevVoice->nextVoice = voice.nextVoice;
    } else if (first_ == &voice) {
      first_ = voice.nextVoice;
    } else {
      return;
    }
    if (voice.nextVoice != nullptr) voice.nextVoice->prevVoice = voice.prevVoice;
    voice.prevVoice = voice.nextVoice = nullptr;
  }

  Iterator begin() const { return Iterator(first_); }
  Iterator end() const { return Iterator(); }

 private:
  Voice* first_ = nullptr;
};

}  // namespace dsound

}  // namespace soundparts
