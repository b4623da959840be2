// Named object counters and the monitor; registration and listing hold the monitor's mutex.
#include "qel/qel_counter.h"

#include <map>

namespace qel {

struct ObjectMonitor::Pimpl {
  struct count_object {
    AtomicLong created{0};
    AtomicLong destroyed{0};
  };
  std::map<std::string, count_object> objects;  // under mutex; entries never move or go
  Mutex mutex;
};

ObjectMonitor::ObjectMonitor() : pimpl_(new Pimpl) {}
ObjectMonitor::~ObjectMonitor() { delete pimpl_; }

void ObjectMonitor::register_object(const char* name, AtomicLong*& created, AtomicLong*& destroyed) {
  Pimpl::count_object* entry;
  {
    Guard<Mutex> guard(pimpl_->mutex);
    entry = &pimpl_->objects[std::string(name)];
  }
  created = &entry->created;
  destroyed = &entry->destroyed;
}

int ObjectMonitor::get_objects(const char* name, std::vector<object_stat>& rows) {
  Guard<Mutex> guard(pimpl_->mutex);
  auto add = [&rows](const std::pair<const std::string, Pimpl::count_object>& e) {
    rows.push_back(object_stat{e.first.c_str(), static_cast<uint32_t>(e.second.created.value()),
                               static_cast<uint32_t>(e.second.destroyed.value())});
  };
  if (!name) {
    for (const auto& e : pimpl_->objects) add(e);
  } else {
    auto it = pimpl_->objects.find(name);
    if (it != pimpl_->objects.end()) add(*it);
  }
  return static_cast<int>(rows.size());
}

// The monitor's creation takes no lock: make it during load, before any thread can race for it.
static ObjectMonitor* const monitor_at_load = Singleton<ObjectMonitor, MutexNull>::instance();

ObjectCounter::ObjectCounter(const char* name) : created_(nullptr), destroyed_(nullptr) {
  Singleton<ObjectMonitor, MutexNull>::instance()->register_object(name, created_, destroyed_);
}

ObjectCounter::ObjectCounter() : created_(nullptr), destroyed_(nullptr) {}

ObjectCounter::~ObjectCounter() {}

}  // namespace qel
