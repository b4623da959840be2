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
  if (--ref_ != 0) return;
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
