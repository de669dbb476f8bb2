// The root of the component library's classes and its event-handler type.
#pragma once

namespace soundparts {

namespace vcl {}

class TObject {
 public:
  TObject() = default;
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;
  virtual ~TObject() = default;
};

// An event handler bound to an object: a method of that object called with the sender.
// Two handlers are equal when they name the same method of the same object, so a holder can
// tell whether a handler is still the one it installed. A handler does not own its object:
// clear it where it is stored before the object goes.
class TNotifyEvent {
 public:
  TNotifyEvent() = default;

  // TNotifyEvent::Of<&TMyForm::ButtonClick>(form)
  template <auto Method, class Target>
  static TNotifyEvent Of(Target* target) {
    TNotifyEvent event;
    event.target_ = target;
    event.call_ = [](void* self, TObject* sender) { (static_cast<Target*>(self)->*Method)(sender); };
    return event;
  }

  explicit operator bool() const { return call_ != nullptr; }
  bool Assigned() const { return call_ != nullptr; }
  // Calls the method with `sender`; only when assigned.
  void operator()(TObject* sender) const { call_(target_, sender); }
  const void* Target() const { return target_; }

  friend bool operator==(const TNotifyEvent& a, const TNotifyEvent& b) {
    return a.target_ == b.target_ && a.call_ == b.call_;
  }

 private:
  using Call = void (*)(void* self, TObject* sender);
  void* target_ = nullptr;
  Call call_ = nullptr;
};

}  // namespace soundparts
