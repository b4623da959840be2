// The reference-counted base; only the count is shared between threads.
#include "qel/qel_object.h"

#include "qel/qel_allocator.h"
#include "qel/qel_task.h"
#include "qel/qel_tss.h"

namespace qel {

Object::Object() : allocator_(nullptr), delegator_(nullptr), ref_(0), oid_(Tss::getGlobal(true)->next_oid()) {}

Object::Object(const Object& other)
    : allocator_(nullptr), delegator_(other.delegator_), ref_(1), oid_(Tss::getGlobal(true)->next_oid()) {}

Object& Object::operator=(const Object& other) {
  delegator_ = other.delegator_;
  return *this;
}

Object::~Object() {}

void Object::__decref() const {
  // Only an armed object reads with the bit set, and once cleared it never comes back: an object
  // read without it takes the plain step for good.
  if (ref_.value_relaxed() & kOutsideRelease) {
    __decref_armed();
    return;
  }
  if (--ref_ == 0) __last_release();
}

void Object::__decref_armed() const {
  long v = ref_.value_relaxed();
  while (v & kOutsideRelease) {
    if ((v & kOutsideMask) != 1) {
      // The bit keeps the word above 0.
      if (ref_.compare_exchange(v, v - 1)) return;
      continue;
    }
    // The last outside holder: the bit goes and an inner reference takes this one's place in the
    // same step, so that exactly one thread tells the delegator, and the object stays while it
    // does, whatever other holders come and go meanwhile.
    if (ref_.compare_exchange(v, v - 1 - kOutsideRelease + kInnerUnit)) {
      Object* self = const_cast<Object*>(this);
      TaskDelegator* delegator = self->delegator_;
      // The count's last drop, after the delegator gave the reference back, disposes plainly.
      self->delegator_ = nullptr;
      delegator->delegateRelease(self);
      return;
    }
  }
  if (--ref_ == 0) __last_release();
}

void Object::__decref_inner() const {
  if (ref_.add(-kInnerUnit) == 0) __last_release();
}

void Object::__set_outside_release(TaskDelegator* delegator) {
  delegator_ = delegator;
  ref_.add(kOutsideRelease);
}

void Object::__last_release() const {
  Object* self = const_cast<Object*>(this);
  if (delegator_) self->__delegate_release();
  else self->__dispose();
}

void Object::__dispose() {
  if (allocator_) __free_me();
  else delete this;
}

void Object::__free_me() {
  Allocator* allocator = allocator_;
  // The allocator gets back the address it handed out: that of the complete object.
  void* mem = dynamic_cast<void*>(this);
  this->~Object();
  allocator->qfree(mem);
}

void Object::__delegate_release() {
  Tss::global_t* g = Tss::getGlobal(false);
  if (g && g->current_delegator_ == delegator_) {
    __dispose();
    return;
  }
  TaskDelegator* delegator = delegator_;
  delegator_ = nullptr;
  delegator->delegateRelease(this);
}

}  // namespace qel
