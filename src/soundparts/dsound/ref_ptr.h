// One counted reference to a COM-style object, released when the holder lets go of it. One
// RefPtr is used by one thread at a time; the count itself may be shared across threads.
#pragma once

#include <utility>

namespace soundparts {

template <class T>
class RefPtr {
 public:
  RefPtr() = default;
  RefPtr(std::nullptr_t) {}
  // Takes over a reference that the caller already owns (no AddRef).
  static RefPtr Adopt(T* object) {
    RefPtr p;
    p.object_ = object;
    return p;
  }
  // Adds a reference of its own.
  static RefPtr Share(T* object) {
    if (object != nullptr) object->AddRef();
    return Adopt(object);
  }

  RefPtr(const RefPtr& other) : object_(other.object_) {
    if (object_ != nullptr) object_->AddRef();
  }
  RefPtr(RefPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  RefPtr& operator=(RefPtr other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~RefPtr() { Reset(); }

  void Reset() {
    if (T* old = std::exchange(object_, nullptr)) old->Release();
  }
  // Releases the current reference and hands out the slot for an out parameter: the reference
  // that the call stores there then belongs to this RefPtr.
  T** ReleaseAndGetAddressOf() {
    Reset();
    return &object_;
  }
  void** ReleaseAndGetVoidAddress() { return reinterpret_cast<void**>(ReleaseAndGetAddressOf()); }

  // Adds no reference: valid while this RefPtr holds the object.
  T* Get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  friend bool operator==(const RefPtr& a, const RefPtr& b) { return a.object_ == b.object_; }
  friend bool operator==(const RefPtr& a, std::nullptr_t) { return a.object_ == nullptr; }

 private:
  T* object_ = nullptr;
};

}  // namespace soundparts
