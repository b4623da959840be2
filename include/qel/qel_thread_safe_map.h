// qel::ThreadSafeMap: an associative map with a lock of its own. Every operation holds the lock
// for its whole run, so any thread may call any operation (with the lock policy qel::MutexNull
// only one thread at a time). Values are copied in and out; no reference into the map escapes.
#pragma once

#include <map>

#include "qel/qel_sync.h"

namespace qel {

// K and V: key and value types (copyable). L: the lock policy (acquire/release). M: the map type
// over K and V.
template <class K, class V, class L = Mutex, class M = std::map<K, V>>
class ThreadSafeMap {
 public:
  ThreadSafeMap() {}
  ThreadSafeMap(const ThreadSafeMap&) = delete;
  ThreadSafeMap& operator=(const ThreadSafeMap&) = delete;

  // 0 and the value copied to out when key is present; -1 (out unchanged) otherwise.
  int query(const K& key, V& out) const {
    Guard<L> guard(lock_);
    typename M::const_iterator it = map_.find(key);
    if (it == map_.end()) return -1;
    out = it->second;
    return 0;
  }

  // 0 after inserting an absent key. For a present key: 1, the present value copied to old and,
  // with replace, overwritten by value (without replace the map is unchanged).
  int insert(const K& key, const V& value, V& old, bool replace) {
    Guard<L> guard(lock_);
    typename M::iterator it = map_.find(key);
    if (it == map_.end()) {
      map_.emplace(key, value);
      return 0;
    }
    old = it->second;
    if (replace) it->second = value;
    return 1;
  }

 private:
  mutable L lock_;
  M map_;  // under lock_
};

}  // namespace qel
