#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>

namespace oxmere::platform::objc {

class Class;

// The root of the object model: a reference-counted object that belongs to a
// class of the class run time. Objects start with one reference owned by whoever
// made them (Ref::adopt); retain/release may be called from any thread.
//
// Raw `NSObject*` pointers (`id`) are borrowed: valid while some reference is held.
// A callee that keeps an object it was handed retains it (Ref::retain).
class NSObject {
 public:
  NSObject(const NSObject&) = delete;
  NSObject& operator=(const NSObject&) = delete;
  virtual ~NSObject() = default;

  // The object's class; a class object answers itself.
  Class* getClass() const { return class_; }

  void retain() const { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() const {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  long retainCount() const { return refs_.load(std::memory_order_relaxed); }

  // Value equality for the value classes, identity for everything else.
  virtual bool isEqual(const NSObject& other) const { return this == &other; }
  virtual std::string description() const;

 protected:
  explicit NSObject(Class* cls) : class_(cls) {}
  void setClass(Class* cls) { class_ = cls; }

 private:
  Class* class_;
  mutable std::atomic<long> refs_{1};
};

using id = NSObject*;

// An owning pointer to an object: copying retains, destruction releases.
template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}  // NOLINT: implicit like a pointer
  Ref(const Ref& other) : ptr_(other.ptr_) {
    if (ptr_) ptr_->retain();
  }
  Ref(Ref&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  Ref(const Ref<U>& other) : ptr_(other.get()) {  // NOLINT: upcast like a pointer
    if (ptr_) ptr_->retain();
  }
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  Ref(Ref<U>&& other) noexcept : ptr_(other.leak()) {}  // NOLINT
  ~Ref() {
    if (ptr_) ptr_->release();
  }
  Ref& operator=(Ref other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }

  // Takes over a reference the caller owns (a new object, a "Copy" result).
  static Ref adopt(T* ptr) {
    Ref r;
    r.ptr_ = ptr;
    return r;
  }
  // Adds a reference to a borrowed pointer.
  static Ref retain(T* ptr) {
    if (ptr) ptr->retain();
    return adopt(ptr);
  }

  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  T& operator*() const { return *ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  // Gives up ownership without releasing; the caller now owns the reference.
  T* leak() { return std::exchange(ptr_, nullptr); }

  friend bool operator==(const Ref& a, const Ref& b) { return a.ptr_ == b.ptr_; }
  friend bool operator==(const Ref& a, std::nullptr_t) { return a.ptr_ == nullptr; }

 private:
  T* ptr_ = nullptr;
};

// Makes a new object owned by the returned reference.
template <class T, class... Args>
Ref<T> make(Args&&... args) {
  return Ref<T>::adopt(new T(std::forward<Args>(args)...));
}

// The object as T, or null when it is null or of another type.
template <class T>
T* as(const NSObject* object) {
  return const_cast<T*>(dynamic_cast<const T*>(object));
}
template <class T, class U>
T* as(const Ref<U>& object) {
  return as<T>(object.get());
}
// Not from a temporary reference: the pointer would outlive the object.
template <class T, class U>
T* as(Ref<U>&& object) = delete;

// Value equality; two nulls are equal, a null and an object are not.
bool isEqual(const NSObject* a, const NSObject* b);

}  // namespace oxmere::platform::objc
