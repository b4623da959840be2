// The data hub's objects behind the C interface: shared tags, tag groups and the abstract data
// source. A source is a serial task queue: its tags and fields are touched only by its own tasks
// (one at a time); groups work on the caller's thread under their own mutex and call the source
// through waited tasks.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "libvexo.h"
#include "qel/qel_any.h"
#include "qel/qel_array.h"
#include "qel/qel_object.h"
#include "qel/qel_reactor.h"
#include "qel/qel_task.h"
#include "qel/qel_smartptr.h"
#include "qel/qel_sync.h"
#include "qel/qel_task_queue.h"

class VexoRtDataSourceBase;

// The cached state of one OPC UA variable of one source. Shared by every group that subscribes
// it; its fields are read and written only on its source's queue (the count is atomic).
class VexoRtDataTag : public qel::Object {
 public:
  VexoRtDataTag();
  virtual ~VexoRtDataTag();

  // Quality byte of the cached real value masked with 0xC0 (0xC0: good); 0 for other values.
  uint8_t getQualityHigh();

  // The fields start on a cache line of their own: callers on other threads count references to
  // the tag (the line of the count) while the source's worker reads and writes these, and the two
  // must not share a line.
  alignas(64) uint16_t ns_;
  std::string id_;
  qel::Any value_;
  qel::Any monitored_item_id_;  // int64 id of the monitored item; int 0 when none
  int64_t last_read_us_;        // framework time of the last read; 0 when never or invalidated
};

using VexoRtDataTagPtr = qel::SmartPtr<VexoRtDataTag>;

// A caller's set of tag handles over one source. Any thread; item_vec_ under group_mutex_, which
// is never held while the source is called.
class VexoRtDataTagGroupBase : public qel::Object {
 public:
  VexoRtDataTagGroupBase(const qel::SmartPtr<VexoRtDataSourceBase>& source, const char* name,
                         size_t capacity);
  virtual ~VexoRtDataTagGroupBase();

  // One handle per position, in order, while the group has room; the positions beyond it get
  // 0x81010001 without reaching the source, so a count far beyond the room sizes nothing but
  // the room. Returns the handles made, or the source's negative code when it made none.
  int addTags(int64_t* handles_out, const _vexo_tag* tags, size_t n);
  void removeTags(const int64_t* handles, size_t n);
  void clearTags();
  int readRealValues(_vexo_real* values, const int64_t* handles, size_t n);
  int writeRealValues(int* results, const double* values, const int64_t* handles, size_t n);

  const std::string& name() const { return name_; }

 private:
  qel::Mutex group_mutex_;
  qel::Array<VexoRtDataTagPtr, long long, false, false> item_vec_;  // under group_mutex_
  std::string name_;
  const size_t capacity_;  // the most handles item_vec_ holds
  qel::SmartPtr<VexoRtDataSourceBase> source_;
};

// The abstract data source: owner of its shared tags and factory of its groups. Every operation
// of a concrete source runs as a waited task on the source's own queue.
class VexoRtDataSourceBase : public qel::TaskQueue {
 public:
  VexoRtDataSourceBase(const qel::SmartPtr<qel::Scheduler>& scheduler, const char* name);
  virtual ~VexoRtDataSourceBase();

  virtual int init() = 0;
  virtual void destroy() = 0;
  virtual int subscribeTags(std::vector<int>& results, std::vector<VexoRtDataTagPtr>& tags_out,
                            const _vexo_tag* tags, size_t n) = 0;
  virtual int unsubscribeTag(const VexoRtDataTagPtr& tag) = 0;
  virtual int readSubscribedRealValues(_vexo_real* out, const std::vector<VexoRtDataTagPtr>& tags) = 0;
  virtual int readTagValues(std::vector<qel::Any>& values, const _vexo_tag* tags, size_t n) = 0;
  virtual int writeSubscribedRealValues(int* results, const double* values,
                                        const std::vector<VexoRtDataTagPtr>& tags) = 0;
  virtual int writeRealValues(int* results, const double* values, const _vexo_tag* tags, size_t n) = 0;
  virtual int readRealValues(_vexo_real* out, const _vexo_tag* tags, size_t n) = 0;
  virtual bool isSourceValid() = 0;
  virtual bool isSupportSubscribe() const = 0;
  virtual int browse(_vexo_browse_item* items, uint32_t* count, uint16_t ns, const char* id) = 0;
  virtual int browseRoot(_vexo_browse_item* items, uint32_t* count) = 0;

  // A new tag carrying the initial value of its data type; in no set yet.
  VexoRtDataTagPtr newTag(uint16_t ns, std::string_view id, _VEXO_DATATYPE type);
  qel::SmartPtr<VexoRtDataTagGroupBase> createGroup(const char* name, size_t capacity);

  // After destroy(), on a host thread holding a reference of its own: waits until nothing but that
  // reference, the groups and calls in progress holds the source, so that no turn of its queue,
  // timer or queued tick still names it (and its last reference never goes on a worker or the
  // reactor, maybe after the host's main has returned). 0; -1 when something still held it after
  // kReleaseWaitMsec, which is logged.
  int awaitRelease();
  // Groups over this source count themselves here, since they may outlive its destroy.
  void addGroup() { groups_.fetch_add(1, std::memory_order_relaxed); }
  void removeGroup() { groups_.fetch_sub(1, std::memory_order_relaxed); }

  // Plain field accesses on the caller's thread; a negative span is stored as 0.
  void setSyncCacheSpanMsec(int msec) { sync_cache_span_msec_.store(msec < 0 ? 0 : msec, std::memory_order_relaxed); }
  int syncCacheSpanMsec() const { return sync_cache_span_msec_.load(std::memory_order_relaxed); }
  double default_bad_value() const { return bad_value_; }

 protected:
  const double bad_value_;
  std::atomic<int> sync_cache_span_msec_;

 private:
  std::atomic<int> groups_{0};  // groups holding a reference to this source
};

class VexoRtDataHub : public qel::Object {
 public:
  VexoRtDataHub(const qel::SmartPtr<qel::Reactor>& reactor, const qel::SmartPtr<qel::Scheduler>& scheduler);
  virtual ~VexoRtDataHub();

  // A started source, or null for an unknown type or a source that could not start.
  qel::SmartPtr<VexoRtDataSourceBase> createSource(_VEXO_RTSOURCE type, const char* url, int sample_msec,
                                                   uint32_t reserved);
  // 1 when an OPC UA endpoint answered at host and port, else 0.
  int discoverySource(_vexo_source_desc* descs, uint32_t capacity, const char* host, uint16_t port);

 private:
  qel::SmartPtr<qel::Reactor> reactor_;
  qel::SmartPtr<qel::Scheduler> scheduler_;
};
