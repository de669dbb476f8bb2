// The component model: components with an owner that announces joining and leaving members.
//
// 1. A component created with an owner is appended to the owner's list; then the owner calls
//    Notification(new component, opInsert) on every component in its list, in list order, the
//    new one included.
// 2. When an owned component is destroyed, after its own clean-up, the owner calls
//    Notification(component, opRemove) on every component in its list, the leaving one
//    included, and only then takes it off the list.
// 3. When the owner is destroyed it destroys the components it still owns, last first,
//    without any announcement.
// 4. A component without an owner is announced to nobody.
//
// Main thread only; the model takes no lock. A component with an owner is created with new,
// since the owner deletes it; deleting it earlier takes it out of the owner.
//
// C++ gives an object its base's dynamic type while a base constructor or destructor runs, so
// virtual calls cannot tell what kind of component is joining. Each component class therefore
// has a class record (TComponentClass) that the most-derived constructor hands down to
// TComponent before the component joins its owner; receivers ask InheritsFrom() at insertion
// and compare identities at removal.
#pragma once

#include <cstddef>
#include <vector>

#include "soundparts/vcl/object.h"

namespace soundparts {

enum class TOperation { opInsert, opRemove };

struct TComponentClass {
  const char* name;
  const TComponentClass* parent;

  bool InheritsFrom(const TComponentClass& other) const {
    for (const TComponentClass* c = this; c != nullptr; c = c->parent) {
      if (c == &other) return true;
    }
    return false;
  }
};

// The class record of a component class, made once. Every component class declares, in its
// public part:
//   static const TComponentClass& StaticClass() {
//     return ComponentClassRecord<TDSoundBuffer, TComponent>("TDSoundBuffer");
//   }
template <class Class, class Parent>
const TComponentClass& ComponentClassRecord(const char* name) {
  static const TComponentClass record{name, &Parent::StaticClass()};
  return record;
}

class TComponent : public TObject {
 public:
  static const TComponentClass& StaticClass() {
    static const TComponentClass record{"TComponent", nullptr};
    return record;
  }

  // Joins `owner` (may be null); raises what an announcement raised, having left it again.
  explicit TComponent(TComponent* owner) : TComponent(owner, StaticClass()) {}
  // Deletes the members still owned, last first and unannounced, then leaves the owner.
  ~TComponent() override;

  const TComponentClass& ClassType() const { return *class_; }
  bool InheritsFrom(const TComponentClass& cls) const { return class_->InheritsFrom(cls); }
  template <class T>
  bool Is() const { return InheritsFrom(T::StaticClass()); }

  TComponent* Owner() const { return owner_; }
  std::size_t ComponentCount() const { return components_.size(); }
  TComponent* Components(std::size_t index) const { return components_[index]; }

  // Called by the owner for every member joining (opInsert) or leaving (opRemove).
  virtual void Notification(TComponent* component, TOperation operation);

 protected:
  // For derived classes: `cls` is the most-derived class's record. If an announcement raises
  // while the component joins, it leaves the owner again (announcing its removal, whose own
  // exceptions are swallowed) and the exception goes on to the creator.
  TComponent(TComponent* owner, const TComponentClass& cls);

 private:
  void InsertInto(TComponent* owner);
  void RemoveFromOwner() noexcept;

  const TComponentClass* class_;
  TComponent* owner_ = nullptr;
  std::vector<TComponent*> components_;
};

}  // namespace soundparts
