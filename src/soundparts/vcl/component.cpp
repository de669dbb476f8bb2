#include "soundparts/vcl/component.h"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace soundparts {

TComponent::TComponent(TComponent* owner, const TComponentClass& cls) : class_(&cls) {
  if (owner != nullptr) InsertInto(owner);
}

TComponent::~TComponent() {
  // Rule 3: members go last first and unannounced; each must not find us as its owner.
  while (!components_.empty()) {
    TComponent* member = components_.back();
    components_.pop_back();
    member->owner_ = nullptr;
    delete member;
  }
  RemoveFromOwner();
}

void TComponent::Notification(TComponent* /*component*/, TOperation /*operation*/) {}

void TComponent::InsertInto(TComponent* owner) {
  owner_ = owner;
  owner->components_.push_back(this);
  try {
    // Index-based: a receiver may add members of its own while it is told.
    for (std::size_t i = 0; i < owner->components_.size(); ++i) {
      owner->components_[i]->Notification(this, TOperation::opInsert);
    }
  } catch (...) {
    RemoveFromOwner();
    throw;
  }
}

void TComponent::RemoveFromOwner() noexcept {
  TComponent* owner = owner_;
  if (owner == nullptr) return;
  for (std::size_t i = 0; i < owner->components_.size(); ++i) {
    try {
      owner->components_[i]->Notification(this, TOperation::opRemove);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: removal announcement failed: %s\n", class_->name, e.what());
    } catch (...) {
      std::fprintf(stderr, "%s: removal announcement failed\n", class_->name);
    }
  }
  auto& list = owner->components_;
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
  owner_ = nullptr;
}

}  // namespace soundparts
