// The reactor's handles: qel::Signal, the stream chain (qel::IStream), the socket transport base
// (qel::Socket), TCP streams (qel::Tcp), outgoing connections (qel::Connector), listeners
// (qel::Acceptor), datagrams (qel::Udp), local-socket streams (qel::Pipe) with their connector
// and acceptor, standard input (qel::Tty), the thread hop (qel::SyncStream) and the libuv
// callbacks that route their events. Reactor thread, except where a function says otherwise
// (Socket::write and close, Udp::listen, Connector::start_connect, Acceptor::listen and close,
// the block list, SyncStream's downward calls).
#include "qel/qel_handler.h"

#include <arpa/inet.h>
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <utility>

#include "qel/qel_error.h"
#include "qel/qel_log.h"
#include "qel/qel_logger.h"
#include "qel/qel_mbpool.h"
#include "qel/qel_process.h"
#include "qel/qel_time.h"
#include "libqel/core/qel_handler_internal.h"
#include "libqel/core/qel_thread_internal.h"

namespace qel {

static const char kFile[] = "libsrc/libqel/core/qel_handler";

static ObjectCounter Signal_object_counter("Signal");

struct Signal::Pimpl {
  Pimpl(Signal* owner, const SmartPtr<Reactor>& r, int n, std::function<void(int)> cb)
      : reactor(r),
        signum(n),
        callback(std::move(cb)),
        closer(owner, [](void* s) { static_cast<Signal*>(s)->close(); }) {
    handle.data = nullptr;
  }
  // Only the callback needs destroying; the handle has been closed (or never opened).
  ~Pimpl() {}

