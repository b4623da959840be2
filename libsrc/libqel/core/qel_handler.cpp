// qel::Signal over a libuv signal handle; reactor thread only.
#include "qel/qel_handler.h"

#include <uv.h>

#include "qel/qel_log.h"
#include "qel/qel_logger.h"

namespace qel {

static const char kFile[] = "libsrc/libqel/core/qel_handler";

static ObjectCounter Signal_object_counter("Signal");

struct Signal::Pimpl {
  Pimpl(int n, std::function<void(int)> cb) : signum(n), callback(std::move(cb)) { handle.data = nullptr; }
  // Only the callback needs destroying; the handle has been closed (or never opened).
  ~Pimpl() {}

  int signum;
  std::function<void(int)> callback;
  uv_signal_t handle;  // data: the Signal while open
  bool started = false;
};

namespace {

void _qelSignalRead(uv_signal_t* handle, int signum) { static_cast<Signal*>(handle->data)->onSignal(signum); }

void _qelSignalCloseCallback(uv_handle_t* handle) {
  if (!handle->data) {
    QLG_ASSERT_FAILED("_qelSignalCloseCallback", kFile, __LINE__, "handle->data != 0");
    return;
  }
  Signal* signal_ptr = static_cast<Signal*>(handle->data);
  handle->data = nullptr;
  if (!signal_ptr->__isvalid()) QLG_ASSERT_FAILED("_qelSignalCloseCallback", kFile, __LINE__, "signal_ptr->__isvalid()");
  static_cast<const Object*>(signal_ptr)->__decref();
}

}  // namespace

Signal::Signal(const SmartPtr<Reactor, MutexNull>& reactor, int signum, std::function<void(int)> callback)
    : counter_(Signal_object_counter), pimpl_(new Pimpl(signum, std::move(callback))) {
  int ret = uv_signal_init(reactor->loop_t(), &pimpl_->handle);
  if (ret != 0) {
    QLG_WRITE(4, kFile, __LINE__, "uv_signal_init failed", ret);
    pimpl_->handle.data = nullptr;
    return;
  }
  pimpl_->handle.data = this;
  __addref();  // the open handle's reference
}

Signal::~Signal() { delete pimpl_; }

void Signal::onSignal(int signum) {
  if (pimpl_->callback) pimpl_->callback(signum);
}

int Signal::start() {
  uv_handle_t* h = reinterpret_cast<uv_handle_t*>(&pimpl_->handle);
  if (!pimpl_->handle.data || uv_is_closing(h)) return -1;
  int ret = uv_signal_start(&pimpl_->handle, _qelSignalRead, pimpl_->signum);
  if (ret != 0) {
    QLG_LOG(4, kFile, __LINE__, "uv_signal_start (%d) failed: %d", pimpl_->signum, ret);
    close();
    return ret;
  }
  pimpl_->started = true;
  return 0;
}

void Signal::close() {
  uv_handle_t* h = reinterpret_cast<uv_handle_t*>(&pimpl_->handle);
  if (!pimpl_->handle.data || uv_is_closing(h)) return;
  if (pimpl_->started) {
    uv_signal_stop(&pimpl_->handle);
    pimpl_->started = false;
  }
  uv_close(h, _qelSignalCloseCallback);
}

}  // namespace qel
