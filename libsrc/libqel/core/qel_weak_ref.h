// qel::WeakRef: a counted link to an object that does not keep the object. Work that can be
// parked where nobody runs it (a completion handed to a stopped reactor) names its target
// through one, so that what it holds cannot keep the target, and through the target its reactor,
// from being freed once their users let them go. The target makes the link while it is held and
// cuts it in its destructor. Any thread; the target's pointers under lock_.
#pragma once

#include "qel/qel_object.h"
#include "qel/qel_smartptr.h"
#include "qel/qel_sync.h"

namespace qel {

template <class T>
class WeakRef : public Object {
 public:
  // REQUIRES: target is held by a SmartPtr, and calls cut() before it is gone.
  explicit WeakRef(T* target) : target_(target), object_(target) {}

  // The target with a reference of the caller's; null once it was cut or its last reference went.
  SmartPtr<T> lock() const {
    SmartPtr<T> held;
    Guard<Mutex> guard(lock_);
    // The count is reached through the Object found while the target was whole: a target whose
    // destructors run (its last reference gone, the cut still to come) has its type changing
    // under it, and the count already at 0.
    if (object_ && object_->__try_addref()) held.__assign(target_);
    return held;
  }
  // The target's destructor: no later lock() reaches it.
  void cut() {
    Guard<Mutex> guard(lock_);
    target_ = nullptr;
    object_ = nullptr;
  }

 private:
  mutable Mutex lock_;     // guards target_ and object_
  T* target_;
  const Object* object_;   // target_'s counted base
};

}  // namespace qel