  LoopRef reactor;
  int signum;
  std::function<void(int)> callback;
  uv_signal_t handle;  // data: the Signal while open
  bool started = false;
  LoopCloser closer;   // listed while the handle is open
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
    : counter_(Signal_object_counter), pimpl_(new Pimpl(this, reactor, signum, std::move(callback))) {
  int ret = uv_signal_init(reactor->loop_t(), &pimpl_->handle);
  if (ret != 0) {
    QLG_WRITE(4, kFile, __LINE__, "uv_signal_init failed", ret);
    pimpl_->handle.data = nullptr;
    return;
  }
  pimpl_->handle.data = this;
  __addref();  // the open handle's reference
  pimpl_->closer.list(reactor.get());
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
  pimpl_->closer.unlist();
  uv_close(h, _qelSignalCloseCallback);
}

// ---------------------------------------------------------------------------------------------
// IStream

static const _qel_sockaddr_t kNoAddress = {};

IStream::IStream() {}

IStream::~IStream() {
  next_ = nullptr;
  prev_ = nullptr;
}

void IStream::on_open(bool passive, const _qel_sockaddr_t& remote) {
  if (next_) next_->on_open(passive, remote);
}

void IStream::on_read(RefBlock& data, const Any& info) {
  if (next_) next_->on_read(data, info);
}

void IStream::on_close() {
  SmartPtr<IStream> n(next_);
  if (n) n->on_close();
  next_ = nullptr;
}

int IStream::write(RefBlock& data, OKT_ISTREAM_WRITEOPT opt) {
  if (!prev_) return -1;
  return prev_->write(data, opt);
}

void IStream::close() {
  SmartPtr<IStream> p(prev_);
  if (p) p->close();
  prev_ = nullptr;
}

int IStream::link(const SmartPtr<IStream>& n) {
  next_ = n;
  if (!n) return 0;
  // A thread hop's lower link is read by its writes and closes on other threads; a layer that
  // takes itself out below one (SOCKS5 after CONNECT) relinks it while they may run.
  SyncStream* hop = dynamic_cast<SyncStream*>(n.get());
  if (hop) {
    hop->set_below(this);
  } else {
    n->prev_ = this;
  }
  return 0;
}

const _qel_sockaddr_t& IStream::get_remote_addr() const {
  for (const IStream* node = this; node; node = node->prev_.get()) {
    const Socket* socket = dynamic_cast<const Socket*>(node);
    if (socket) return socket->remote_addr();
  }
  return kNoAddress;
}

Socket* IStream::transport() const {
  for (const IStream* node = this; node; node = node->prev_.get()) {
    const Socket* socket = dynamic_cast<const Socket*>(node);
    if (socket) return const_cast<Socket*>(socket);
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Socket

static ObjectCounter Socket_object_counter("Socket");

namespace {

ObjectCounter& alloc_writebuf_counter() {
  static ObjectCounter counter("alloc_writebuf");
  return counter;
}

// The peer address as "address:port"; empty for an address of no known family.
std::string address_text(const _qel_sockaddr_t& addr) {
  char text[96] = "";
  int n = qel_inet_ntoa(text, sizeof(text), &addr, true);
  if (n < 0) text[0] = '\0';
  return text;
}

}  // namespace

namespace socket_detail {

void ignoreSigpipeAtDefault() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current;
    if (sigaction(SIGPIPE, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return;
    struct sigaction ignore;
    memset(&ignore, 0, sizeof(ignore));
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
  });
}

}  // namespace socket_detail

Socket::Socket(const SmartPtr<Reactor>& reactor, int head_room)
    : counter_(Socket_object_counter),
      closed_(0),
      closing_(0),
      read_refcnt_(0),
      reactor_(reactor),
      closer_(this, [](void* s) { static_cast<Socket*>(s)->close(); }),
      suggest_size_(2048),
      read_room_(2048),
      preserved_size_(static_cast<uint32_t>(head_room)) {
  read_resumed_tick_ = static_cast<uint32_t>(qel_tick());
  memset(&local_addr_, 0, sizeof(local_addr_));
  memset(&remote_addr_, 0, sizeof(remote_addr_));
}

Socket::~Socket() {}

bool Socket::in_reactor_thread() const {
  unsigned long tid = reactor_ ? reactor_->thread_id() : 0;
  return tid != 0 && tid == this_thread_id();
}

void Socket::on_open(bool passive, const _qel_sockaddr_t& remote) { IStream::on_open(passive, remote); }

int Socket::write(RefBlock& data, OKT_ISTREAM_WRITEOPT opt) {
  if (prev_) QLG_ASSERT_FAILED("write", kFile, __LINE__, "prev_ == 0");
  int ret;
  if (closing_.value() > 0 || closed_.value() > 0) {
    ret = -1;
  } else {
    if (opt == ISTREAM_WRITEOPT_DEFAULT) opt = ISTREAM_WRITEOPT_PRIORITY4;
    if (in_reactor_thread()) {
      ret = do_write(data, nullptr, opt);
    } else {
      // The block travels with the task: the caller's RefBlock is left empty, so no two
      // threads ever hold the same RefBlock.
      SmartPtr<Socket> self(this);
      ret = reactor_->delegate(false, "write", [self, block = std::move(data), opt]() mutable {
        int r = self->do_write(block, nullptr, opt);
        if (r < 0 && 1 >= qlg_getlevel()) {
          std::string to = address_text(self->remote_addr_);
          qlg_logv(1, "write", kFile, __LINE__, "to:%s ret:%d(0x%x) failed", to.c_str(), r,
                   static_cast<unsigned>(r));
        }
      });
    }
  }
  if (ret == QEL_ERR_PENDING_CLOSE) ret = 0;
  if (ret < 0)
    QLG_WRITE(1, kFile, __LINE__, "oid", hex_t<long>(static_cast<long>(__get_oid())), "write", hex_t<int>(ret),
              address_text(remote_addr_));
  return ret;
}

void Socket::close() {
  if (in_reactor_thread()) {
    do_close();
  } else {
    do_close_delegate();
  }
}

void Socket::do_close() {
  if (!in_reactor_thread()) QLG_ASSERT_FAILED("do_close", kFile, __LINE__, "in reactor thread");
  if (prev_) QLG_ASSERT_FAILED("do_close", kFile, __LINE__, "prev_ == 0");
  if (++closing_ != 1) return;
  closer_.unlist();
  uv_handle_t* h = handle();
  // A handle that never initialised has no back pointer and nothing to close.
  if (h && h->data && !uv_is_closing(h)) uv_close(h, qel_close_cb);
}

void Socket::do_close_delegate() {
  // A close the program asked for is never lost to the reactor's queue: an ordinary task would be
  // refused past the queue's cap or on a stopped loop, and the socket would stay open.
  if (close_handed_.exchange(true)) return;
  SmartPtr<Socket> self(this);
  if (reactor_->delegateCompletion("do_close_delegate", [self] { self->do_close(); }) < 0)
    close_handed_.store(false);  // released (everything closed already) or the wake-up failed
}

void Socket::alloc_writebuf(size_t, char** base, size_t* len) {
  *base = nullptr;
  *len = 0;
  // A stream that keeps filling its reads is read in larger pieces: a 2 KiB read per system call
  // would cost a bulk transfer most of its time.
  const size_t room = read_room_ > suggest_size_ ? read_room_ : suggest_size_;
  if (read_dblock_.capacity() == 0) {
    const size_t size = room > suggest_size_ ? room + preserved_size_ : suggest_size_;
    read_dblock_ = BlockPool::acquire_dblock(size, alloc_writebuf_counter());
    if (read_dblock_.capacity() != 0 && preserved_size_ != 0) read_dblock_.preserv(preserved_size_);
  } else if (read_dblock_.space() < suggest_size_) {
    // When the pool has nothing, the block stays as it was and the read gets what room is left.
    read_dblock_.resize(read_dblock_.capacity() + suggest_size_);
  }
  if (room > suggest_size_ && read_dblock_.capacity() != 0 && read_dblock_.space() < room)
    read_dblock_.resize(read_dblock_.capacity() + (room - read_dblock_.space()));
  // No block: libuv gets an empty buffer, reports ENOBUFS and the stream closes.
  if (read_dblock_.capacity() == 0) return;
  if (read_dblock_.space() + read_dblock_.prespace() < suggest_size_)
    QLG_ASSERT_FAILED("alloc_writebuf", kFile, __LINE__, "read_dblock_.space() + preserved_size_ >= suggest_size_");
  uint8_t* p = read_dblock_.wr_ptr_cow();
  if (!p) return;
  *base = reinterpret_cast<char*>(p);
  *len = read_given();
}

size_t Socket::read_given() const {
  // A block from the reactor's cache may have more room than was asked for.
  const size_t space = read_dblock_.space();
  return read_room_ > suggest_size_ && space > read_room_ ? read_room_ : space;
}

int Socket::start_read_stream(uv_stream_t* stream, uv_read_cb read_cb) {
  if (!in_reactor_thread()) QLG_ASSERT_FAILED("start_read", kFile, __LINE__, "in reactor thread");
  if (read_refcnt_.value() != 0) QLG_ASSERT_FAILED("start_read", kFile, __LINE__, "read_refcnt_ == 0");
  int ret = -1;
  if (++read_refcnt_ == 1) {
    ret = uv_read_start(stream, qel_alloc_cb, read_cb);
    if (ret == 0) {
      read_cb_ = read_cb;
      __addref();  // the reading reference, released by the close event
      ++read_refcnt_;
    }
  }
  --read_refcnt_;
  // A pause taken before reading began (a layer's hold taken before the stream opened) holds
  // from the first read: reading stops again before the loop has read anything.
  if (ret == 0 && (layer_holds_ != 0 || queue_hold_)) pause_reading();
  return ret;
}

void Socket::deliver_read(const char* buf, unsigned nread) {
  if (buf != reinterpret_cast<const char*>(read_dblock_.wr_ptr()))
    QLG_ASSERT_FAILED("on_read_data", kFile, __LINE__, "buf == read_dblock_.wr_ptr()");
  if (close_requested_) {
    // The peer's bytes after the close request are read only so that the close finds none
    // unread; no layer above sees them.
    if (read_dblock_.is_fullown()) {
      read_dblock_.reset(preserved_size_);
    } else {
      read_dblock_ = RefBlock();
    }
    return;
  }
  const size_t given = read_given();
  read_dblock_.wr_ptr(static_cast<int>(nread));
  // A stream that pauses its reading while its answers wait keeps its reads small, so that what
  // one read brings in (and the answers it makes) stays close to the mark.
  if (nread >= given && (read_pause_.load() == 0 || !small_reads_.load())) {
    if (read_room_ < MAX_READ_ROOM)
      read_room_ = std::min<uint32_t>(MAX_READ_ROOM, std::max(read_room_, suggest_size_) * 2);
  } else if (read_room_ > suggest_size_ && nread < read_room_ / 4) {
    read_room_ = std::max(suggest_size_, read_room_ / 2);
  }
  on_read(read_dblock_, Any(static_cast<int64_t>(nread), false));
  if (read_dblock_.capacity() != 0 && read_dblock_.is_fullown()) {
    read_dblock_.reset(preserved_size_);
  } else {
    read_dblock_ = RefBlock();
  }
}

int Socket::admit_write(const RefBlock& block) {
  // The unit's blocks were admitted together when it opened.
  if (write_units_ > 0) return 0;
  return admit(queued_weight(block));
}

int Socket::admit(size_t weight) {
  // Nothing (a close request) is always admitted.
  const size_t queued = queued_footprint_.load() + held_bytes_.load();
  const size_t limit = write_limit_.load();
  if (weight == 0 || queued == 0 || (queued <= limit && weight <= limit - queued)) return 0;
  if (overflow_handler_) {
    std::function<void(size_t)> handler(overflow_handler_);  // it may replace itself
    handler(queued);
  } else {
    if (4 >= qlg_getlevel()) {
      std::string peer = address_text(remote_addr_);
      qlg_logv(4, "admit_write", kFile, __LINE__, "peer %s not reading: %zu bytes queued, limit %zu, closing",
               peer.c_str(), queued, limit);
    }
    close();
  }
  return QEL_ERR_OVERFLOW;
}

WriteUnit::~WriteUnit() { end(); }

int WriteUnit::open(const IStream* layer, size_t bytes) {
  if (socket_ || !layer) return 0;
  Socket* socket = layer->transport();
  // Units are reactor-thread state: a foreign caller's blocks are posted one by one and checked
  // there.
  if (!socket || !socket->in_reactor_thread()) return 0;
  if (socket->closing_.value() > 0 || socket->closed_.value() > 0) return -1;
  if (socket->write_units_ == 0) {
    // The unit's blocks are not made yet: its bytes count as one block of their own size.
    const int admitted = socket->admit(bytes == 0 ? 0 : bytes + Socket::QUEUED_BLOCK_OVERHEAD);
    if (admitted < 0) return admitted;
  }
  ++socket->write_units_;
  socket_ = socket;
  return 0;
}

void WriteUnit::end() {
  if (!socket_) return;
  --socket_->write_units_;
  socket_ = nullptr;
}

void Socket::queued_more(const RefBlock& block) {
  queued_bytes_.store(queued_bytes_.load() + block.length());
  const size_t queued = queued_footprint_.load() + queued_weight(block);
  queued_footprint_.store(queued);
  const size_t high = read_pause_.load();
  if (high != 0 && queued > high) queue_hold_ = true;
  if (queue_hold_) pause_reading();
}

void Socket::queued_less(size_t len, size_t weight) {
  const size_t bytes = queued_bytes_.load();
  queued_bytes_.store(bytes > len ? bytes - len : 0);
  const size_t before = queued_footprint_.load();
  const size_t queued = before > weight ? before - weight : 0;
  queued_footprint_.store(queued);
  check_drain();
  if (!queue_hold_ || queued > read_pause_.load() / 2) return;
  queue_hold_ = false;
  if (layer_holds_ != 0) return;
  // Reading cannot go on; the stream would hang half-open, so it ends.
  if (!resume_reading()) close();
}

void Socket::watch_drain(size_t mark, std::function<void()> drained) {
  if (closing_.value() > 0 || closed_.value() > 0) return;
  drain_mark_ = mark;
  drain_watch_ = std::move(drained);
  check_drain();
}

void Socket::check_drain() {
  if (!drain_watch_ || queued_footprint_.load() + held_bytes_.load() > drain_mark_) return;
  std::function<void()> drained(std::move(drain_watch_));
  drain_watch_ = nullptr;
  // A closing socket takes no more writes: the writes it cancels wake no one.
  if (closing_.value() > 0 || closed_.value() > 0) return;
  // At the next turn: the writer it wakes writes again, which must not happen inside the write
  // completion that made the room.
  // The scheduled timer keeps itself until it fired.
  if (reactor_) reactor_->scheduleTimer(SmartPtr<TaskQueue>(), 0, false, [drained](Timer*) { drained(); });
}

void Socket::pause_read() {
  ++layer_holds_;
  pause_reading();
}

void Socket::resume_read() {
  if (layer_holds_ == 0) {
    QLG_ASSERT_FAILED("resume_read", kFile, __LINE__, "layer_holds_ > 0");
    return;
  }
  if (--layer_holds_ != 0 || queue_hold_) return;
  if (!resume_reading()) close();
}

void Socket::pause_reading() {
  if (read_paused_ || read_refcnt_.value() != 1 || read_ended_ || close_requested_ || closing_.value() > 0) return;
  uv_handle_t* h = handle();
  if (!h || !h->data || uv_read_stop(reinterpret_cast<uv_stream_t*>(h)) != 0) return;
  read_paused_ = true;
}

bool Socket::resume_reading() {
  if (!read_paused_) return true;
  read_paused_ = false;
  read_resumed_tick_ = static_cast<uint32_t>(qel_tick());
  uv_handle_t* h = handle();
  if (read_ended_ || closing_.value() > 0 || read_refcnt_.value() != 1 || !h || !h->data || !read_cb_) return true;
  return uv_read_start(reinterpret_cast<uv_stream_t*>(h), qel_alloc_cb, read_cb_) == 0;
}

void Socket::close_requested() {
  if (close_requested_) return;
  close_requested_ = true;
  if (!resume_reading()) close();
}

namespace {

struct qel_shutdown_req {
  uv_shutdown_t req;  // data: the owning socket (the handle's reference keeps it alive)
};
static_assert(sizeof(qel_shutdown_req) <= QEL_SOCKET_REQ_SIZE, "a shutdown request fits a reactor chunk");

// The shutdown finished, failed, or was cancelled by the handle's close (which runs this before
// the close callback, so the owner is still alive).
void qel_shutdown_cb(uv_shutdown_t* req, int status) {
  Socket* owner = static_cast<Socket*>(req->data);
  SmartPtr<Socket> hold(owner);
  Reactor* reactor = owner->reactor().get();  // kept by the socket
  owner->on_shutdown(status);
  reactor->qfree(req);
}

}  // namespace

void Socket::linger_close_now(uv_stream_t* stream) {
  if (closing_.value() > 0 || lingering_) return;
  const uint32_t ms = linger_ms_.load();
  // With the peer's end already read, or nothing being read, there is nothing to wait for.
  if (ms == 0 || read_ended_ || read_refcnt_.value() != 1 || !resume_reading()) {
    close();
    return;
  }
  void* mem = reactor_->alloc(QEL_SOCKET_REQ_SIZE);
  if (!mem) {
    close();
    return;
  }
  qel_shutdown_req* req = new (mem) qel_shutdown_req;
  req->req.data = static_cast<Socket*>(this);
  if (uv_shutdown(&req->req, stream, qel_shutdown_cb) != 0) {
    reactor_->qfree(mem);
    close();
    return;
  }
  lingering_ = true;
  SmartPtr<Socket> self(this);
  // A loop that ends would never fire the bound: its stop closes the socket at once, as the
  // close request did before it lingered. One that is ending already closes it now.
  stop_hook_ = reactor_->addStopHook([self] { self->end_linger(); });
  if (stop_hook_ == 0) {
    close();
    return;
  }
  // The loop's clock is that of the pass's start; the bound counts from now.
  uv_update_time(reactor_->loop_t());
  linger_timer_ = new Timer(reactor_, SmartPtr<TaskQueue>(), ms, false);
  linger_timer_->start([self] { self->close(); }, true);
}

void Socket::end_linger() {
  stop_hook_ = 0;
  // The timer's handle closes in the same pass as the socket's: the loop runs no further pass.
  if (linger_timer_) {
    SmartPtr<Timer> timer = std::move(linger_timer_);
    timer->cancel();
  }
  close();
}

void Socket::on_shutdown(int status) {
  if (closing_.value() > 0) return;
  // A failed shutdown (the peer is gone, or the descriptor is no socket) leaves nothing to wait
  // for; after the peer's end the close completes the exchange.
  if (status < 0 || read_ended_) close();
}

void Socket::end_of_stream() {
  read_ended_ = true;
  if (close_requested_) {
    // The close request is under way: once lingering, the peer's end completes it; before, the
    // queue is still being sent and the close follows it at once.
    if (lingering_) close();
    return;
  }
  if (end_handler_ && closing_.value() == 0) {
    std::function<void()> handler(end_handler_);  // it may replace itself
    handler();
    return;
  }
  if (queued_bytes_.load() == 0 || closing_.value() > 0) {
    close();
    return;
  }
  RefBlock end;
  if (do_write(end, nullptr, ISTREAM_WRITEOPT_PRIORITY4) < 0) close();
}

void Socket::close_event() {
  if (++closed_ != 1) return;
  SmartPtr<Socket> self(this);  // the reading reference may be the last but one
  if (linger_timer_) {
    SmartPtr<Timer> timer = std::move(linger_timer_);
    timer->cancel();
  }
  if (stop_hook_ != 0) {
    reactor_->dropStopHook(stop_hook_);
    stop_hook_ = 0;
  }
  if (--read_refcnt_ == 0) __decref();
  // The handlers may hold a layer that holds this socket.
  std::function<void()> end_handler(std::move(end_handler_));
  end_handler_ = nullptr;
  std::function<void()> drain_watch(std::move(drain_watch_));
  drain_watch_ = nullptr;
  SmartPtr<IStream> n(next_);
  if (n) n->on_close();
  next_ = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Tcp

namespace tcp_detail {

namespace {
std::atomic<uint32_t> g_idle_timeout_ms{Tcp::IDLE_TIMEOUT_MSEC};
}  // namespace

uint32_t idleTimeoutMs() { return g_idle_timeout_ms.load(); }
void setIdleTimeoutMs(uint32_t ms) { g_idle_timeout_ms.store(ms ? ms : Tcp::IDLE_TIMEOUT_MSEC); }

}  // namespace tcp_detail

Tcp::Tcp(const SmartPtr<Reactor>& reactor, int head_room)
    : Socket(reactor, head_room),
      last_active_(0),
      idle_ms_(IDLE_TIMEOUT_MSEC),
      prio_counter_(0),
      min_prio_(0),
      writing_(0) {
  socket_detail::ignoreSigpipeAtDefault();
  memset(&tcp_, 0, sizeof(tcp_));
  int ret = reactor_ ? uv_tcp_init(reactor_->loop_t(), &tcp_) : -1;
  if (ret != 0) {
    QLG_ASSERT_FAILED("Tcp", kFile, __LINE__, "false");
    tcp_.data = nullptr;
    return;
  }
  tcp_.data = static_cast<Socket*>(this);
  __addref();  // the open handle's reference, released by qel_close_cb
  closer_.list(reactor_.get());
}

Tcp::~Tcp() {}

int Tcp::connect(const char* host, unsigned short port) {
  SmartPtr<Connector> connector(new Connector(SmartPtr<Tcp>(this), host ? host : "", port, 0));
  return connector->start_connect();
}

uv_handle_t* Tcp::handle() const { return reinterpret_cast<uv_handle_t*>(const_cast<uv_tcp_t*>(&tcp_)); }

int Tcp::get_local_addr(_qel_sockaddr_t& addr) const {
  int len = sizeof(addr);
  return uv_tcp_getsockname(&tcp_, &addr.sa, &len);
}

void Tcp::on_open(bool passive, const _qel_sockaddr_t& remote) {
  remote_addr_ = remote;
  start_read();
  Socket::on_open(passive, remote);
}

int Tcp::start_read() {
  int ret = start_read_stream(reinterpret_cast<uv_stream_t*>(&tcp_), qel_tcp_read_cb);
  if (ret == 0) {
    last_active_ = static_cast<uint32_t>(qel_tick());
    idle_ms_ = tcp_detail::idleTimeoutMs();
    SmartPtr<Tcp> self(this);
    idle_timer_ = new Timer(reactor_, nullptr, idle_ms_, true);
    idle_timer_->start([self] { self->handle_timeout(Any(0)); }, false);
  }
  return ret;
}

void Tcp::handle_timeout(const Any&) {
  if (!tcp_.data || closing_.value() > 0) return;
  // libuv's queue holds what the kernel had no room for; the kernel makes room only as the peer
  // acknowledges, so while a write waits, what leaves that queue is what the peer took.
  const size_t unsent = uv_stream_get_write_queue_size(reinterpret_cast<const uv_stream_t*>(&tcp_));
  const uint64_t taken = handed_bytes_ - unsent;
  bool waits = unsent != 0;
  if (!waits) {
    Guard<Mutex> guard(write_lock_);
    waits = !write_queue_.empty();
  }
  // A write that began after the last tick and waits now counts as well: its transfer may have
  // started just after that tick. Writes that never wait (the peer's side takes them at once)
  // are no sign of the peer.
  const bool took = (waited_at_tick_ || waits) && taken != taken_at_tick_;
  taken_at_tick_ = taken;
  waited_at_tick_ = waits;
  if (took) return;
  if (static_cast<uint32_t>(static_cast<uint32_t>(qel_tick()) - last_active_) >= idle_ms_) close();
}

void Tcp::close() {
  // The timer pointer belongs to the reactor thread; from elsewhere on_close drops it.
  if (in_reactor_thread() && idle_timer_) {
    idle_timer_->cancel();
    idle_timer_ = nullptr;
  }
  Socket::close();
}

void Tcp::on_close() {
  if (idle_timer_) {
    idle_timer_->cancel();
    idle_timer_ = nullptr;
  }
  close_event();
}

void Tcp::on_read_data(const char* data, unsigned nread) {
  // Bytes read after a close request are thrown away: a peer that only trickles them while it
  // takes none of the queue must not keep the connection past the idle bound.
  if (!close_requested_) last_active_ = static_cast<uint32_t>(qel_tick());
  deliver_read(data, nread);
}

int Tcp::do_write(RefBlock& data, const _qel_sockaddr_t*, OKT_ISTREAM_WRITEOPT opt) {
  if (!in_reactor_thread()) QLG_ASSERT_FAILED("do_write", kFile, __LINE__, "in reactor thread");
  if (!tcp_.data || !uv_is_writable(reinterpret_cast<const uv_stream_t*>(&tcp_)) || closing_.value() >= 1)
    return -1;
  const size_t len = data.length();
  const int admitted = admit_write(data);
  if (admitted < 0) return admitted;
  size_t shed = 0;
  size_t shed_weight = 0;
  bool queued = false;
  {
    Guard<Mutex> guard(write_lock_);
    if (opt <= ISTREAM_WRITEOPT_PRIORITY3) shed = do_priority(shed_weight);
    // A close request is never shed: the close it asks for must come.
    if (opt >= min_prio_ || len == 0) {
      write_queue_.emplace_back(data, opt);
      queued = true;
    } else if (2 >= qlg_getlevel()) {
      Logger(2, "do_write", kFile, __LINE__, "|").write("dropdata", static_cast<int>(opt), min_prio_);
    }
  }
  if (shed_weight) queued_less(shed, shed_weight);
  if (queued && len) queued_more(data);
  if (len == 0) close_requested();
  return start_write();
}

int Tcp::start_write() {
  if (!in_reactor_thread()) QLG_ASSERT_FAILED("start_write", kFile, __LINE__, "in reactor thread");
  if (closing_.value() > 0) return QEL_ERR_CLOSED;
  data_item item;
  {
    Guard<Mutex> guard(write_lock_);
    if (writing_ || write_queue_.empty()) return 0;
    writing_ = 1;
    item = std::move(write_queue_.front());
    write_queue_.pop_front();
    // What waits behind the first block goes out with it: one system call and one completion
    // for the lot instead of a turn of the loop per block.
    while (item.data.length() != 0 && !write_queue_.empty() && sending_.size() + 1 < MAX_WRITE_BATCH &&
           write_queue_.front().data.length() != 0) {
      sending_.push_back(std::move(write_queue_.front().data));
      write_queue_.pop_front();
    }
  }
  if (item.data.length() == 0) {
    // The close request: writing_ stays set, so nothing queued behind it is sent.
    linger_close_now(reinterpret_cast<uv_stream_t*>(&tcp_));
    return QEL_ERR_PENDING_CLOSE;
  }
  int ret = UV_ENOMEM;
  void* mem = reactor_->alloc(QEL_SOCKET_REQ_SIZE);
  if (mem) {
    qel_write_req* req = new (mem) qel_write_req;
    req->req.data = static_cast<Socket*>(this);
    req->data = std::move(item.data);
    uv_buf_t bufs[MAX_WRITE_BATCH];
    unsigned count = 0;
    bufs[count++] = uv_buf_init(reinterpret_cast<char*>(const_cast<uint8_t*>(req->data.rd_ptr())),
                                static_cast<unsigned>(req->data.length()));
    for (RefBlock& block : sending_)
      bufs[count++] = uv_buf_init(reinterpret_cast<char*>(const_cast<uint8_t*>(block.rd_ptr())),
                                  static_cast<unsigned>(block.length()));
    ret = uv_write(&req->req, reinterpret_cast<uv_stream_t*>(&tcp_), bufs, count, qel_tcp_write_cb);
    if (ret == 0) {
      for (unsigned i = 0; i < count; ++i) handed_bytes_ += bufs[i].len;
      return 1;
    }
    req->~qel_write_req();
    reactor_->qfree(mem);
  }
  // The blocks are lost; sending what follows would leave a gap in the stream, so it closes.
  sending_.clear();
  close();
  return qel_uv_error(ret);
}

void Tcp::on_written(void* req, int status) {
  if (status < 0) {
    sending_.clear();
    close();
    return;
  }
  size_t sent = 0, weight = 0;
  if (req) {
    const RefBlock& first = static_cast<qel_write_req*>(req)->data;
    sent = first.length();
    weight = queued_weight(first);
  }
  for (const RefBlock& block : sending_) {
    sent += block.length();
    weight += queued_weight(block);
  }
  sending_.clear();
  if (weight) queued_less(sent, weight);
  bool more;
  {
    Guard<Mutex> guard(write_lock_);
    writing_ = 0;
    more = !write_queue_.empty();
  }
  if (more) start_write();
}

size_t Tcp::do_priority(size_t& shed_weight) {
  static const uint32_t PRIORITY_QUEUE_LENTH_UPLIMIT = 256;
  static const uint32_t PRIORITY_QUEUE_LENTH_LWLIMIT = 64;
  size_t shed = 0;
  shed_weight = 0;
  if (++prio_counter_ <= PRIORITY_QUEUE_LENTH_UPLIMIT - 1) return shed;
  size_t queued = write_queue_.size();
  if (queued < PRIORITY_QUEUE_LENTH_LWLIMIT) {
    if (min_prio_ > 0) {
      --min_prio_;
      prio_counter_ = 0;
      if (2 >= qlg_getlevel())
        Logger(2, "do_priority", kFile, __LINE__, "|").write("downpriority", address_text(remote_addr_), min_prio_);
    }
  } else if (queued > PRIORITY_QUEUE_LENTH_UPLIMIT - 1) {
    if (min_prio_ <= 3) {
      ++min_prio_;
      prio_counter_ = 0;
      const int threshold = min_prio_ + 1;
      std::deque<data_item> kept;
      for (auto& item : write_queue_) {
        if (item.opt >= threshold || item.data.length() == 0) {
          kept.push_back(std::move(item));
        } else {
          shed += item.data.length();
          shed_weight += queued_weight(item.data);
        }
      }
      write_queue_.swap(kept);
      if (2 >= qlg_getlevel())
        Logger(2, "do_priority", kFile, __LINE__, "|").write("uppriority", address_text(remote_addr_), min_prio_);
    }
  }
  return shed;
}

// ---------------------------------------------------------------------------------------------
// SocksStream

namespace {

ObjectCounter& socks_greeting_counter() {
  static ObjectCounter counter("on_open");
  return counter;
}
ObjectCounter& socks_auth_counter() {
  static ObjectCounter counter("proc_begin_ack");
  return counter;
}
ObjectCounter& socks_connect_counter() {
  static ObjectCounter counter("send_cmd_connect");
  return counter;
}

const uint8_t SOCKS_VERSION = 0x05;
const uint8_t SOCKS_METHOD_NONE = 0x00;
const uint8_t SOCKS_METHOD_USERPASS = 0x02;
const uint8_t SOCKS_ATYP_IPV4 = 0x01;
const uint8_t SOCKS_ATYP_DOMAIN = 0x03;
const uint8_t SOCKS_ATYP_IPV6 = 0x04;
// A CONNECT request is 7 bytes around the host name and must fit one length byte.
const size_t SOCKS_MAX_HOST = 248;
// RFC 1929 gives the user name and the password one length byte each.
const size_t SOCKS_MAX_CREDENTIAL = 255;

}  // namespace

SocksStream::SocksStream(const std::string& host, unsigned short port, const std::string& user,
                         const std::string& password)
    : user_(user), password_(password), host_(host), port_(port), state_(0) {}

SocksStream::~SocksStream() {}

void SocksStream::close_below() { IStream::close(); }

void SocksStream::on_open(bool passive, const _qel_sockaddr_t&) {
  if (passive) return;
  RefBlock b = BlockPool::acquire_dblock(16, socks_greeting_counter());
  if (b.capacity() == 0) {
    close_below();
    return;
  }
  if (user_.empty()) {
    const uint8_t greeting[] = {SOCKS_VERSION, 0x01, SOCKS_METHOD_NONE};
    b.copy(greeting, sizeof(greeting));
  } else {
    const uint8_t greeting[] = {SOCKS_VERSION, 0x02, SOCKS_METHOD_NONE, SOCKS_METHOD_USERPASS};
    b.copy(greeting, sizeof(greeting));
  }
  if (IStream::write(b, ISTREAM_WRITEOPT_DEFAULT) < 0) close_below();
}

void SocksStream::on_read(RefBlock& data, const Any& info) {
  buffer_.merge(data);
  switch (state_) {
    case 0:
      proc_begin_ack();
      break;
    case 1:
      proc_auth_ack();
      break;
    case 2:
      proc_connect_ack(info);
      break;
    default:
      break;
  }
}

void SocksStream::proc_begin_ack() {
  if (buffer_.length() < 2) return;
  const uint8_t method = buffer_.rd_ptr()[1];
  buffer_ = RefBlock();
  if (method == SOCKS_METHOD_NONE) {
    send_cmd_connect();
    state_ = 2;
    return;
  }
  if (method != SOCKS_METHOD_USERPASS) {
    QLG_WRITE(4, kFile, __LINE__, "socksauth", "unsupport", static_cast<int>(method));
    close_below();
    return;
  }
  state_ = 1;
  if (user_.size() > SOCKS_MAX_CREDENTIAL || password_.size() > SOCKS_MAX_CREDENTIAL) {
    // Only the lengths: the password itself is never logged.
    QLG_WRITE(4, kFile, __LINE__, "socksauth", "too long", static_cast<int>(user_.size()),
              static_cast<int>(password_.size()));
    close_below();
    return;
  }
  size_t size = 3 + user_.size() + password_.size();
  RefBlock b = BlockPool::acquire_dblock(size < 256 ? 256 : size, socks_auth_counter());
  if (b.capacity() == 0) {
    close_below();
    return;
  }
  uint8_t len = static_cast<uint8_t>(user_.size());
  const uint8_t version = 0x01;
  b.copy(&version, 1);
  b.copy(&len, 1);
  b.copy(user_.data(), user_.size());
  len = static_cast<uint8_t>(password_.size());
  b.copy(&len, 1);
  b.copy(password_.data(), password_.size());
  if (IStream::write(b, ISTREAM_WRITEOPT_DEFAULT) < 0) close_below();
}

void SocksStream::proc_auth_ack() {
  if (buffer_.length() < 2) return;
  const uint8_t status = buffer_.rd_ptr()[1];
  buffer_ = RefBlock();
  state_ = 2;
  if (status != 0) {
    QLG_WRITE(4, kFile, __LINE__, "socksauth", "failed", static_cast<int>(status));
    close_below();
    return;
  }
  send_cmd_connect();
}

int SocksStream::send_cmd_connect() {
  if (host_.size() > SOCKS_MAX_HOST) {
    QLG_ASSERT_FAILED("send_cmd_connect", kFile, __LINE__, "datalen < 256");
    // Nothing can be asked for such a host; waiting would only hold the proxy connection.
    close_below();
    return -1;
  }
  RefBlock b = BlockPool::acquire_dblock(256, socks_connect_counter());
  if (b.capacity() == 0) {
    close_below();
    return -1;
  }
  const uint8_t head[] = {SOCKS_VERSION, 0x01, 0x00, SOCKS_ATYP_DOMAIN, static_cast<uint8_t>(host_.size())};
  b.copy(head, sizeof(head));
  b.copy(host_.data(), host_.size());
  const uint8_t port[] = {static_cast<uint8_t>(port_ >> 8), static_cast<uint8_t>(port_ & 0xff)};
  b.copy(port, sizeof(port));
  if (b.length() != 7 + host_.size()) QLG_ASSERT_FAILED("send_cmd_connect", kFile, __LINE__, "len not match");
  if (IStream::write(b, ISTREAM_WRITEOPT_DEFAULT) < 0) {
    close_below();
    return -1;
  }
  return 0;
}

void SocksStream::proc_connect_ack(const Any& info) {
  // The reply's length depends on its address type: it is parsed only once all of it is here,
  // so that no byte of the bound address is taken for application data or read past the end.
  const size_t have = buffer_.length();
  if (have < 5) return;
  const uint8_t* p = buffer_.rd_ptr();
  const uint8_t code = p[1];
  const uint8_t atyp = p[3];
  size_t need;
  switch (atyp) {
    case SOCKS_ATYP_IPV4:
      need = 4 + 4 + 2;
      break;
    case SOCKS_ATYP_DOMAIN:
      need = 4 + 1 + p[4] + 2;
      break;
    case SOCKS_ATYP_IPV6:
      need = 4 + 16 + 2;
      break;
    default:
      QLG_WRITE(4, kFile, __LINE__, "sockserr", host_, static_cast<int>(port_), "atyp", static_cast<int>(atyp));
      state_ = 3;
      close_below();
      return;
  }
  if (have < need) return;

  _qel_sockaddr_t bound;
  memset(&bound, 0, sizeof(bound));
  if (atyp == SOCKS_ATYP_IPV4) {
    bound.sin.sin_family = AF_INET;
    memcpy(&bound.sin.sin_addr, p + 4, 4);
  } else if (atyp == SOCKS_ATYP_IPV6) {
    bound.sin6.sin6_family = AF_INET6;
    memcpy(&bound.sin6.sin6_addr, p + 4, 16);
  }
  // The port as sent (network byte order); sin_port and sin6_port share their place.
  memcpy(&bound.sin.sin_port, p + need - 2, 2);
  buffer_.rd_ptr(static_cast<int>(need));
  state_ = 3;

  if (code != 0) {
    QLG_WRITE(1, kFile, __LINE__, "sockserr", host_, static_cast<int>(port_), static_cast<int>(code));
    close_below();
    return;
  }
  SmartPtr<SocksStream> self(this);  // the node below lets go of this filter in link
  SmartPtr<IStream> below(prev_);
  SmartPtr<IStream> above(next_);
  if (!below) return;
  below->link(above);
  prev_ = nullptr;
  next_ = nullptr;
  if (above) {
    above->on_open(false, bound);
    if (buffer_.length() > 0) above->on_read(buffer_, info);
  }
  if (buffer_.capacity() != 0 && buffer_.is_fullown()) {
    buffer_.reset(0);
  } else {
    buffer_ = RefBlock();
  }
}

// ---------------------------------------------------------------------------------------------
// Connector

static ObjectCounter Connector_object_counter("Connector");

Connector::Connector(const SmartPtr<Tcp>& tcp, const std::string& host, unsigned short port,
                     unsigned short timeout_sec)
    : counter_(Connector_object_counter),
      req_(new uv_connect_t),
      tcp_(tcp),
      host_(host),
      port_(port),
      timeout_(timeout_sec) {
  if (tcp) tcp_reactor_ = tcp->reactor();
  memset(req_, 0, sizeof(*req_));
  req_->data = this;
}

Connector::~Connector() { delete req_; }

int Connector::start_connect() {
  if (!tcp_ || !tcp_reactor_) return -1;
  if (tcp_->in_reactor_thread()) return _prepare_connect();
  SmartPtr<Connector> self(this);
  return tcp_reactor_->delegate(false, "start_connect", [self] { self->_prepare_connect(); });
}

namespace {

// A literal parsed without any look-up: IPv6 when the text has a ':', else IPv4.
bool parse_literal(const std::string& host, uint16_t port, _qel_sockaddr_t* addr) {
  memset(addr, 0, sizeof(*addr));
  if (host.find(':') != std::string::npos) {
    if (qel_inet_pton6(host.c_str(), &addr->sin6.sin6_addr) != 1) return false;
    addr->sin6.sin6_family = AF_INET6;
    addr->sin6.sin6_port = htons(port);
    return true;
  }
  if (qel_inet_pton4(host.c_str(), &addr->sin.sin_addr) != 1) return false;
  addr->sin.sin_family = AF_INET;
  addr->sin.sin_port = htons(port);
  return true;
}

}  // namespace

int Connector::_prepare_connect() {
  if (!tcp_) return -1;
  _qel_sockaddr_t addr;
  if (host_.empty()) {
    // The empty host is the loopback address; found without a name look-up.
    int ret = qel_inet_aton(&addr, "", port_);
    if (ret < 0) {
      _fail_before_connect();
      return ret;
    }
    return _do_connect(addr);
  }
  // Only a text that parses as a literal skips the resolver: a name made of hexadecimal letters
  // and dots ("face.be") passes qel_inet_isip but must not be looked up on the loop.
  if (qel_inet_isip(host_.c_str()) && parse_literal(host_, port_, &addr)) return _do_connect(addr);

  class my_resolver : public DnsResolve {
   public:
    my_resolver(const SmartPtr<Reactor>& reactor, const std::string& host, Connector* owner)
        : DnsResolve(reactor, host), owner_(owner) {}
    void on_resolved(int status, const _qel_sockaddr_t& address) override { owner_->on_resolved(status, address); }

   private:
    SmartPtr<Connector> owner_;
  };
  SmartPtr<DnsResolve> resolver(new my_resolver(tcp_reactor_, host_, this));
  int ret = resolver->start_resolve();
  if (ret < 0) {
    QLG_WRITE(4, kFile, __LINE__, "uv_getaddrinfo", ret);
    _fail_before_connect();
  }
  return ret;
}

void Connector::_fail_before_connect() {
  SmartPtr<Tcp> tcp(std::move(tcp_));
  if (!tcp) return;
  tcp->on_close();  // the layers above learn that the stream is closed
  tcp->close();     // and the handle goes too: nothing else would ever close it
}

void Connector::on_resolved(int status, const _qel_sockaddr_t& addr) {
  if (status < 0) {
    QLG_WRITE(4, kFile, __LINE__, "resolve failed", host_, status);
    _fail_before_connect();
    return;
  }
  if (!tcp_) return;
  _qel_sockaddr_t target = addr;
  if (target.sa.sa_family == AF_INET) target.sin.sin_port = htons(port_);
  if (target.sa.sa_family == AF_INET6) target.sin6.sin6_port = htons(port_);
  _do_connect(target);
}

int Connector::_do_connect(const _qel_sockaddr_t& addr) {
  SmartPtr<Tcp> tcp(tcp_);
  if (!tcp) return -1;
  SmartPtr<Connector> self(this);
  __addref();  // the connect request's reference, released by qel_tcp_conn_cb
  int ret = uv_tcp_connect(req_, tcp->tcp_handle(), &addr.sa, qel_tcp_conn_cb);
  if (ret != 0) {
    QLG_WRITE(4, kFile, __LINE__, "faild", ret);
    on_connect(ret);
    __decref();
    return ret;
  }
  if (timeout_ > 0) {
    timer_ = new Timer(tcp_reactor_, nullptr, static_cast<unsigned>(timeout_) * 1000u, false);
    timer_->start([self] { self->handle_timeout(Any(0)); }, false);
  }
  return ret;
}

void Connector::handle_timeout(const Any&) {
  timer_ = nullptr;
  if (tcp_) tcp_->close();
}

void Connector::on_connect(int status) {
  if (timer_) {
    timer_->cancel();
    timer_ = nullptr;
  }
  SmartPtr<Tcp> tcp(std::move(tcp_));
  if (!tcp) return;
  if (status < 0) {
    tcp->close();
    return;
  }
  _qel_sockaddr_t peer;
  memset(&peer, 0, sizeof(peer));
  int len = sizeof(peer);
  uv_tcp_getpeername(tcp->tcp_handle(), &peer.sa, &len);
  tcp->on_open(false, peer);
}

// ---------------------------------------------------------------------------------------------
// Acceptor

Acceptor::Acceptor(const SmartPtr<Reactor>& reactor, Factory factory)
    : handle_(new uv_tcp_t),
      reactor_(reactor),
      closer_(this, [](void* a) { static_cast<Acceptor*>(a)->close(); }),
      factory_(std::move(factory)),
      port_(0),
      block_count_(0) {
  memset(handle_, 0, sizeof(*handle_));
  int ret = reactor_ ? uv_tcp_init(reactor_->loop_t(), handle_) : -1;
  if (ret != 0) {
    QLG_ASSERT_FAILED("Acceptor", kFile, __LINE__, "uv_tcp_init == 0");
    handle_->data = nullptr;
    return;
  }
  handle_->data = this;
  __addref();  // the open handle's reference, released by qel_tcp_accpet_closecb
  closer_.list(reactor_.get());
}

Acceptor::~Acceptor() { delete handle_; }

namespace {

bool on_thread_of(const SmartPtr<Reactor>& reactor) {
  unsigned long tid = reactor ? reactor->thread_id() : 0;
  return tid != 0 && tid == this_thread_id();
}

uint32_t now_seconds() { return static_cast<uint32_t>(time(nullptr)); }

}  // namespace

int Acceptor::listen(const char* host, unsigned short port, std::function<void(unsigned short)> on_port) {
  host_ = (host && *host) ? host : "0.0.0.0";
  port_ = port;
  if (on_thread_of(reactor_)) return do_listen(on_port);
  SmartPtr<Acceptor> self(this);
  return reactor_->delegate(false, "listen", [self, on_port] { self->do_listen(on_port); });
}

int Acceptor::do_listen(const std::function<void(unsigned short)>& on_port) {
  if (!on_thread_of(reactor_)) QLG_ASSERT_FAILED("do_listen", kFile, __LINE__, "in reactor thread");
  auto report = [&on_port](unsigned short p) {
    if (on_port) on_port(p);
  };
  if (!handle_->data) {
    report(0);
    return -1;
  }
  _qel_sockaddr_t addr;
  int ret = qel_inet_aton(&addr, host_.c_str(), port_);
  if (ret < 0) {
    report(0);
    return ret;
  }
  ret = uv_tcp_bind(handle_, &addr.sa, 0);
  if (ret != 0) {
    QLG_WRITE(4, kFile, __LINE__, "bind", host_, port_, ret, uv_err_name(ret));
    report(0);
    return ret;
  }
  ret = uv_listen(reinterpret_cast<uv_stream_t*>(handle_), 2048, qel_tcp_accpet_cb);
  if (ret != 0) {
    QLG_WRITE(4, kFile, __LINE__, "listen", host_, port_, ret, uv_err_name(ret));
    report(0);
    return ret;
  }
  if (port_ == 0) {
    _qel_sockaddr_t bound;
    memset(&bound, 0, sizeof(bound));
    int len = sizeof(bound);
    ret = uv_tcp_getsockname(handle_, &bound.sa, &len);
    if (ret != 0) {
      QLG_ASSERT_FAILED("do_listen", kFile, __LINE__, "uv_tcp_getsockname == 0");
      report(0);
      return ret;
    }
    port_ = ntohs(bound.sa.sa_family == AF_INET6 ? bound.sin6.sin6_port : bound.sin.sin_port);
  }
  QLG_WRITE(2, kFile, __LINE__, "listen", host_, port_);
  report(port_);
  return 0;
}

void Acceptor::close() {
  if (!on_thread_of(reactor_)) {
    // As a completion, which the queue's cap does not refuse; one per listener.
    if (close_handed_.exchange(true)) return;
    SmartPtr<Acceptor> self(this);
    if (reactor_->delegateCompletion("close", [self] { self->close(); }) < 0) close_handed_.store(false);
    return;
  }
  if (closed_) return;
  closed_ = true;
  closer_.unlist();
  uv_handle_t* h = reinterpret_cast<uv_handle_t*>(handle_);
  if (h->data && !uv_is_closing(h)) uv_close(h, qel_tcp_accpet_closecb);
}

void Acceptor::on_close() {}

_qel_sockaddr_t Acceptor::block_key(const _qel_sockaddr_t& addr) {
  _qel_sockaddr_t key;
  memset(&key, 0, sizeof(key));
  if (addr.sa.sa_family == AF_INET) {
    key.sin.sin_family = AF_INET;
    key.sin.sin_addr = addr.sin.sin_addr;
  } else if (addr.sa.sa_family == AF_INET6) {
    if (IN6_IS_ADDR_V4MAPPED(&addr.sin6.sin6_addr)) {
      key.sin.sin_family = AF_INET;
      memcpy(&key.sin.sin_addr, &addr.sin6.sin6_addr.s6_addr[12], 4);
    } else {
      key.sin6.sin6_family = AF_INET6;
      key.sin6.sin6_addr = addr.sin6.sin6_addr;
      key.sin6.sin6_scope_id = addr.sin6.sin6_scope_id;
    }
  } else {
    key = addr;
    key.sin.sin_port = 0;
  }
  return key;
}

void Acceptor::on_connect(int status) {
  if (status < 0) {
    QLG_LOG(4, kFile, __LINE__, "Acceptor::on_connect status %d", status);
    return;
  }
  SmartPtr<Tcp> tcp(factory_ ? factory_() : nullptr);
  if (!tcp || !tcp->handle()->data) {
    QLG_ASSERT_FAILED("on_connect", kFile, __LINE__, "tcp != 0");
    // The connection is still taken and closed: left waiting, libuv would stop polling the
    // listener and every later client would hang.
    uv_tcp_t* scrap = new uv_tcp_t;
    if (uv_tcp_init(reactor_->loop_t(), scrap) != 0) {
      delete scrap;
      return;
    }
    uv_accept(reinterpret_cast<uv_stream_t*>(handle_), reinterpret_cast<uv_stream_t*>(scrap));
    uv_close(reinterpret_cast<uv_handle_t*>(scrap), [](uv_handle_t* h) { delete reinterpret_cast<uv_tcp_t*>(h); });
    return;
  }
  int ret = uv_accept(reinterpret_cast<uv_stream_t*>(handle_), reinterpret_cast<uv_stream_t*>(tcp->tcp_handle()));
  if (ret != 0) {
    tcp->close();
    return;
  }
  _qel_sockaddr_t peer;
  memset(&peer, 0, sizeof(peer));
  int len = sizeof(peer);
  uv_tcp_getpeername(tcp->tcp_handle(), &peer.sa, &len);
  if (block_count_.value() > 0) {
    _qel_sockaddr_t key = block_key(peer);
    const uint32_t now = now_seconds();
    bool blocked = false;
    bool expired = false;
    std::string reason;
    {
      GuardRead<MutexReadWrite> guard(block_lock_);
      auto it = blocks_.find(key);
      if (it != blocks_.end()) {
        if (it->second.end_time < now) {
          expired = true;
        } else {
          blocked = true;
          reason = it->second.reason;
        }
      }
    }
    if (expired) {
      // Another thread may have blocked the address again since the read lock was let go.
      GuardWrite<MutexReadWrite> guard(block_lock_);
      auto it = blocks_.find(key);
      if (it != blocks_.end() && it->second.end_time < now) {
        blocks_.erase(it);
        --block_count_;
      }
    }
    if (blocked) {
      QLG_WRITE(1, kFile, __LINE__, "blocked ip detect", peer, reason);
      tcp->close();
      return;
    }
  }
  tcp->on_open(true, peer);
}

int Acceptor::block_remote(const _qel_sockaddr_t& addr, unsigned end_timet, const std::string& reason) {
  const uint32_t now = now_seconds();
  if (!(now < end_timet)) {
    QLG_ASSERT_FAILED("block_remote", kFile, __LINE__, "now < end_timet");
    return 0;
  }
  _qel_sockaddr_t key = block_key(addr);
  unsigned purged = 0;
  {
    GuardWrite<MutexReadWrite> guard(block_lock_);
    auto it = blocks_.find(key);
    if (it == blocks_.end()) {
      blocks_.emplace(key, block_t{now, end_timet, reason});
      ++block_count_;
      if (blocks_.size() > 1024) {
        for (auto e = blocks_.begin(); e != blocks_.end();) {
          if (e->second.end_time <= now) {
            e = blocks_.erase(e);
            --block_count_;
            ++purged;
          } else {
            ++e;
          }
        }
      }
    } else {
      it->second.end_time = end_timet;
      it->second.reason = reason;
    }
  }
  if (purged) QLG_LOG(1, kFile, __LINE__, "Acceptor::block_remote purged %u expired entries", purged);
  return 0;
}

void Acceptor::unblock_remote(const _qel_sockaddr_t& addr) {
  _qel_sockaddr_t key = block_key(addr);
  GuardWrite<MutexReadWrite> guard(block_lock_);
  if (blocks_.erase(key) > 0) --block_count_;
}

int Acceptor::purgeExpiredBlocks() {
  const uint32_t now = now_seconds();
  int purged = 0;
  GuardWrite<MutexReadWrite> guard(block_lock_);
  for (auto e = blocks_.begin(); e != blocks_.end();) {
    if (e->second.end_time <= now) {
      e = blocks_.erase(e);
      --block_count_;
      ++purged;
    } else {
      ++e;
    }
  }
  return purged;
}

// ---------------------------------------------------------------------------------------------
// Udp

Udp::Udp(const SmartPtr<Reactor>& reactor, int head_room) : Socket(reactor, head_room), opened_(0), bconnected_(false) {
  memset(&udp_, 0, sizeof(udp_));
  int ret = reactor_ ? uv_udp_init(reactor_->loop_t(), &udp_) : -1;
  if (ret != 0) {
    QLG_ASSERT_FAILED("Udp", kFile, __LINE__, "uv_udp_init == 0");
    udp_.data = nullptr;
    return;
  }
  udp_.data = static_cast<Socket*>(this);
  __addref();  // the open handle's reference, released by qel_close_cb
  closer_.list(reactor_.get());
}

Udp::~Udp() {}

uv_handle_t* Udp::handle() const { return reinterpret_cast<uv_handle_t*>(const_cast<uv_udp_t*>(&udp_)); }

int Udp::get_local_addr(_qel_sockaddr_t& addr) const {
  int len = sizeof(addr);
  return uv_udp_getsockname(&udp_, &addr.sa, &len);
}

int Udp::listen(const char* host, unsigned short port) {
  if (!in_reactor_thread()) {
    // The bind runs on the reactor; this caller waits for it and gets its result.
    SmartPtr<Udp> self(this);
    std::string h(host ? host : "");
    int result = -1;
    int ret = reactor_->delegate(true, "listen", [self, h, port, &result] { result = self->listen(h.c_str(), port); });
    return ret < 0 ? ret : result;
  }
  int ret = qel_inet_aton(&local_addr_, host, port);
  if (ret < 0) return ret;
  return do_listen();
}

int Udp::start_recv() {
  if (!in_reactor_thread()) QLG_ASSERT_FAILED("start_recv", kFile, __LINE__, "in reactor thread");
  if (read_refcnt_.value() != 0) QLG_ASSERT_FAILED("start_recv", kFile, __LINE__, "read_refcnt_ == 0");
  int ret = -1;
  if (++read_refcnt_ == 1) {
    ret = uv_udp_recv_start(&udp_, qel_alloc_cb, qel_udp_recv_cb);
    if (ret == 0) {
      __addref();  // the reading reference, released by the close event
      ++read_refcnt_;
    }
  }
  --read_refcnt_;
  return ret;
}

int Udp::do_listen() {
  if (!in_reactor_thread()) QLG_ASSERT_FAILED("do_listen", kFile, __LINE__, "in reactor thread");
  if (!udp_.data) return -1;
  int ret = uv_udp_bind(&udp_, &local_addr_.sa, 0);
  if (ret == 0) {
    const _qel_sockaddr_t wanted = local_addr_;
    if (ntohs(wanted.sa.sa_family == AF_INET6 ? wanted.sin6.sin6_port : wanted.sin.sin_port) == 0) {
      int len = sizeof(local_addr_);
      uv_udp_getsockname(&udp_, &local_addr_.sa, &len);
    }
    ret = start_recv();
    if (ret != 0) QLG_ASSERT_FAILED("do_listen", kFile, __LINE__, "start_recv == 0");
  }
  QLG_WRITE(1, kFile, __LINE__, "udplisten", hex_t<int>(ret), address_text(local_addr_));
  return ret;
}

int Udp::connect(const char* host, unsigned short port) {
  _qel_sockaddr_t addr;
  memset(&addr, 0, sizeof(addr));
  int ret = qel_inet_aton(&addr, host, port);
  if (ret < 0) return ret;
  return connect(&addr);
}

int Udp::connect(const _qel_sockaddr_t* addr) {
  if (!in_reactor_thread()) QLG_ASSERT_FAILED("connect", kFile, __LINE__, "in reactor thread");
  if (bconnected_.load()) {
    QLG_ASSERT_FAILED("connect", kFile, __LINE__, "bconnected_ == false");
    return -1;
  }
  if (!udp_.data || !addr) return -1;
  // A connected socket's replies carry no destination in their head room.
  if (preserved_size_ > 133) preserved_size_ -= 128;
  // Connecting before receiving lets the socket take the peer's family: receiving first would
  // bind it to an IPv4 address and an IPv6 peer could not be reached.
  int ret = uv_udp_connect(&udp_, &addr->sa);
  if (ret < 0) {
    QLG_ASSERT_FAILED("connect", kFile, __LINE__, "ret >= 0");
    return ret;
  }
  bconnected_.store(true);
  if (addr != &remote_addr_) remote_addr_ = *addr;
  if (read_refcnt_.value() == 0) start_recv();
  return 0;
}

void Udp::on_close() {
  if (closed_.value() != 0) {
    QLG_ASSERT_FAILED("on_close", kFile, __LINE__, "closed_ == 0");
    return;
  }
  close_event();
}

int Udp::write(RefBlock& data, OKT_ISTREAM_WRITEOPT opt) {
  if (bconnected_.load()) return Socket::write(data, opt);
  _qel_sockaddr_t dest;
  const _qel_sockaddr_t* to = nullptr;
  if (opt & ISTREAM_WRITEOPT_DESTADDR) {
    // The address lies in front of the data: without more than its size there, nothing in
    // front of the block is ours to read.
    if (data.prespace() <= sizeof(_qel_sockaddr_t)) {
      QLG_ASSERT_FAILED("write", kFile, __LINE__, "dblock_ptr.prespace() > sizeof(qel_sockaddr_t)");
      return -1;
    }
    memcpy(&dest, data.rd_ptr() - sizeof(_qel_sockaddr_t), sizeof(dest));
    to = &dest;
  }
  return write(data, to, opt);
}

int Udp::write(RefBlock& data, const _qel_sockaddr_t* dest, OKT_ISTREAM_WRITEOPT opt) {
  if (prev_) QLG_ASSERT_FAILED("write", kFile, __LINE__, "prev_ == 0");
  if (closing_.value() > 0 || closed_.value() > 0) return -1;
  if (in_reactor_thread()) return do_write(data, dest, opt);
  _qel_sockaddr_t copy;
  memset(&copy, 0, sizeof(copy));
  if (dest) copy = *dest;
  const bool has_dest = dest != nullptr;
  SmartPtr<Udp> self(this);
  return reactor_->delegate(false, "write", [self, block = std::move(data), copy, has_dest, opt]() mutable {
    int r = self->do_write(block, has_dest ? &copy : nullptr, opt);
    if (r < 0 && 1 >= qlg_getlevel()) {
      std::string to = address_text(copy);
      qlg_logv(1, "write", kFile, __LINE__, "to:%s ret:%d(0x%x) failed", to.c_str(), r, static_cast<unsigned>(r));
    }
  });
}

int Udp::do_write(RefBlock& data, const _qel_sockaddr_t* dest, OKT_ISTREAM_WRITEOPT) {
  if (!in_reactor_thread()) QLG_ASSERT_FAILED("do_write", kFile, __LINE__, "in reactor thread");
  if (!udp_.data || closing_.value() > 0) return -1;
  const struct sockaddr* to = nullptr;
  if (dest) {
    to = &dest->sa;
  } else if (!bconnected_.load()) {
    to = &remote_addr_.sa;  // all zero until connected: the system refuses it
  }
  void* mem = reactor_->alloc(QEL_SOCKET_REQ_SIZE);
  if (!mem) return UV_ENOMEM;
  qel_udpsend_req* req = new (mem) qel_udpsend_req;
  req->req.data = static_cast<Socket*>(this);
  req->data = data;
  uv_buf_t buf = uv_buf_init(reinterpret_cast<char*>(const_cast<uint8_t*>(req->data.rd_ptr())),
                             static_cast<unsigned>(req->data.length()));
  int ret = uv_udp_send(&req->req, &udp_, &buf, 1, to, qel_udp_send_cb);
  if (ret != 0) {
    req->~qel_udpsend_req();
    reactor_->qfree(mem);
    return ret;
  }
  return 0;
}

void Udp::on_written(void*, int) {}

void Udp::on_read_data(const char* data, unsigned count, const _qel_sockaddr_t* sender) {
  if (!opened_) {
    opened_ = 1;
    on_open(true, *sender);
  }
  Any info = sender->sa.sa_family == AF_INET ? Any(sender->sin.sin_addr, ntohs(sender->sin.sin_port))
                                             : Any(sender->sin6.sin6_addr, ntohs(sender->sin6.sin6_port));
  if (data != reinterpret_cast<const char*>(read_dblock_.wr_ptr()))
    QLG_ASSERT_FAILED("on_read_data", kFile, __LINE__, "buf == read_dblock_.wr_ptr()");
  read_dblock_.wr_ptr(static_cast<int>(count));
  on_read(read_dblock_, info);
  if (read_dblock_.capacity() != 0 && read_dblock_.is_fullown()) {
    read_dblock_.reset(preserved_size_);
  } else {
    read_dblock_ = RefBlock();
  }
}

// ---------------------------------------------------------------------------------------------
// Pipe

struct Pipe::Pimpl {
  Pimpl() { memset(&handle, 0, sizeof(handle)); }
  uv_pipe_t handle;                   // data: the Pipe while the handle is open
  Mutex write_lock;                   // guards write_queue and writing
  std::deque<data_item> write_queue;  // under write_lock
  uint8_t writing = 0;                // under write_lock; 1 while a write is in flight
};

Pipe::Pipe(const SmartPtr<Reactor>& reactor, int head_room) : Socket(reactor, head_room), pimpl_(new Pimpl) {
  socket_detail::ignoreSigpipeAtDefault();
  int ret = reactor_ ? uv_pipe_init(reactor_->loop_t(), &pimpl_->handle, 0) : -1;
  if (ret != 0) {
    QLG_ASSERT_FAILED("Pipe", kFile, __LINE__, "uv_pipe_init == 0");
    pimpl_->handle.data = nullptr;
    return;
  }
  pimpl_->handle.data = static_cast<Socket*>(this);
  __addref();  // the open handle's reference, released by qel_close_cb
  closer_.list(reactor_.get());
}

Pipe::~Pipe() { delete pimpl_; }

uv_handle_t* Pipe::handle() const { return reinterpret_cast<uv_handle_t*>(&pimpl_->handle); }

uv_pipe_t* Pipe::pipe_handle() { return &pimpl_->handle; }

int Pipe::get_local_addr(_qel_sockaddr_t&) const { return -1; }

int Pipe::get_local_addr(char* buf, size_t* size) const { return uv_pipe_getsockname(&pimpl_->handle, buf, size); }

int Pipe::open(int fd) {
  if (!in_reactor_thread()) QLG_ASSERT_FAILED("open", kFile, __LINE__, "in reactor thread");
  if (!pimpl_->handle.data) return -1;
  int ret = uv_pipe_open(&pimpl_->handle, fd);
  if (ret == 0) start_read();
  return ret;
}

void Pipe::on_open(bool passive, const _qel_sockaddr_t& remote) {
  start_read();
  Socket::on_open(passive, remote);
}

int Pipe::start_read() {
  QLG_WRITE(1, kFile, __LINE__, "oid", hex_t<long>(static_cast<long>(__get_oid())), "start_read refcnt",
            static_cast<long>(read_refcnt_.value()));
  if (!pimpl_->handle.data) return -1;
  return start_read_stream(reinterpret_cast<uv_stream_t*>(&pimpl_->handle), qel_pipe_read_cb);
}

void Pipe::on_close() { close_event(); }

void Pipe::on_read_data(const char* data, unsigned nread) { deliver_read(data, nread); }

int Pipe::do_write(RefBlock& data, const _qel_sockaddr_t*, OKT_ISTREAM_WRITEOPT opt) {
  if (!in_reactor_thread()) QLG_ASSERT_FAILED("do_write", kFile, __LINE__, "in reactor thread");
  if (!pimpl_->handle.data || !uv_is_writable(reinterpret_cast<const uv_stream_t*>(&pimpl_->handle)) ||
      closing_.value() >= 1)
    return -1;
  const size_t len = data.length();
  const int admitted = admit_write(data);
  if (admitted < 0) return admitted;
  {
    Guard<Mutex> guard(pimpl_->write_lock);
    pimpl_->write_queue.emplace_back(data, opt);
  }
  if (len) queued_more(data);
  if (len == 0) close_requested();
  return start_write();
}

int Pipe::start_write() {
  if (!in_reactor_thread()) QLG_ASSERT_FAILED("start_write", kFile, __LINE__, "in reactor thread");
  if (closing_.value() > 0) return QEL_ERR_CLOSED;
  data_item item;
  {
    Guard<Mutex> guard(pimpl_->write_lock);
    if (pimpl_->writing || pimpl_->write_queue.empty()) return 0;
    pimpl_->writing = 1;
    item = std::move(pimpl_->write_queue.front());
    pimpl_->write_queue.pop_front();
  }
  if (item.data.length() == 0) {
    // The close request: writing stays set, so nothing queued behind it is sent.
    linger_close_now(reinterpret_cast<uv_stream_t*>(&pimpl_->handle));
    return QEL_ERR_PENDING_CLOSE;
  }
  int ret = UV_ENOMEM;
  void* mem = reactor_->alloc(QEL_SOCKET_REQ_SIZE);
  if (mem) {
    qel_write_req* req = new (mem) qel_write_req;
    req->req.data = static_cast<Socket*>(this);
    req->data = std::move(item.data);
    uv_buf_t buf = uv_buf_init(reinterpret_cast<char*>(const_cast<uint8_t*>(req->data.rd_ptr())),
                               static_cast<unsigned>(req->data.length()));
    ret = uv_write(&req->req, reinterpret_cast<uv_stream_t*>(&pimpl_->handle), &buf, 1, qel_pipe_write_cb);
    if (ret == 0) return 1;
    req->~qel_write_req();
    reactor_->qfree(mem);
  }
  // The block is lost; sending what follows would leave a gap in the stream, so it closes.
  close();
  return qel_uv_error(ret);
}

int Pipe::on_written(void* req, int status) {
  if (status < 0) {
    close();
    return status;
  }
  if (req) {
    const RefBlock& sent = static_cast<qel_write_req*>(req)->data;
    queued_less(sent.length(), queued_weight(sent));
  }
  {
    Guard<Mutex> guard(pimpl_->write_lock);
    pimpl_->writing = 0;
  }
  return start_write();
}

// ---------------------------------------------------------------------------------------------
// Tty

Tty::Tty(const SmartPtr<Reactor>& reactor, int head_room) : Socket(reactor, head_room), tty_(new uv_tty_t) {
  memset(tty_, 0, sizeof(*tty_));
  int ret = reactor_ ? uv_tty_init(reactor_->loop_t(), tty_, 0, 1) : -1;
  if (ret != 0) {
    QLG_LOG(4, kFile, __LINE__, "uv_tty_init failed: 0x%x", static_cast<unsigned>(ret));
    tty_->data = nullptr;
    return;
  }
  tty_->data = static_cast<Socket*>(this);
  __addref();  // the open handle's reference, released by qel_close_cb
  closer_.list(reactor_.get());
}

Tty::~Tty() { delete tty_; }

uv_handle_t* Tty::handle() const { return reinterpret_cast<uv_handle_t*>(tty_); }

int Tty::get_local_addr(_qel_sockaddr_t&) const { return -1; }

int Tty::open(int) {
  start_read();
  return 0;
}

void Tty::on_open(bool passive, const _qel_sockaddr_t& remote) {
  start_read();
  Socket::on_open(passive, remote);
}

int Tty::start_read() {
  QLG_WRITE(1, kFile, __LINE__, "oid", hex_t<long>(static_cast<long>(__get_oid())), "start_read refcnt",
            static_cast<long>(read_refcnt_.value()));
  if (!tty_->data) return -1;
  return start_read_stream(reinterpret_cast<uv_stream_t*>(tty_), qel_tty_read_cb);
}

void Tty::on_close() { close_event(); }

void Tty::on_read_data(const char* data, unsigned nread) { deliver_read(data, nread); }

int Tty::do_write(RefBlock&, const _qel_sockaddr_t*, OKT_ISTREAM_WRITEOPT) { return 0; }

// ---------------------------------------------------------------------------------------------
// PipeConnector

static ObjectCounter PipeConnector_object_counter("PipeConnector");

namespace {

// sun_path holds 108 bytes with its terminator; the system would silently cut a longer path
// and reach (or create) another socket.
const size_t kMaxPipePath = sizeof(((struct sockaddr_un*)nullptr)->sun_path) - 1;

// Removes path only while it is a socket, never a file, directory or link put there.
void unlink_socket(const std::string& path) {
  struct stat st;
  if (!path.empty() && lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
}

// The address of path, which must fit kMaxPipePath.
struct sockaddr_un pipe_address(const std::string& path) {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// A new local stream socket (close-on-exec) bound to path: its descriptor, or a negative errno.
// The system makes the socket file with the socket's own mode less the umask, so the file is
// owner-only from the moment it appears: nobody else can connect at any point, whatever follows.
int bind_pipe_socket(const std::string& path) {
  struct sockaddr_un addr = pipe_address(path);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  if (fchmod(fd, 0600) != 0 || bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
    const int ret = -errno;
    ::close(fd);
    return ret;
  }
  return fd;
}

}  // namespace

namespace pipe_detail {

int removeStaleSocket(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : -errno;
  if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) return UV_EEXIST;
  if (path.size() > kMaxPipePath) return UV_ENAMETOOLONG;
  // A datagram socket asks the kernel for the socket bound to the file's inode: it is found in
  // any network namespace, listening or not, however its path was written. ECONNREFUSED: none
  // is. EPROTOTYPE: a stream socket is; success: a datagram socket. No connection reaches the
  // holder. The path text in /proc/net/unix could not tell this: a bind by a relative path or
  // with doubled slashes reads differently, and another namespace's sockets are not listed.
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return UV_EADDRINUSE;
  struct sockaddr_un addr = pipe_address(path);
  const int err = connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0 ? 0 : errno;
  ::close(fd);
  if (err == ENOENT) return 0;
  if (err != ECONNREFUSED) return UV_EADDRINUSE;
  // Only the file that was asked about goes: one put in its place meanwhile stays. (A bind still
  // inside the system call has made its file a moment before its socket can be found; nothing
  // outside the kernel tells that moment apart.)
  struct stat now;
  if (lstat(path.c_str(), &now) != 0) return errno == ENOENT ? 0 : -errno;
  if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) return UV_EADDRINUSE;
  if (unlink(path.c_str()) != 0) return errno == ENOENT ? 0 : -errno;
  return 1;
}

}  // namespace pipe_detail

struct PipeConnector::Pimpl {
  Pimpl(const SmartPtr<Pipe>& p, std::string s) : pipe(p), path(std::move(s)) { memset(&req, 0, sizeof(req)); }
  uv_connect_t req;     // data: the PipeConnector
  SmartPtr<Pipe> pipe;  // null once the attempt ended
  std::string path;
  bool started = false;  // the request serves one attempt
};

PipeConnector::PipeConnector(const SmartPtr<Pipe>& pipe, std::string path)
    : counter_(PipeConnector_object_counter), pimpl_(new Pimpl(pipe, std::move(path))) {
  pimpl_->req.data = this;
}

PipeConnector::~PipeConnector() { delete pimpl_; }

int PipeConnector::start_connect() {
  SmartPtr<Pipe> pipe(pimpl_->pipe);
  if (!pipe || pimpl_->started) return -1;
  pimpl_->started = true;
  if (!pipe->in_reactor_thread()) QLG_ASSERT_FAILED("start_connect", kFile, __LINE__, "in reactor thread");
  int ret = 0;
  if (!pipe->handle()->data) {
    ret = -1;
  } else if (pimpl_->path.size() > kMaxPipePath) {
    ret = UV_ENAMETOOLONG;
    QLG_WRITE(4, kFile, __LINE__, "Pipe connect failed", pimpl_->path, ret, uv_err_name(ret));
  }
  if (ret != 0) {
    pimpl_->pipe = nullptr;
    pipe->close();  // its close event tells the layers above
    return ret;
  }
  __addref();  // the connect request's reference, released by qel_pipe_conn_cb
  uv_pipe_connect(&pimpl_->req, pipe->pipe_handle(), pimpl_->path.c_str(), qel_pipe_conn_cb);
  return 0;
}

void PipeConnector::on_connect(int status) {
  if (0 >= qlg_getlevel())
    qlg_logv(0, "on_connect", kFile, __LINE__, "PipeConnector::on_connect %s status %d", pimpl_->path.c_str(), status);
  SmartPtr<Pipe> pipe(std::move(pimpl_->pipe));
  if (!pipe) return;
  if (status < 0) {
    pipe->close();
    return;
  }
  pipe->on_open(false, kNoAddress);
}

// ---------------------------------------------------------------------------------------------
// PipeAcceptor

struct PipeAcceptor::Pimpl {
  Pimpl(PipeAcceptor* owner, const SmartPtr<Reactor>& r, Factory f, bool i)
      : reactor(r),
        ipc(i),
        factory(std::move(f)),
        closer(owner, [](void* a) { static_cast<PipeAcceptor*>(a)->close(); }) {
    memset(&handle, 0, sizeof(handle));
  }
  uv_pipe_t handle;  // data: the PipeAcceptor while open
  LoopRef reactor;
  std::string path;  // empty when not listening
  bool ipc;
  Factory factory;
  bool closed = false;
  LoopCloser closer;  // listed while the handle is open; the release calls close
};

PipeAcceptor::PipeAcceptor(const SmartPtr<Reactor>& reactor, Factory factory, bool ipc)
    : pimpl_(new Pimpl(this, reactor, std::move(factory), ipc)) {
  int ret = reactor ? uv_pipe_init(reactor->loop_t(), &pimpl_->handle, ipc ? 1 : 0) : -1;
  if (ret != 0) {
    QLG_ASSERT_FAILED("PipeAcceptor", kFile, __LINE__, "uv_pipe_init == 0");
    pimpl_->handle.data = nullptr;
    return;
  }
  pimpl_->handle.data = this;
  __addref();  // the open handle's reference, released by qel_pipe_accept_close_cb
  pimpl_->closer.list(reactor.get());
}

PipeAcceptor::~PipeAcceptor() { delete pimpl_; }

const std::string& PipeAcceptor::path() const { return pimpl_->path; }

int PipeAcceptor::listen(const char* path) {
  if (!on_thread_of(pimpl_->reactor)) QLG_ASSERT_FAILED("listen", kFile, __LINE__, "in reactor thread");
  // Listening already: the path in use is not to be unlinked by a second call.
  if (!path || !pimpl_->handle.data || pimpl_->closed || !pimpl_->path.empty()) return -1;
  if (strlen(path) > kMaxPipePath) {
    QLG_WRITE(4, kFile, __LINE__, "Pipe bind failed", path, static_cast<int>(UV_ENAMETOOLONG),
              uv_err_name(UV_ENAMETOOLONG));
    return UV_ENAMETOOLONG;
  }
  pimpl_->path = path;
  // A socket file that nothing is bound to any more (its program ended without removing it)
  // would block the bind. A socket still bound, by whoever and however, and anything else at
  // the path are not ours to remove: the bind fails on them.
  pipe_detail::removeStaleSocket(pimpl_->path);
  // Bound here and handed over as a descriptor: a pipe libuv bound itself is unlinked by path
  // when it closes, whatever has taken the path by then. Only on_close removes it, and only a
  // socket.
  int ret = bind_pipe_socket(pimpl_->path);
  if (ret >= 0) {
    const int fd = ret;
    ret = uv_pipe_open(&pimpl_->handle, fd);
    if (ret != 0) {
      ::close(fd);
      unlink_socket(pimpl_->path);
    }
  }
  if (ret != 0) {
    QLG_WRITE(4, kFile, __LINE__, "Pipe bind failed", pimpl_->path, ret, uv_err_name(ret));
    pimpl_->path.clear();
    return ret;
  }
  // Listening follows the bind at once: a socket bound but not yet listening refuses the
  // connections of the peers waiting for it.
  ret = uv_listen(reinterpret_cast<uv_stream_t*>(&pimpl_->handle), 128, qel_pipe_accept_cb);
  if (ret != 0) {
    QLG_WRITE(4, kFile, __LINE__, "Pipe listen failed", pimpl_->path, ret, uv_err_name(ret));
    unlink_socket(pimpl_->path);
    pimpl_->path.clear();
    return ret;
  }
  // The file was made owner-only by the bind; this gives back the owner's own bits should the
  // umask have taken them, and opens it to nobody else.
  if (chmod(path, 0600) != 0) {
    ret = -errno;
    QLG_WRITE(4, kFile, __LINE__, "Pipe chmod failed", pimpl_->path, ret, uv_err_name(ret));
    unlink_socket(pimpl_->path);
    pimpl_->path.clear();
    return ret;
  }
  QLG_WRITE(2, kFile, __LINE__, "Pipe listening on", pimpl_->path);
  return 0;
}

void PipeAcceptor::close() {
  if (!on_thread_of(pimpl_->reactor)) QLG_ASSERT_FAILED("close", kFile, __LINE__, "in reactor thread");
  if (pimpl_->closed) return;
  pimpl_->closed = true;
  pimpl_->closer.unlist();
  uv_handle_t* h = reinterpret_cast<uv_handle_t*>(&pimpl_->handle);
  if (h->data && !uv_is_closing(h)) uv_close(h, qel_pipe_accept_close_cb);
}

void PipeAcceptor::on_close() {
  unlink_socket(pimpl_->path);
  pimpl_->path.clear();
}

void PipeAcceptor::on_connect(int status) {
  if (status < 0) {
    QLG_WRITE(4, kFile, __LINE__, "Pipe accept error", status);
    return;
  }
  SmartPtr<Pipe> pipe(pimpl_->factory ? pimpl_->factory() : nullptr);
  if (!pipe || !pipe->handle()->data) {
    if (!pimpl_->factory) {
      QLG_WRITE(4, kFile, __LINE__, "Pipe accept error", status);
    } else {
      QLG_ASSERT_FAILED("on_connect", kFile, __LINE__, "pipe != 0");
    }
    // The connection is still taken and closed: left waiting, libuv would stop polling the
    // listener and every later client would hang.
    uv_pipe_t* scrap = new uv_pipe_t;
    if (uv_pipe_init(pimpl_->reactor->loop_t(), scrap, pimpl_->ipc ? 1 : 0) != 0) {
      delete scrap;
      return;
    }
    uv_accept(reinterpret_cast<uv_stream_t*>(&pimpl_->handle), reinterpret_cast<uv_stream_t*>(scrap));
    uv_close(reinterpret_cast<uv_handle_t*>(scrap), [](uv_handle_t* h) { delete reinterpret_cast<uv_pipe_t*>(h); });
    return;
  }
  int ret = uv_accept(reinterpret_cast<uv_stream_t*>(&pimpl_->handle), reinterpret_cast<uv_stream_t*>(pipe->pipe_handle()));
  if (ret != 0) {
    pipe->close();
    return;
  }
  pipe->on_open(true, kNoAddress);
}

// ---------------------------------------------------------------------------------------------
// SyncStream

static ObjectCounter SyncStream_object_counter("SyncStream");

SyncStream::SyncStream(const SmartPtr<TaskQueue>& queue, const SmartPtr<Reactor>& reactor)
    : counter_(SyncStream_object_counter), taskdeque_ptr_(queue), reactor_(reactor) {
  if (!taskdeque_ptr_) QLG_ASSERT_FAILED("SyncStream", kFile, __LINE__, "taskdeque_ptr_ != 0");
}

SyncStream::~SyncStream() {}

int SyncStream::do_match_queue(SmartPtr<TaskQueue>&, const RefBlock&, const Any&) { return 0; }

void SyncStream::on_open(bool passive, const _qel_sockaddr_t& remote) {
  if (!taskdeque_ptr_) {
    IStream::on_open(passive, remote);
    return;
  }
  SmartPtr<IStream> n(next_);
  _qel_sockaddr_t addr = remote;
  int ret = taskdeque_ptr_->delegate(false, "on_open", [n, passive, addr] {
    if (n) n->on_open(passive, addr);
  });
  if (ret < 0) QLG_ASSERT_FAILED("on_open", kFile, __LINE__, "ret >= 0");
}

void SyncStream::on_read(RefBlock& data, const Any& info) {
  if (!taskdeque_ptr_ && do_match_queue(taskdeque_ptr_, data, info) < 0) return;
  if (!taskdeque_ptr_) {
    IStream::on_read(data, info);
    return;
  }
  class read_task : public Task {
   public:
    read_task(const SmartPtr<IStream>& n, const RefBlock& d, const Any& i)
        : Task("SyncStream::read_task"), next_(n), data_(d), info_(i) {}
    void call() override {
      if (next_) next_->on_read(data_, info_);
    }

   private:
    SmartPtr<IStream> next_;
    RefBlock data_;  // shares the transport's block, so its next read takes a fresh one
    Any info_;
  };
  SmartPtr<Task> task(new read_task(next_, data, info));
  int ret = taskdeque_ptr_->delegateTask(task);
  if (ret < 0) QLG_ASSERT_FAILED("on_read", kFile, __LINE__, "ret >= 0");
}

void SyncStream::on_close() {
  if (!taskdeque_ptr_) {
    IStream::on_close();
    return;
  }
  SmartPtr<SyncStream> self(this);
  int ret = taskdeque_ptr_->delegate(false, "on_close", [self] { self->IStream::on_close(); });
  if (ret < 0) {
    QLG_ASSERT_FAILED("on_close", kFile, __LINE__, "ret >= 0");
    next_ = nullptr;  // the chain must still come apart
  }
}

SmartPtr<IStream> SyncStream::copy_below() {
  std::lock_guard<std::mutex> guard(below_lock_);
  return prev_;
}

SmartPtr<IStream> SyncStream::take_below() {
  std::lock_guard<std::mutex> guard(below_lock_);
  // A clear link is left unwritten: the thread that cleared it may read it back through prev().
  if (!prev_) return SmartPtr<IStream>();
  return std::move(prev_);
}

void SyncStream::set_below(IStream* lower) {
  SmartPtr<IStream> replaced(lower);
  {
    std::lock_guard<std::mutex> guard(below_lock_);
    SmartPtr<IStream> old(std::move(prev_));
    prev_ = std::move(replaced);
    replaced = std::move(old);
  }
}

int SyncStream::write(RefBlock& data, OKT_ISTREAM_WRITEOPT opt) {
  if (!reactor_) return -1;
  SmartPtr<IStream> p = copy_below();
  int ret = reactor_->delegate(false, "write", [p = std::move(p), block = std::move(data), opt]() mutable {
    if (p) p->write(block, opt);
  });
  if (ret < 0) QLG_ASSERT_FAILED("write", kFile, __LINE__, "ret >= 0");
  return ret;
}

void SyncStream::close() {
  SmartPtr<IStream> p = take_below();
  // Once the close went down there is nothing left to close: one close per stream waits.
  if (!p || !reactor_) return;
  // Refused only once the reactor was released, whose release closed the transport. A layer
  // below that took itself out of the chain before the close reached it (SOCKS5 on the proxy's
  // reply) has relinked this stream straight onto the node under it, which the close no longer
  // passes through: that node is closed too.
  SmartPtr<SyncStream> self(this);
  reactor_->delegateCompletion("close", [self, p = std::move(p)] {
    p->close();
    SmartPtr<IStream> relinked = self->take_below();
    if (relinked) relinked->close();
  });
}

}  // namespace qel

// ---------------------------------------------------------------------------------------------
// Address order

bool operator<(const _qel_sockaddr_t& a, const _qel_sockaddr_t& b) {
  if (a.sa.sa_family != b.sa.sa_family) return a.sa.sa_family < b.sa.sa_family;
  const unsigned char* pa = reinterpret_cast<const unsigned char*>(&a);
  const unsigned char* pb = reinterpret_cast<const unsigned char*>(&b);
  if (a.sa.sa_family == AF_INET) {
    uint32_t x, y;
    memcpy(&x, pa + 4, 4);
    memcpy(&y, pb + 4, 4);
    if (x != y) return x < y;
    return a.sin.sin_port < b.sin.sin_port;
  }
  if (a.sa.sa_family == AF_INET6) {
    int c = memcmp(pa + 8, pb + 8, 28);
    if (c != 0) return c < 0;
    return a.sin6.sin6_port < b.sin6.sin6_port;
  }
  return memcmp(pa, pb, sizeof(_qel_sockaddr_t)) < 0;
}

bool operator<(const qel_addr_t& a, const qel_addr_t& b) {
  if (a.field3 != b.field3) return a.field3 < b.field3;
  if (a.field2 != b.field2) return a.field2 < b.field2;
  return a.addr < b.addr;
}

// ---------------------------------------------------------------------------------------------
// libuv callbacks

using qel::Acceptor;
using qel::Connector;
using qel::SmartPtr;
using qel::Socket;
using qel::Tcp;
using qel::Pipe;
using qel::PipeAcceptor;
using qel::PipeConnector;
using qel::Tty;
using qel::Udp;

namespace {
const char kCbFile[] = "libsrc/libqel/core/qel_handler";

// The socket behind a handle, held for the callback; null (with the check logged) when unset.
Socket* handle_owner(const uv_handle_t* handle, const char* func, int line) {
  if (!handle || !handle->data) {
    QLG_ASSERT_FAILED(func, kCbFile, line, "handle->data != 0");
    return nullptr;
  }
  Socket* owner = static_cast<Socket*>(handle->data);
  if (!owner->__isvalid()) QLG_ASSERT_FAILED(func, kCbFile, line, "owner->__isvalid()");
  return owner;
}

// The shapes the stream transports' callbacks share; each named callback below passes its own
// transport type, name and line.

// Data goes up; an error or the end of the stream closes.
template <class Stream>
void stream_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf, const char* func, int line) {
  Socket* owner = handle_owner(reinterpret_cast<uv_handle_t*>(stream), func, line);
  if (!owner) return;
  SmartPtr<Socket> hold(owner);
  Stream* transport = static_cast<Stream*>(owner);
  if (nread > 0) {
    transport->on_read_data(buf->base, static_cast<unsigned>(nread));
  } else if (nread == UV_EOF) {
    transport->end_of_stream();
  } else if (nread < 0) {
    transport->close();
  }
}

// Reports the write and gives its request back to the reactor's pool.
template <class Stream>
void stream_written(uv_write_t* req, int status, const char* func, int line) {
  if (!req || !req->data) {
    QLG_ASSERT_FAILED(func, kCbFile, line, "req != 0 && req->data != 0");
    return;
  }
  SmartPtr<Socket> hold(static_cast<Socket*>(req->data));
  static_cast<Stream*>(hold.get())->on_written(req, status);
  qel_write_req* wreq = reinterpret_cast<qel_write_req*>(req);
  wreq->~qel_write_req();
  hold->reactor()->qfree(wreq);
}

template <class Connecting>
void connect_done(uv_connect_t* req, int status, const char* func, int line) {
  if (!req || !req->data) {
    QLG_ASSERT_FAILED(func, kCbFile, line, "req != 0 && req->data != 0");
    return;
  }
  SmartPtr<Connecting> hold;
  hold.__assign(static_cast<Connecting*>(req->data));  // adopts the request's reference
  hold->on_connect(status);
}

template <class Listening>
void incoming(uv_stream_t* server, int status, const char* func, int line) {
  if (!server || !server->data) {
    QLG_ASSERT_FAILED(func, kCbFile, line, "handle->data != 0");
    return;
  }
  SmartPtr<Listening> hold(static_cast<Listening*>(server->data));
  hold->on_connect(status);
}

template <class Listening>
void listener_closed(uv_handle_t* handle, const char* func, int line) {
  if (!handle || !handle->data) {
    QLG_ASSERT_FAILED(func, kCbFile, line, "handle->data != 0");
    return;
  }
  SmartPtr<Listening> hold;
  hold.__assign(static_cast<Listening*>(handle->data));  // adopts the handle's reference
  handle->data = nullptr;
  hold->on_close();
}
}  // namespace

extern "C" {

void qel_alloc_cb(uv_handle_t* handle, size_t suggested, uv_buf_t* buf) {
  buf->base = nullptr;
  buf->len = 0;
  Socket* owner = handle_owner(handle, "qel_alloc_cb", __LINE__);
  if (!owner) return;
  SmartPtr<Socket> hold(owner);
  size_t len = 0;
  owner->alloc_writebuf(suggested, &buf->base, &len);
  buf->len = len;
}

void qel_close_cb(uv_handle_t* handle) {
  Socket* owner = handle_owner(handle, "qel_close_cb", __LINE__);
  if (!owner) return;
  SmartPtr<Socket> hold;
  hold.__assign(owner);  // adopts the handle's reference
  handle->data = nullptr;
  owner->on_close();
}

void qel_tcp_read_cb(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
  stream_read<Tcp>(stream, nread, buf, "qel_tcp_read_cb", __LINE__);
}

void qel_tcp_write_cb(uv_write_t* req, int status) {
  stream_written<Tcp>(req, status, "qel_tcp_write_cb", __LINE__);
}

void qel_tcp_conn_cb(uv_connect_t* req, int status) {
  connect_done<Connector>(req, status, "qel_tcp_conn_cb", __LINE__);
}

void qel_tcp_accpet_cb(uv_stream_t* server, int status) {
  incoming<Acceptor>(server, status, "qel_tcp_accpet_cb", __LINE__);
}

void qel_tcp_accpet_closecb(uv_handle_t* handle) {
  listener_closed<Acceptor>(handle, "qel_tcp_accpet_closecb", __LINE__);
}

void qel_udp_recv_cb(uv_udp_t* handle, ssize_t nread, const uv_buf_t* buf, const struct sockaddr* addr,
                     unsigned) {
  // No sender: nothing more to read now (or no read buffer to be had).
  if (!addr) return;
  Socket* owner = handle_owner(reinterpret_cast<uv_handle_t*>(handle), "qel_udp_recv_cb", __LINE__);
  if (!owner) return;
  _qel_sockaddr_t sender;
  memset(&sender, 0, sizeof(sender));
  memcpy(&sender, addr, addr->sa_family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6));
  SmartPtr<Socket> hold(owner);
  if (nread >= 1) {
    static_cast<Udp*>(owner)->on_read_data(buf->base, static_cast<unsigned>(nread), &sender);
  } else {
    QLG_WRITE(1, kCbFile, __LINE__, "udprecv", static_cast<long>(nread), errno);
  }
}

void qel_udp_send_cb(uv_udp_send_t* req, int status) {
  if (!req || !req->data) {
    QLG_ASSERT_FAILED("qel_udp_send_cb", kCbFile, __LINE__, "req != 0 && req->data != 0");
    return;
  }
  SmartPtr<Socket> hold(static_cast<Socket*>(req->data));
  static_cast<Udp*>(hold.get())->on_written(req, status);
  qel_udpsend_req* sreq = reinterpret_cast<qel_udpsend_req*>(req);
  sreq->~qel_udpsend_req();
  hold->reactor()->qfree(sreq);
}

void qel_pipe_read_cb(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
  stream_read<Pipe>(stream, nread, buf, "qel_pipe_read_cb", __LINE__);
}

void qel_pipe_write_cb(uv_write_t* req, int status) {
  stream_written<Pipe>(req, status, "qel_pipe_write_cb", __LINE__);
}

void qel_pipe_conn_cb(uv_connect_t* req, int status) {
  connect_done<PipeConnector>(req, status, "qel_pipe_conn_cb", __LINE__);
}

void qel_pipe_accept_cb(uv_stream_t* server, int status) {
  incoming<PipeAcceptor>(server, status, "qel_pipe_accept_cb", __LINE__);
}

void qel_pipe_accept_close_cb(uv_handle_t* handle) {
  listener_closed<PipeAcceptor>(handle, "qel_pipe_accept_close_cb", __LINE__);
}

void qel_tty_read_cb(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
  stream_read<Tty>(stream, nread, buf, "qel_tty_read_cb", __LINE__);
}

}  // extern "C"
