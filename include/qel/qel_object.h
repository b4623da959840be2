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
class Object {
 public:
  Object();
  Object(const Object& other);
  Object& operator=(const Object& other);
  virtual ~Object();

  void __addref() const { ++ref_; }
  void __decref() const;
  // Takes a reference only while others hold one: the way in for a link that does not keep the
  // object (qel::WeakRef). False once the last reference is gone (the object may be being
  // disposed of).
  bool __try_addref() const { return ref_.increment_if_positive(); }
  // Destructs in place and gives the memory back to allocator_.
  void __free_me();
  // Destroys the object now when the calling thread runs delegator_'s tasks, else hands it over.
  void __delegate_release();
  void __set_allocator(Allocator* allocator) { allocator_ = allocator; }
  int64_t __get_ref_count() const { return ref_.value(); }
  int64_t __get_oid() const { return oid_; }
  bool __isvalid() { return true; }

 private:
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
