// The exported vexo_ C interface over one process-wide handle table. Any host thread may call
// any function; _handles_lock is held only while the table is read or changed, never while an
// operation runs.
#include "libvexo.h"

#include <mutex>

#include "VexoRtData.h"
#include "VexoRtDataInternal.h"
#include "qel/qel_array.h"
#include "qel/qel_log.h"
#include "qel/qel_process.h"
#include "qel/qel_reactor.h"
#include "qel/qel_task.h"
#include "qel/qel_singleton.h"

namespace {

const char kFile[] = "libsrc/libvexo/libvexo";

// The table, its lock and the reactor live for the whole process: the reactor thread, the workers
// and host threads may still run while static destructors do.
qel::Mutex& _handles_lock = *new qel::Mutex;
// The array holds raw pointers, so references are counted by hand: the __addref in insert pairs
// with the __decref in destroyHandle. A slot filled or freed elsewhere must keep that pairing, or
// the object leaks or dies while its handle still names it.
qel::Array<qel::Object*, long long, true, false>& _handles_arr =
    *new qel::Array<qel::Object*, long long, true, false>(4, 0xFFFFFFFFu);  // under _handles_lock
qel::SmartPtr<qel::Reactor>& _reactor_ptr = *new qel::SmartPtr<qel::Reactor>;
// Guards startProcessMachinery. Should that throw, std::call_once leaves the flag unset and the
// next vexo_instance_create tries again.
std::once_flag _global_init_flag;

// Copies the object named by handle out of the table as T (with a reference of its own). With
// release, the slot is freed and the handle's reference is handed to *handle_ref.
template <class T>
qel::SmartPtr<T> lookup(int64_t handle, const char* func, const char* expr, bool release = false,
                        qel::Object** handle_ref = nullptr) {
  qel::SmartPtr<T> obj;
  {
    qel::Guard<qel::Mutex> guard(_handles_lock);
    // A handle the table does not know returns null at once and logs nothing; only a valid handle
    // whose object is not a T goes on to the assertion below.
    if (!_handles_arr.isValid(handle)) return obj;
    qel::Object* raw = _handles_arr[handle];
    // The reference is taken while the lock is held. A destroy on another thread frees the slot
    // under the same lock and drops the handle's reference only afterwards, so raw cannot die
    // between the read of the slot and this line.
    obj = qel::SmartPtr<T>::__dynamic_cast(raw);
    // A handle of another kind stays in the table with its reference.
    if (release && obj) {
      // The handle's reference is passed out instead of being dropped here, because the last drop
      // would run the object's destructor with _handles_lock held.
      _handles_arr.releaseItem(handle);
      if (handle_ref) *handle_ref = raw;
    }
  }
  if (!obj) QLG_ASSERT_FAILED(func, kFile, __LINE__, expr);
  return obj;
}

// Inserts obj with a reference that belongs to the handle; -1 when the table refuses.
int64_t insert(qel::Object* obj) {
  long long h;
  {
    // The slot and its reference are made in one locked step. Once the lock is gone another thread
    // may destroy the new handle, and its __decref must not come before this __addref. When the
    // table refuses, no reference is taken and the object stays with the caller's own pointer.
    qel::Guard<qel::Mutex> guard(_handles_lock);
    h = _handles_arr.insertItem(obj);
    if (h >= 0) obj->__addref();
  }
  // A negative result of any value becomes -1, which is VEXO_INVALID_HANDLE.
  return h < 0 ? -1 : h;
}

// Frees the handle's slot and drops its reference (before_drop, when given, runs first); a handle
// of another kind is logged. Returns the object (a reference of the caller's own), or null.
template <class T>
qel::SmartPtr<T> destroyHandle(int64_t handle, const char* func, const char* expr, void (*before_drop)(T*)) {
  // Stays null when lookup fails, so an unknown handle or one of another kind costs no reference.
  qel::Object* handle_ref = nullptr;
  qel::SmartPtr<T> obj = lookup<T>(handle, func, expr, true, &handle_ref);
  // Runs outside the lock and after the slot is freed: it may take long or block without holding
  // up other handles, and new calls no longer find the object through this handle.
  if (obj && before_drop) before_drop(obj.get());
  // Never the last reference, since obj still holds one. The object therefore ends in the caller,
  // when the returned pointer goes.
  if (handle_ref) handle_ref->__decref();
  return obj;
}

// Run through std::call_once before the first hub is built, as each hub is handed both the reactor
// and the scheduler. The scheduler gets two workers, shared by the sources of all instances.
void startProcessMachinery() {
  _reactor_ptr = new qel::Reactor("VexoReactor");
  _reactor_ptr->start(false);
  qel::Singleton<qel::Scheduler, qel::Mutex>::instance()->active(2);
}

}  // namespace

