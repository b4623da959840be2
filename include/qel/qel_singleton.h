// Lazily created process-wide instance under a double-checked lock. The instance lives for the
// rest of the process: an instance that is a qel::Object gets one extra reference, never dropped.
// Creation is thread-safe with the policy qel::Mutex; qel::MutexNull only where the first call
// comes during load or from a single thread.
#pragma once

#include <atomic>
#include <type_traits>

#include "qel/qel_object.h"
#include "qel/qel_sync.h"

namespace qel {

template <class T, class M = Mutex>
class Singleton {
 public:
  Singleton() {}
  // A holder object deletes the instance when it goes (the process-exit holders).
  virtual ~Singleton() {
    Guard<M> guard(lock_);
    T* p = instance_.exchange(nullptr, std::memory_order_acq_rel);
    delete p;
  }

  static T* instance() {
    T* p = instance_.load(std::memory_order_acquire);
    if (p) return p;
    Guard<M> guard(lock_);
    p = instance_.load(std::memory_order_relaxed);
    if (!p) {
      p = new T();
      if constexpr (std::is_base_of_v<Object, T>) static_cast<const Object*>(p)->__addref();
      instance_.store(p, std::memory_order_release);
    }
    return p;
  }

  // Stores p as the instance: no lock, no reference, the previous value is forgotten.
  static void setInstance(T* p) { instance_.store(p, std::memory_order_release); }

 private:
  static std::atomic<T*> instance_;
  static M lock_;
};

template <class T, class M>
std::atomic<T*> Singleton<T, M>::instance_{nullptr};
template <class T, class M>
M Singleton<T, M>::lock_;

}  // namespace qel
