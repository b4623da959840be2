// The reference-counted base of every framework object. The count is the only state shared
// between threads; allocator_ and delegator_ are set before the object is shared.
#pragma once

#include <stdint.h>

#include "qel/qel_sync.h"

namespace qel {

class Allocator;
class TaskDelegator;

// A new object starts at count 0 and belongs to nobody until its first holder calls __addref;
// a copy starts at 1. The holder that brings the count back to 0 disposes of the object on its
// own thread: through its release delegator, back to its allocator, or with delete.
//
// An object that its own machinery also holds (a reactor, held by what its loop keeps) counts
// two kinds of holders in the one atomic word: outside holders (__addref / __decref) and inner
// holders (__addref_inner / __decref_inner, in the word's upper half). It is disposed of once,
// by whichever holder of either kind lets go last. Armed with __set_outside_release, the moment
// its outside holders are all gone is told once (see there).
class Object {
 public:
  Object();
  Object(const Object& other);
  Object& operator=(const Object& other);
  virtual ~Object();

  void __addref() const { ++ref_; }
  void __decref() const;
  void __addref_inner() const { ref_.add(kInnerUnit); }
  void __decref_inner() const;
  // Before the object is shared. When the last outside holder lets go, an inner reference takes
  // its place and delegator->delegateRelease(this) is called on that holder's thread: the
  // delegator takes the object over with that reference and gives it back (__decref_inner) when
  // it is done. Told once: an outside holder that comes afterwards (a copy made from a pointer
  // an inner holder keeps) is an ordinary one, whose drop tells nothing.
  void __set_outside_release(TaskDelegator* delegator);
  // Takes a reference only while others hold one: the way in for a link that does not keep the
  // object (qel::WeakRef). False once the last reference is gone (the object may be being
  // disposed of).
  bool __try_addref() const { return ref_.increment_if_positive(); }
  // Destructs in place and gives the memory back to allocator_.
  void __free_me();
  // Destroys the object now when the calling thread runs delegator_'s tasks, else hands it over.
  void __delegate_release();
  void __set_allocator(Allocator* allocator) { allocator_ = allocator; }
  // The outside holders.
  int64_t __get_ref_count() const { return ref_.value() & kOutsideMask; }
  // The inner holders.
  int64_t __get_inner_count() const { return (ref_.value() & kInnerMask) / kInnerUnit; }
  int64_t __get_oid() const { return oid_; }
  bool __isvalid() { return true; }

 private:
  static constexpr long kOutsideMask = (1L << 32) - 1;
  static constexpr long kInnerUnit = 1L << 32;
  static constexpr long kInnerMask = ((1L << 30) - 1) << 32;
  // Set from __set_outside_release until the last outside holder lets go; never set again.
  static constexpr long kOutsideRelease = 1L << 62;

  void __decref_armed() const;
  // The count reached 0.
  void __last_release() const;
  void __dispose();

  Allocator* allocator_;
  TaskDelegator* delegator_;
  mutable AtomicLong ref_;
  int64_t oid_;
};

// A counted object that holds one default-constructed value of T, for values that travel where
// a qel::Object is expected (a qel::Any holding an object). Guard the value yourself when
// threads share it.
template <class T>
class ObjectWrapper : public Object {
 public:
  ObjectWrapper() : value_() {}
  T& get_reference() { return value_; }
  const T& get_reference() const { return value_; }

 private:
  T value_;
};

}  // namespace qel
