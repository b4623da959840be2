// The owning handle of a qel::Object: one pointer, one reference. The count is atomic; the
// pointer slot itself is not, so a smart pointer shared between threads needs a lock of its own.
#pragma once

#include <stdint.h>

#include <type_traits>

#include "qel/qel_object.h"
#include "qel/qel_sync.h"

namespace qel {

template <class M>
class SmartPtrLock {
 public:
  M& get() { return mutex_; }

 private:
  static M mutex_;
};
template <class M>
M SmartPtrLock<M>::mutex_;

template <class T, class M = MutexNull>
class SmartPtr {
 public:
  SmartPtr(T* p = nullptr) : ptr_(p) {
    if (p) static_cast<const Object*>(p)->__addref();
  }
  SmartPtr(const SmartPtr& other) : ptr_(other.__lock_addref()) {}
  SmartPtr(SmartPtr&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
  ~SmartPtr() {
    if (ptr_) static_cast<const Object*>(ptr_)->__decref();
  }

  SmartPtr& operator=(T* p) {
    if (p == ptr_) return *this;
    if (p) static_cast<const Object*>(p)->__addref();
    __lock_sign(p);
    return *this;
  }
  SmartPtr& operator=(const SmartPtr& other) {
    if (other.ptr_ == ptr_) return *this;
    __lock_sign(other.__lock_addref());
    return *this;
  }
  SmartPtr& operator=(SmartPtr&& other) noexcept {
    if (other.ptr_ == ptr_) return *this;
    T* p = other.ptr_;
    other.ptr_ = nullptr;
    __lock_sign(p);
    return *this;
  }

  // Returns ptr_ with a new reference that belongs to the caller.
  T* __lock_addref() const {
    SmartPtrLock<M> holder;
    Guard<M> guard(holder.get());
    if (ptr_) static_cast<const Object*>(ptr_)->__addref();
    return ptr_;
  }
  // Stores p (whose reference it adopts); the old object is dropped after the lock is released.
  void __lock_sign(T* p) {
    T* old;
    {
      SmartPtrLock<M> holder;
      Guard<M> guard(holder.get());
      old = ptr_;
      ptr_ = p;
    }
    if (old) static_cast<const Object*>(old)->__decref();
  }
  // Adopts a reference the caller already owns; used only on an empty pointer.
  void __assign(T* p) { ptr_ = p; }

  T* get() const { return ptr_; }
  operator T*() const { return ptr_; }
  T* operator->() const { return ptr_; }
  T& operator*() const { return *ptr_; }

  bool operator==(T* p) const { return ptr_ == p; }
  bool operator!=(T* p) const { return ptr_ != p; }
  template <class U, class M2>
  bool operator==(const SmartPtr<U, M2>& other) const {
    return static_cast<const void*>(ptr_) == static_cast<const void*>(other.get());
  }
  template <class U, class M2>
  bool operator!=(const SmartPtr<U, M2>& other) const {
    return !(*this == other);
  }
  template <class U, class M2>
  bool operator<(const SmartPtr<U, M2>& other) const {
    return reinterpret_cast<uintptr_t>(static_cast<const void*>(ptr_)) <
           reinterpret_cast<uintptr_t>(static_cast<const void*>(other.get()));
  }

  // The one way between smart pointers of different types, upwards or downwards; the object's
  // count goes up by exactly one on success and is unchanged on failure.
  template <class U, class M2>
  static SmartPtr __dynamic_cast(const SmartPtr<U, M2>& src) {
    U* raw = src.__lock_addref();
    if (!raw) return SmartPtr();
    T* p = cast_from(raw);
    if (!p) {
      static_cast<const Object*>(raw)->__decref();
      return SmartPtr();
    }
    SmartPtr result;
    result.__assign(p);
    return result;
  }
  template <class U>
  static SmartPtr __dynamic_cast(U* src) {
    return SmartPtr(src ? cast_from(src) : nullptr);
  }

 private:
  template <class U>
  static T* cast_from(U* p) {
    if constexpr (std::is_convertible_v<U*, T*>) {
      return p;
    } else {
      return dynamic_cast<T*>(p);
    }
  }

  T* ptr_;
};

}  // namespace qel