void vexo_detail::logInterfaceException(const char* func, const char* what) {
  // A message passes when its level is at or above the threshold: level 4 is logged at thresholds
  // 0 to 4 and dropped at 5.
  if (4 >= qlg_getlevel())
    qlg_logv(4, func, kFile, __LINE__, "%s failed, exception:%s", func, what ? what : "unknown");
}

extern "C" {

int64_t vexo_instance_create(void) {
  return vexo_detail::guardedCall("vexo_instance_create", int64_t(VEXO_INVALID_HANDLE), [&]() -> int64_t {
    qel_init();
    qlg_param param = {"vexo", 0, nullptr, nullptr};
    qlg_init(nullptr, &param);
    // Instances created at the same time wait here until the first has finished the start, so no
    // hub receives a reactor that is still null. The framework and logger set-up above runs on
    // every create.
    std::call_once(_global_init_flag, startProcessMachinery);
    qel::SmartPtr<qel::Scheduler> scheduler(qel::Singleton<qel::Scheduler, qel::Mutex>::instance());
    qel::SmartPtr<VexoRtDataHub> hub(new VexoRtDataHub(_reactor_ptr, scheduler));
    // The handle takes a reference of its own and the local one goes on return; if the table
    // refuses, the hub is released right here.
    return insert(hub.get());
  });
}

void vexo_instance_destroy(int64_t instance) {
  vexo_detail::guardedCall("vexo_instance_destroy", [&] {
    // No step before the drop: a call still running on the hub got its own reference from lookup,
    // so the hub lasts at least until that call returns.
    destroyHandle<VexoRtDataHub>(instance, "vexo_instance_destroy", "rtdata_hub", nullptr);
  });
}

int vexo_instance_discovery(int64_t instance, _vexo_source_desc* descs, int capacity, const char* host,
                            uint16_t port) {
  return vexo_detail::guardedCall("vexo_instance_discovery", -1, [&]() -> int {
    qel::SmartPtr<VexoRtDataHub> hub = lookup<VexoRtDataHub>(instance, "vexo_instance_discovery", "rtdata_hub");
    if (!hub) return VEXO_ERR_INVALID_HANDLE;
    // A negative capacity counts as 0. Cast directly, -1 would become 4294967295 and claim room
    // that descs does not have.
    uint32_t cap = capacity > 0 ? static_cast<uint32_t>(capacity) : 0;
    int n = hub->discoverySource(descs, cap, host, port);
    // The records are read back only for the log, and only below both n and cap: with capacity 0
    // none is touched, whatever count the hub returned.
    if (n > 0 && descs && 1 >= qlg_getlevel())
      for (int i = 0; i < n && static_cast<uint32_t>(i) < cap; ++i)
        qlg_logv(1, "vexo_instance_discovery", kFile, __LINE__, "Discovery source[%d]: name:%s, schema:%s", i,
                 descs[i].name, descs[i].schema);
    return n;
  });
}

int64_t vexo_source_create(int64_t instance, int type, const char* url, int sample_msec, uint32_t reserved) {
  return vexo_detail::guardedCall("vexo_source_create", int64_t(VEXO_INVALID_HANDLE), [&]() -> int64_t {
    qel::SmartPtr<VexoRtDataHub> hub = lookup<VexoRtDataHub>(instance, "vexo_source_create", "rtdata_hub");
    if (!hub) return -1;
    qel::SmartPtr<VexoRtDataSourceBase> source =
        hub->createSource(static_cast<_VEXO_RTSOURCE>(type), url, sample_msec, reserved);
    if (!source) return -1;
    int64_t h = insert(source.get());
    // The source exists at the hub but has no handle, so the host could never destroy it. The same
    // two steps as in vexo_source_destroy undo the creation before -1 is returned.
    if (h < 0) {
      source->destroy();
      source->awaitRelease();
    }
    return h;
  });
}

int vexo_source_valid(int64_t source) {
  return vexo_detail::guardedCall("vexo_source_valid", -1, [&]() -> int {
    auto s = lookup<VexoRtDataSourceBase>(source, "vexo_source_valid", "source");
    if (!s) return VEXO_ERR_INVALID_HANDLE;
    // Three outcomes share the int: 1 valid, 0 not valid, negative for a bad handle. A caller that
    // tests for non-zero would take the error for a yes.
    return s->isSourceValid() ? 1 : 0;
  });
}

int vexo_source_set_sync_cache_msec(int64_t source, int msec) {
  return vexo_detail::guardedCall("vexo_source_set_sync_cache_msec", -1, [&]() -> int {
    auto s = lookup<VexoRtDataSourceBase>(source, "vexo_source_set_sync_cache_msec", "source");
    if (!s) return VEXO_ERR_INVALID_HANDLE;
    s->setSyncCacheSpanMsec(msec);
    return 0;
  });
}

int vexo_source_get_sync_cache_msec(int64_t source) {
  return vexo_detail::guardedCall("vexo_source_get_sync_cache_msec", -1, [&]() -> int {
    auto s = lookup<VexoRtDataSourceBase>(source, "vexo_source_get_sync_cache_msec", "source");
    if (!s) return VEXO_ERR_INVALID_HANDLE;
    // The span travels in the same int as the error codes, which are negative.
    return s->syncCacheSpanMsec();
  });
}

void vexo_source_destroy(int64_t source) {
  vexo_detail::guardedCall("vexo_source_destroy", [&] {
    // The source's destroy runs while the handle's reference is still held and after the slot is
    // freed, so later calls with this handle fail in lookup while calls already under way keep
    // their own reference.
    qel::SmartPtr<VexoRtDataSourceBase> s = destroyHandle<VexoRtDataSourceBase>(
        source, "vexo_source_destroy", "source", [](VexoRtDataSourceBase* p) { p->destroy(); });
    // The destroy task has run, but its turn, the cancelled timer and ticks still queued may hold
    // the source a moment longer; without groups the last reference then goes here.
    if (s) s->awaitRelease();
  });
}

int vexo_source_browse(int64_t source, _vexo_browse_item* items, uint32_t* count, uint16_t ns, const char* id) {
  return vexo_detail::guardedCall("vexo_source_browse", -1, [&]() -> int {
    // Checked before the handle, so a null count gives the code for null arguments even when the
    // handle is bad too.
    if (!count) return static_cast<int>(0x8101000Eu);
    auto s = lookup<VexoRtDataSourceBase>(source, "vexo_source_browse", "source_ptr");
    if (!s) return VEXO_ERR_INVALID_HANDLE;
    return s->browse(items, count, ns, id);
  });
}

int vexo_source_browse_root(int64_t source, _vexo_browse_item* items, uint32_t* count) {
  return vexo_detail::guardedCall("vexo_source_browse_root", -1, [&]() -> int {
    if (!count) return static_cast<int>(0x8101000Eu);
    auto s = lookup<VexoRtDataSourceBase>(source, "vexo_source_browse_root", "source_ptr");
    if (!s) return VEXO_ERR_INVALID_HANDLE;
    return s->browseRoot(items, count);
  });
}

int vexo_source_readvalues(int64_t source, _vexo_real* values, const _vexo_tag* tags, int count) {
  return vexo_detail::guardedCall("vexo_source_readvalues", -1, [&]() -> int {
    auto s = lookup<VexoRtDataSourceBase>(source, "vexo_source_readvalues", "source");
    if (!s) return VEXO_ERR_INVALID_HANDLE;
    // The handle is judged first, so a bad handle with null arrays reports the handle. The count
    // must be positive before the cast: -1 as a size_t would be the largest value there is.
    if (!values || !tags || count < 1) return -1;
    return s->readRealValues(values, tags, static_cast<size_t>(count));
  });
}

int vexo_source_writevalues(int64_t source, int* results, const double* values, const _vexo_tag* tags, int count) {
  return vexo_detail::guardedCall("vexo_source_writevalues", -1, [&]() -> int {
    auto s = lookup<VexoRtDataSourceBase>(source, "vexo_source_writevalues", "source");
    if (!s) return VEXO_ERR_INVALID_HANDLE;
    // The same order and the same plain -1 as in vexo_source_readvalues; nothing has been written
    // to results at this point.
    if (!results || !values || !tags || count < 1) return -1;
    return s->writeRealValues(results, values, tags, static_cast<size_t>(count));
  });
}

int64_t vexo_group_create(int64_t source, const char* name) {
  return vexo_detail::guardedCall("vexo_group_create", int64_t(VEXO_INVALID_HANDLE), [&]() -> int64_t {
    auto s = lookup<VexoRtDataSourceBase>(source, "vexo_group_create", "source");
    if (!s) return -1;
    qel::SmartPtr<VexoRtDataTagGroupBase> group = s->createGroup(name, 1024);
    // If the table refuses, the local pointer holds a reference that goes on return, and the
    // caller sees -1.
    return insert(group.get());
  });
}

void vexo_group_clear(int64_t group) {
  vexo_detail::guardedCall("vexo_group_clear", [&] {
    auto g = lookup<VexoRtDataTagGroupBase>(group, "vexo_group_clear", "batch_ptr");
    // There is no result to carry an error, so a bad handle leaves the call without effect.
    if (g) g->clearTags();
  });
}

int vexo_group_subscribe(int64_t group, int64_t* handles_out, const _vexo_tag* tags, uint32_t count) {
  return vexo_detail::guardedCall("vexo_group_subscribe", -1, [&]() -> int {
    auto g = lookup<VexoRtDataTagGroupBase>(group, "vexo_group_subscribe", "batch_ptr");
    if (!g) return VEXO_ERR_INVALID_HANDLE;
    if (!handles_out || !tags || count < 1) return -1;
    return g->addTags(handles_out, tags, count);
  });
}

void vexo_group_unsubscribe(int64_t group, const int64_t* handles, uint32_t count) {
  vexo_detail::guardedCall("vexo_group_unsubscribe", [&] {
    auto g = lookup<VexoRtDataTagGroupBase>(group, "vexo_group_unsubscribe", "batch_ptr");
    // Null handles or a count of 0 make this a silent no-op, where vexo_group_subscribe answers
    // -1.
    if (g && handles && count >= 1) g->removeTags(handles, count);
  });
}

int vexo_group_readvalues(int64_t group, _vexo_real* values, const int64_t* handles, uint32_t count) {
  return vexo_detail::guardedCall("vexo_group_readvalues", -1, [&]() -> int {
    auto g = lookup<VexoRtDataTagGroupBase>(group, "vexo_group_readvalues", "batch_ptr");
    if (!g) return VEXO_ERR_INVALID_HANDLE;
    // Pointers and count go to the group as given, so any result other than
    // VEXO_ERR_INVALID_HANDLE is the group's own.
    return g->readRealValues(values, handles, count);
  });
}

int vexo_group_writevalues(int64_t group, int* results, const double* values, const int64_t* handles,
                           uint32_t count) {
  return vexo_detail::guardedCall("vexo_group_writevalues", -1, [&]() -> int {
    auto g = lookup<VexoRtDataTagGroupBase>(group, "vexo_group_writevalues", "batch_ptr");
    if (!g) return VEXO_ERR_INVALID_HANDLE;
    return g->writeRealValues(results, values, handles, count);
  });
}

void vexo_group_destroy(int64_t group) {
  vexo_detail::guardedCall("vexo_group_destroy", [&] {
    // Only the handle's reference is dropped; a read or write running on another thread finishes
    // on its own reference.
    destroyHandle<VexoRtDataTagGroupBase>(group, "vexo_group_destroy", "batch_ptr", nullptr);
  });
}

int vexo_set_log_level(int level) {
  return vexo_detail::guardedCall("vexo_set_log_level", -1, [&]() -> int {
    // The threshold belongs to the process, not to an instance. At 2, for example, the discovery
    // lines (level 1) vanish while interface exceptions (level 4) are still logged.
    qlg_setlevel(static_cast<_qlg_level>(level));
    return 0;
  });
}

int vexo_get_log_level(int* level) {
  return vexo_detail::guardedCall("vexo_get_log_level", -1, [&]() -> int {
    // A null level is accepted: nothing is stored and the result is still 0.
    if (level) *level = static_cast<int>(qlg_getlevel());
    return 0;
  });
}

}  // extern "C"
