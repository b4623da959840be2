// Locks and atomics: the recursive mutex, the reader/writer lock, the counting semaphore,
// the no-op lock policy, their scoped holders and the 64-bit atomic counter.
// Every class here may be used from any thread; each blocking primitive hides its libuv
// primitive behind a private part created and destroyed with the object.
#pragma once

#include <atomic>

namespace qel {

// Recursive mutex: the holder may acquire it again; every acquire is matched by one release.
class Mutex {
 public:
  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void acquire();
  void release();
  // True when the lock was taken (also when this thread already holds it).
  bool try_acquire();

  struct pimpl;

 private:
  pimpl* pimpl_;
};

// Many readers or one writer.
class MutexReadWrite {
 public:
  MutexReadWrite();
  ~MutexReadWrite();
  MutexReadWrite(const MutexReadWrite&) = delete;
  MutexReadWrite& operator=(const MutexReadWrite&) = delete;

  void acquire_read();
  void release_read();
  void acquire_write();
  void release_write();

  struct pimpl;

 private:
  pimpl* pimpl_;
};

// Counting semaphore; the hand-off point of every waited delegation.
class Semaphore {
 public:
  explicit Semaphore(int count);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void acquire();
  void release();
  // True when one count was taken; false when the count was 0.
  bool try_acquire();

  struct pimpl;

 private:
  pimpl* pimpl_;
};

// The lock policy that does nothing; it gives no protection.
class MutexNull {
 public:
  MutexNull() {}
  void acquire() {}
  void release() {}
};

// Scoped exclusive holder of a lock with acquire/release.
template <class L>
class Guard {
 public:
  explicit Guard(L& lock) : lock_(lock) { lock_.acquire(); }
  ~Guard() { lock_.release(); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  L& lock_;
};

template <class L>
class GuardRead {
 public:
  explicit GuardRead(L& lock) : lock_(lock) { lock_.acquire_read(); }
  ~GuardRead() { lock_.release_read(); }
  GuardRead(const GuardRead&) = delete;
  GuardRead& operator=(const GuardRead&) = delete;

 private:
  L& lock_;
};

template <class L>
class GuardWrite {
 public:
  explicit GuardWrite(L& lock) : lock_(lock) { lock_.acquire_write(); }
  ~GuardWrite() { lock_.release_write(); }
  GuardWrite(const GuardWrite&) = delete;
  GuardWrite& operator=(const GuardWrite&) = delete;

 private:
  L& lock_;
};

// Atomic signed 64-bit counter: increments and decrements are sequentially consistent
// read-modify-writes; value() is an acquire read (a count of 1 seen by a copy-on-write owner
// orders after the other holders' drops), never for decisions under contention.
class AtomicLong {
 public:
  AtomicLong(long v = 0) : v_(v) {}
  long operator++() { return v_.fetch_add(1, std::memory_order_seq_cst) + 1; }
  long operator--() { return v_.fetch_sub(1, std::memory_order_seq_cst) - 1; }
  long value() const { return v_.load(std::memory_order_acquire); }
  // A plain read for a hint that is checked again by a read-modify-write.
  long value_relaxed() const { return v_.load(std::memory_order_relaxed); }
  // Adds d; the new value.
  long add(long d) { return v_.fetch_add(d, std::memory_order_seq_cst) + d; }
  // Stores desired when the value is expected; otherwise expected becomes the value. True when
  // it stored.
  bool compare_exchange(long& expected, long desired) {
    return v_.compare_exchange_weak(expected, desired, std::memory_order_seq_cst, std::memory_order_relaxed);
  }
  // Adds one unless the value is 0 or less; true when it added.
  bool increment_if_positive() {
    long v = v_.load(std::memory_order_relaxed);
    while (v > 0)
      if (v_.compare_exchange_weak(v, v + 1, std::memory_order_seq_cst, std::memory_order_relaxed)) return true;
    return false;
  }

 private:
  std::atomic<long> v_;
};

}  // namespace qel
