// The qvm remote-call stream, the proxy and the RPC listeners. Stream and proxy state belong to
// the stub's reactor thread; Proxy::start, stop and call_dblock hop there; the reply callbacks
// handed to machines may run on any thread and send their answer from the reactor thread (a
// TLS filter or the chain's links are never touched from another thread). The reused-proxy map
// of a stream is under reuse_lock_; a listener's acceptor pointer under its lock_.
#include "qel/qvm_rpc.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <utility>
#include <vector>

#include "libqel/core/qel_reactor_internal.h"
#include "libqel/core/qel_weak_ref.h"
#include "libqel/qdp/qdp_sample.h"
#include "libqel/qvm/qvm_pimpl.h"
#include "libqel/qvm/qvm_rpc_listen.h"
#include "qel/qel_error.h"
#include "qel/qel_log.h"
#include "qel/qel_logger.h"
#include "qel/qel_process.h"
#include "qel/qel_ssl.h"
#include "qel/qel_string.h"
#include "qel/qel_time.h"

namespace qel {
namespace qvm {

const char QVM_CTRL_VER[] = "ver";
const char QVM_CTRL_HEARTBEAT[] = "heartbeat";
const char QVM_CTRL_TYPE[] = "type";
const char QVM_CTRL_SEQ[] = "seq";
const char QVM_CTRL_HEARTBEAT_ACK[] = "heartbeat_ack";

namespace {

const char kFile[] = "libsrc/libqel/qvm/qvm_rpc";
// The body size from which a call goes out bzip2-compressed.
const size_t kCompressAbove = 10240;
// Queued calls sent per drain.
const int kCallsPerDrain = 6;
// Base and number of extra tries of a listener without a port.
const uint16_t kBasePort = 22505;
const int kMaxTries = 100;

ObjectCounter Proxy_object_counter("Proxy");
ObjectCounter RpcServant_object_counter("RpcServant");

std::atomic<unsigned> g_heartbeat_interval_ms{QVM_HEARTBEAT_INTERVAL_MS};
std::atomic<unsigned> g_queue_wait_ms{Proxy::QUEUE_WAIT_MS};
std::atomic<size_t> g_queue_limit{Proxy::QUEUE_LIMIT};

// Numbers the windows of all proxies: a call's room is given back only to the window it took.
std::atomic<uint64_t> g_window_ids{0};
uint64_t next_window_id() { return ++g_window_ids; }

bool on_thread(const SmartPtr<Reactor>& reactor) {
  return reactor && reactor->thread_id() != 0 &&
         reactor->thread_id() == static_cast<unsigned long>(qel_thread_id());
}

template <class T>
int decode(T& rec, const RefBlock& body) {
  if (body.length() == 0) return qdp::qds_unpack(rec, nullptr, 0, nullptr, true);
  return qdp::qds_unpack(rec, body.rd_ptr(), static_cast<int>(body.length()), nullptr, true);
}

qdp_base::nspair_t item(const char* name, const std::string& value) {
  qdp_base::nspair_t p;
  p.name = name;
  p.value = value;
  return p;
}

const char* or_null(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

// A function run once on a scheduler worker.
class WorkTask : public Task {
 public:
  WorkTask(const char* name, std::function<void()> f) : Task(name), f_(std::move(f)) {}
  void call() override { f_(); }

 private:
  std::function<void()> f_;
};

// 0 when a worker of the stub's scheduler took f, else negative (f was not run).
int run_on_worker(const SmartPtr<VirtualMachineStub>& stub, const char* name, std::function<void()> f) {
  SmartPtr<Scheduler> scheduler = stub ? stub->getSchedulerPtr() : SmartPtr<Scheduler>();
  if (!scheduler || !scheduler->isActive()) return -1;
  return scheduler->perform(SmartPtr<Task>(new WorkTask(name, std::move(f))));
}

// The stream behind link; null once it is gone.
SmartPtr<RpcStream> served_stream(const SmartPtr<WeakRef<qdp::qdp_stream>>& link) {
  SmartPtr<qdp::qdp_stream> stream = link->lock();
  return SmartPtr<RpcStream>(static_cast<RpcStream*>(stream.get()));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// control items

bool qvm_find_ctrl_value(const qdp_base::MSG_NONE_REQ& msg, const char* name, std::string* value) {
  for (const auto& it : msg.items) {
    if (it.name == name) {
      if (value) *value = it.value;
      return true;
    }
  }
  return false;
}

bool qvm_ctrl_value_is_true(const qdp_base::MSG_NONE_REQ& msg, const char* name) {
  std::string v;
  return qvm_find_ctrl_value(msg, name, &v) && (v == "1" || v == "true");
}

uint32_t qvm_ctrl_seq(const qdp_base::MSG_NONE_REQ& msg) {
  std::string v;
  if (!qvm_find_ctrl_value(msg, QVM_CTRL_SEQ, &v) || v.empty()) return 0;
  return static_cast<uint32_t>(strtoul(v.c_str(), nullptr, 10));
}

std::string qvm_pipe_path_from_schema(const std::string& host) {
  if (start_with(host, "pipe://") && host.size() > 7) return "/tmp/" + host.substr(7);
  return std::string();
}

namespace rpc_detail {
unsigned heartbeatIntervalMs() { return g_heartbeat_interval_ms.load(); }
void setHeartbeatIntervalMs(unsigned ms) { g_heartbeat_interval_ms.store(ms ? ms : QVM_HEARTBEAT_INTERVAL_MS); }
unsigned queueWaitMs() { return g_queue_wait_ms.load(); }
void setQueueWaitMs(unsigned ms) { g_queue_wait_ms.store(ms ? ms : Proxy::QUEUE_WAIT_MS); }
size_t queueLimit() { return g_queue_limit.load(); }
void setQueueLimit(size_t bytes) { g_queue_limit.store(bytes ? bytes : Proxy::QUEUE_LIMIT); }
}  // namespace rpc_detail

bool ProxyQueueShare::take(const std::shared_ptr<std::atomic<size_t>>& total, size_t weight, size_t limit) {
  size_t held = total->load();
  do {
    if (held != 0 && held + weight > limit) return false;
  } while (!total->compare_exchange_weak(held, held + weight));
  give_back();
  total_ = total;
  weight_ = weight;
  return true;
}

void ProxyQueueShare::give_back() {
  if (!total_) return;
  total_->fetch_sub(weight_);
  total_ = nullptr;
  weight_ = 0;
}

ProxyCallContext::ProxyCallContext() {}

ProxyCallContext::~ProxyCallContext() {}

SmartPtr<Proxy> ProxyCallContext::window_owner() const { return owner ? owner->lock() : SmartPtr<Proxy>(); }

bool ProxyCallContext::answer(int result, RefBlock&& body) {
  queued.give_back();
  if (!reply) return false;
  ReplyFn fn(std::move(reply));
  reply = nullptr;
  fn(result, std::move(body));
  return true;
}

// ---------------------------------------------------------------------------------------------
// ProxyHeartbeatDoozer

void ProxyHeartbeatDoozer::handle_timeout() {
  Guard<Mutex> guard(mutex_);
  if (!proxy_) return;
  in_thread_.store(static_cast<uint32_t>(qel_thread_id()));
  proxy_->on_heartbeat_timer();
  in_thread_.store(0);
}

void ProxyHeartbeatDoozer::detach() {
  if (in_thread_.load() == static_cast<uint32_t>(qel_thread_id())) {
    proxy_ = nullptr;  // this thread is inside handle_timeout and holds mutex_
    return;
  }
  Guard<Mutex> guard(mutex_);
  proxy_ = nullptr;
}

// ---------------------------------------------------------------------------------------------
// RpcStream

RpcStream::RpcStream(const SmartPtr<VirtualMachineStub>& stub, const std::string& method_prefix)
    : qdp::qdp_stream(stub ? stub->getReactorPtr() : SmartPtr<Reactor>(), 0),
      stub_(stub),
      method_prefix_(method_prefix),
      handshake_(true),
      beat_ms_(std::max(1u, rpc_detail::heartbeatIntervalMs() / 2)) {
  memset(&remote_, 0, sizeof(remote_));
  expand_on_workers();
  set_park_limit(HOLD_CALL_BYTES);
}

RpcStream::RpcStream(const SmartPtr<VirtualMachineStub>& stub, const SmartPtr<Proxy>& proxy)
    : qdp::qdp_stream(stub ? stub->getReactorPtr() : SmartPtr<Reactor>(), 0),
      stub_(stub),
      proxy_(proxy),
      handshake_(false),
      beat_ms_(std::max(1u, rpc_detail::heartbeatIntervalMs() / 2)) {
  memset(&remote_, 0, sizeof(remote_));
  expand_on_workers();
  set_park_limit(HOLD_CALL_BYTES);
}

void RpcStream::expand_on_workers() {
  SmartPtr<VirtualMachineStub> stub(stub_);
  set_unzip_runner([stub](std::function<void()> work) { return run_on_worker(stub, "qdp_unzip", std::move(work)); });
}

RpcStream::~RpcStream() {}

int RpcStream::send_control(const qdp_base::MSG_NONE_REQ& msg) {
  return request(msg, 0, Any(static_cast<const void*>(nullptr)), QEL_COMPRESS_NONE);
}

namespace {
// The uid of the process at the other end of the local socket below stream; -1 when unknown.
long peer_uid(const SmartPtr<IStream>& below) {
  Socket* sock = dynamic_cast<Socket*>(below.get());
  if (!sock || !sock->handle()) return -1;
  uv_os_fd_t fd;
  if (uv_fileno(sock->handle(), &fd) != 0) return -1;
  struct ucred cred;
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
  return static_cast<long>(cred.uid);
}
}  // namespace

void RpcStream::on_open(bool passive, const _qel_sockaddr_t& remote) {
  remote_ = remote;
  if (!passive) return;
  // A caller that sends calls without reading the answers is slowed, not buffered for; one that
  // ends its sending side still gets the answers to what it sent.
  if (Socket* socket = transport()) {
    socket->set_read_pause(Socket::DEFAULT_READ_PAUSE);
    SmartPtr<RpcStream> self(this);
    socket->set_end_handler([self] { self->on_peer_end(); });
  }
  if (check_peer_uid_) {
    const long uid = peer_uid(prev_);
    if (uid != static_cast<long>(getuid()) && uid != 0) {
      QLG_LOG(4, kFile, __LINE__, "qvm rpc local peer uid %ld refused", uid);
      close();
      return;
    }
  }
  qdp_base::MSG_NONE_REQ hello;
  hello.items.push_back(item(QVM_CTRL_VER, "1.0"));
  hello.items.push_back(item(QVM_CTRL_HEARTBEAT, "1"));
  const int ret = send_control(hello);
  if (ret < 0) QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "ret >= 0");
  // The timer names the stream through its link: it keeps the stream no longer than the chain.
  SmartPtr<WeakRef<qdp::qdp_stream>> link(self_link());
  beat_timer_ = new Timer(reactor_ptr(), SmartPtr<TaskQueue>(), beat_ms_, true);
  beat_timer_->start(
      [link] {
        SmartPtr<RpcStream> stream = served_stream(link);
        if (stream) stream->on_beat_timer();
      },
      true);
}

int RpcStream::write(RefBlock& data, OKT_ISTREAM_WRITEOPT opt) {
  last_write_tick_ = static_cast<uint32_t>(qel_tick());
  return qdp::qdp_stream::write(data, opt);
}

void RpcStream::on_beat_timer() {
  if (end_requested_) return;
  // Reading goes on and nothing is half read: the peer's own heartbeats are read and answered.
  if (handing_on() && buffered_bytes() == 0) return;
  const uint32_t quiet = static_cast<uint32_t>(qel_tick()) - last_write_tick_;
  // A write within the period reached the peer as well as a heartbeat would; the timer's own
  // expiry may come a little early by the tick's clock.
  if (quiet + 1 < beat_ms_) return;
  qdp_base::MSG_NONE_REQ beat;
  beat.items.push_back(item(QVM_CTRL_TYPE, QVM_CTRL_HEARTBEAT));
  beat.items.push_back(item(QVM_CTRL_SEQ, std::to_string(++beats_)));
  const int ret = send_control(beat);
  if (ret < 0) QLG_LOG(4, kFile, __LINE__, "qvm rpc heartbeat write failed ret=%d", ret);
}

void RpcStream::cancel_beat_timer() {
  if (!beat_timer_) return;
  SmartPtr<Timer> timer(std::move(beat_timer_));
  beat_timer_ = nullptr;
  timer->cancel();
}

void RpcStream::activity() {
  if (proxy_) proxy_->on_peer_activity();
}

int RpcStream::on_packet(const qdp::qdp_head& head, const RefBlock& body, const RefBlock&, const Any& ctx) {
  SmartPtr<RpcStream> self(this);
  switch (head.msgmid) {
    case qdp_base::MSG_NONE_REQ::MSGID:
      on_control(body);
      return 0;
    case qdp_base::MSG_RPCCALL_RES::MSGID:
      activity();
      on_call_response(body, ctx);
      return 0;
    case qdp_base::MSG_RPCCALL_REQ::MSGID:
      activity();
      on_call_request(head, body);
      return 0;
    default:
      break;
  }
  activity();
  QLG_LOG(4, kFile, __LINE__, "qvm rpc unknown msgmid 0x%x seq=%u", static_cast<unsigned>(head.msgmid), head.msgseq);
  if ((head.msgmid & 1) == 0 && head.msgseq != 0) {
    qdp_base::MSG_RPCCALL_RES res;
    res.result = QEL_ERR_INVALID;
    response(res, head.msgseq, 0, QEL_COMPRESS_NONE);
  }
  return 0;
}

void RpcStream::on_control(const RefBlock& body) {
  qdp_base::MSG_NONE_REQ msg;
  if (decode(msg, body) < 0) {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "ret >= 0");
    return;
  }
  std::string type;
  qvm_find_ctrl_value(msg, QVM_CTRL_TYPE, &type);
  if (type == QVM_CTRL_HEARTBEAT) {
    activity();
    qdp_base::MSG_NONE_REQ ack;
    ack.items.push_back(item(QVM_CTRL_TYPE, QVM_CTRL_HEARTBEAT_ACK));
    std::string seq;
    if (qvm_find_ctrl_value(msg, QVM_CTRL_SEQ, &seq)) ack.items.push_back(item(QVM_CTRL_SEQ, seq));
    const int ret = send_control(ack);
    if (ret < 0) {
      QLG_LOG(4, kFile, __LINE__, "qvm rpc heartbeat ack write failed ret=%d", ret);
      close();
    }
  } else if (type == QVM_CTRL_HEARTBEAT_ACK) {
    if (proxy_) proxy_->on_heartbeat_ack(qvm_ctrl_seq(msg));
  } else if (proxy_) {
    activity();
    client_Proc_MSG_NONE_REQ(msg);
  }
}

void RpcStream::client_Proc_MSG_NONE_REQ(const qdp_base::MSG_NONE_REQ& msg) {
  if (!proxy_) return;
  uint32_t version = 0;
  std::string text;
  if (!handshake_) {
    for (const auto& it : msg.items) {
      if (it.name != QVM_CTRL_VER) continue;
      text = it.value;
      const std::vector<std::string> parts = split(text.c_str(), ".");
      version = parts.size() == 2
                    ? static_cast<uint32_t>(atoi(parts[0].c_str())) * 10000u +
                          static_cast<uint32_t>(atoi(parts[1].c_str())) * 100u
                    : 0;
    }
  }
  if (!handshake_ && version <= 9999) {
    QLG_LOG(4, kFile, __LINE__, "qvm rpc version too low: %s (parsed %u); closing", text.c_str(), version);
    close();
    return;
  }
  handshake_ = true;
  SmartPtr<Proxy> proxy(proxy_);
  if (qvm_ctrl_value_is_true(msg, QVM_CTRL_HEARTBEAT)) proxy->enable_heartbeat();
  proxy->on_open(remote_);
}

void RpcStream::on_call_response(const RefBlock& body, const Any& ctx) {
  qdp_base::MSG_RPCCALL_RES res;
  if (decode(res, body) < 0 || !ctx.is_object()) {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "ret >= 0 && ctx.is_object()");
    return;
  }
  SmartPtr<ProxyCallContext> call(dynamic_cast<ProxyCallContext*>(ctx.object()));
  if (!call) {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "item");
    return;
  }
  // A proxy's own stream carries only its calls; on an accepted stream the call is one of a
  // reused proxy's.
  SmartPtr<Proxy> owner = proxy_ ? proxy_ : call->window_owner();
  if (owner) owner->call_over(call.get());
  if (!handshake_) {
    call->answer(QEL_ERR_VERSION, RefBlock());
    return;
  } else {
    call->answer(res.result, std::move(res.body));
  }
  if (proxy_) {
    proxy_->_do_call();
    return;
  }
  // An accepted stream: its reused proxies send what still waits in their queues (the call's own
  // too, should the stream no longer name it).
  if (owner) owner->_do_call();
  for (auto& p : reused_proxies()) p->_do_call();
  judge_hold();
}

void RpcStream::wait_for_room(size_t mark) {
  Socket* socket = transport();
  if (!socket || (room_watched_ && room_mark_ <= mark)) return;
  room_watched_ = true;
  room_mark_ = mark;
  // The watch names the stream through its link: it keeps the stream no longer than the chain.
  SmartPtr<WeakRef<qdp::qdp_stream>> link(self_link());
  socket->watch_drain(mark, [link] {
    SmartPtr<RpcStream> stream = served_stream(link);
    if (stream) stream->on_room();
  });
}

void RpcStream::on_room() {
  room_watched_ = false;
  if (proxy_) {
    SmartPtr<Proxy> proxy(proxy_);
    proxy->_do_call();
    return;
  }
  for (auto& p : reused_proxies()) p->_do_call();
}

std::vector<SmartPtr<Proxy>> RpcStream::reused_proxies() {
  std::vector<SmartPtr<Proxy>> reused;
  Guard<Mutex> guard(reuse_lock_);
  for (auto& it : reuse_vms_) reused.push_back(it.second);
  return reused;
}

namespace {

// Runs f with the stream behind link on the reactor thread: at once there, else as a
// completion, which nothing refuses (the queue's limit, a stopped loop) and which keeps neither
// the stream nor the reactor. Nothing runs once the stream is gone: its connection closed and
// nothing is left to write to.
template <class F>
void on_served_stream(const SmartPtr<Reactor>& reactor, const char* name,
                      const SmartPtr<WeakRef<qdp::qdp_stream>>& link, F f) {
  if (on_thread(reactor)) {
    SmartPtr<RpcStream> stream = served_stream(link);
    if (stream) f(*stream);
    return;
  }
  reactor->delegateCompletion(name, [link, f]() mutable {
    SmartPtr<RpcStream> stream = served_stream(link);
    if (stream) f(*stream);
  });
}

}  // namespace

// Travels inside the reply function of one served call; the last copy lets it go. It names the
// stream through a link that does not keep it, so that a reply a machine keeps, and its answer
// waiting in a stopped reactor, keep no connection. Any thread.
struct RpcStream::ServedCall {
  ServedCall(const SmartPtr<Reactor>& r, const SmartPtr<WeakRef<qdp::qdp_stream>>& l, uint64_t n)
      : reactor(r), link(l), id(n) {}
  // A machine that let go of the reply without answering is done with the call all the same.
  ~ServedCall() {
    if (answered.load()) return;
    const uint64_t n = id;
    on_served_stream(reactor, "rpc_call_dropped", link, [n](RpcStream& stream) { stream.end_served_call(n); });
  }
  const SmartPtr<Reactor> reactor;  // the stream's: its answer is written on its thread
  const SmartPtr<WeakRef<qdp::qdp_stream>> link;
  const uint64_t id;
  std::atomic<bool> answered{false};  // the reply was called: its answer ends the call
};

void RpcStream::on_call_request(const qdp::qdp_head& head, const RefBlock& body) {
  auto req = SmartPtr<qdp_base::MSG_RPCCALL_REQ>(new qdp_base::MSG_RPCCALL_REQ);
  if (decode(*req, body) < 0) {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "ret >= 0");
    return;
  }
  if (!method_prefix_.empty() && !start_with(req->method, method_prefix_)) {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "method_prefix_.empty() || start_with(req.method, method_prefix_)");
    return;
  }
  auto pimpl = stub_ ? stub_->pimpl_ptr() : SmartPtr<VirtualMachineStubPimpl>();
  const uint32_t seq = head.msgseq;
  SmartPtr<RpcStream> self(this);
  // Counted before the machine has it: the answer may come back before this returns.
  const uint64_t id = ++served_count_;
  const uint64_t wait = req->timeout > 0 ? static_cast<uint64_t>(req->timeout) : Tcp::IDLE_TIMEOUT_MSEC;
  count_call(id, qel_tick() + wait, qdp::QDP_HEADLEN + body.length() + CALL_OVERHEAD);
  auto call = std::make_shared<ServedCall>(reactor_ptr(), self_link(), id);
  ReplyFn reply = [call, seq](int result, RefBlock&& out) {
    auto res = SmartPtr<qdp_base::MSG_RPCCALL_RES>(new qdp_base::MSG_RPCCALL_RES);
    res->result = result;
    res->body = std::move(out);
    call->answered.store(true);
    const uint64_t n = call->id;
    // The answer leaves from the reactor thread: the chain below is not safe from elsewhere. A
    // completion, so that a busy reactor (its queue past its limit) cannot refuse it. Answers
    // go out plain. Packed on the reactor thread, a large one is copied into a block the reactor
    // keeps for large packets; a replying worker would take fresh memory from the heap for it,
    // and fault in every page of it, each time.
    on_served_stream(call->reactor, "rpc_response", call->link, [res, seq, n](RpcStream& stream) {
      stream.response(*res, seq, 0, QEL_COMPRESS_NONE);
      stream.end_served_call(n);
    });
  };
  const int ret = pimpl ? pimpl->call_dblock_by_vmname(req->proxy.vmname, static_cast<long>(req->proxy.code),
                                                      req->method, req->body, self, reply)
                        : -1;
  if (ret < 0) {
    // Answered here; no machine holds the reply.
    call->answered.store(true);
    qdp_base::MSG_RPCCALL_RES res;
    res.result = ret;
    response(res, seq, 0, QEL_COMPRESS_NONE);
    QLG_LOG(0, kFile, __LINE__, "%s response ret 0x%x", req->method.c_str(), static_cast<unsigned>(ret));
    end_served_call(id);
    return;
  }
  judge_hold();
}

int RpcStream::on_timeout(qdp::qdp_resctx* ctx) {
  if (!ctx) {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "resctx");
    return 0;
  }
  SmartPtr<RpcStream> self(this);
  SmartPtr<qdp::qdp_resctx> keep(ctx);
  // Removes the pending entry; nothing sits above this stream to hear of it.
  qdp::qdp_stream::on_timeout(ctx);
  SmartPtr<ProxyCallContext> call(ctx->context().is_object() ? dynamic_cast<ProxyCallContext*>(ctx->context().object())
                                                             : nullptr);
  if (!call) {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "item");
  }
  SmartPtr<Proxy> owner = proxy_ ? proxy_ : call ? call->window_owner() : SmartPtr<Proxy>();
  if (call) {
    if (owner) owner->call_over(call.get());
    call->answer(QEL_ERR_TIMEOUT, RefBlock());
  }
  if (proxy_) {
    proxy_->_do_call();
    return 0;
  }
  if (owner) owner->_do_call();
  for (auto& p : reused_proxies()) p->_do_call();
  judge_hold();
  return 0;
}

void RpcStream::on_peer_end() {
  peer_ended_ = true;
  close_when_served();
}

void RpcStream::count_call(uint64_t id, uint64_t deadline, size_t bytes) {
  served_[id] = InFlight{deadline, bytes};
  served_bytes_ += bytes;
}

RpcStream::served_map::iterator RpcStream::uncount_call(served_map::iterator it) {
  served_bytes_ -= it->second.bytes;
  return served_.erase(it);
}

void RpcStream::judge_hold() {
  const size_t calls = served_.size();
  // One call alone never holds: the peer's next packet is read (and then held) at most.
  const bool over = calls > 1 && (calls >= HOLD_CALLS || served_bytes_ >= HOLD_CALL_BYTES);
  if (!calls_held_) {
    if (over) hold_calls();
    return;
  }
  if (over) return;
  if (calls <= 1 || (calls <= HOLD_CALLS / 2 && served_bytes_ <= HOLD_CALL_BYTES / 2)) read_on();
}

void RpcStream::hold_calls() {
  if (calls_held_ || end_requested_) return;
  calls_held_ = true;
  hold_packets();
}

void RpcStream::read_on() {
  if (!calls_held_) return;
  calls_held_ = false;
  // Hands on the packets that waited, which may take the hold again.
  release_packets();
}

void RpcStream::end_served_call(uint64_t id) {
  auto it = served_.find(id);
  if (it == served_.end()) return;
  uncount_call(it);
  judge_hold();
  if (peer_ended_ && served_.empty()) close_when_served();
}

void RpcStream::close_when_served() {
  if (!peer_ended_ || end_requested_) return;
  const uint64_t now = qel_tick();
  for (auto it = served_.begin(); it != served_.end();) {
    it = it->second.deadline <= now ? uncount_call(it) : std::next(it);
  }
  // Packets that waited for the hold are handed on before the end is judged: their calls count.
  judge_hold();
  uint64_t earliest = UINT64_MAX;
  for (const auto& entry : served_) earliest = std::min(earliest, entry.second.deadline);
  if (served_.empty()) {
    end_requested_ = true;
    cancel_end_timer();
    RefBlock end;
    if (write(end, ISTREAM_WRITEOPT_DEFAULT) < 0) close();
    return;
  }
  // An armed timer due no later still serves: it judges again when it fires. A call counted
  // after the end (its packet waited for the hold) may be due earlier.
  if (end_timer_ && end_due_ <= earliest) return;
  cancel_end_timer();
  const uint64_t wait = std::min<uint64_t>(earliest - now, UINT_MAX);
  end_due_ = earliest;
  end_timer_ = new Timer(reactor_ptr(), SmartPtr<TaskQueue>(), static_cast<unsigned>(wait), false);
  SmartPtr<RpcStream> self(this);
  end_timer_->start(
      [self] {
        self->end_timer_ = nullptr;
        self->close_when_served();
      },
      true);
}

void RpcStream::cancel_end_timer() {
  if (!end_timer_) return;
  SmartPtr<Timer> timer(std::move(end_timer_));
  end_timer_ = nullptr;
  timer->cancel();
}

void RpcStream::on_close() {
  SmartPtr<RpcStream> self(this);
  end_requested_ = true;
  cancel_end_timer();
  cancel_beat_timer();
  // Nothing read is handed on any more, which ends the hold on the stream's packets; the calls
  // in flight cannot be answered and stop counting.
  end_reading();
  served_.clear();
  served_bytes_ = 0;
  read_on();
  if (proxy_) {
    proxy_->on_close();
  } else {
    std::map<std::string, SmartPtr<Proxy>> reused;
    {
      Guard<Mutex> guard(reuse_lock_);
      reused.swap(reuse_vms_);
    }
    for (auto& it : reused) {
      it.second->on_close();
      it.second->stop();
    }
  }
  // The qdp_stream's own close handling is skipped on purpose: calls in flight end by their
  // time-outs (0x81010008), not by an immediate failure.
  IStream::on_close();
}

SmartPtr<Proxy> RpcStream::get_reuse_vm(const std::string& name) {
  Guard<Mutex> guard(reuse_lock_);
  auto it = reuse_vms_.find(name);
  return it == reuse_vms_.end() ? SmartPtr<Proxy>() : it->second;
}

void RpcStream::add_reuse_vm(const std::string& name, const SmartPtr<Proxy>& proxy) {
  Guard<Mutex> guard(reuse_lock_);
  reuse_vms_[name] = proxy;
}

SmartPtr<Proxy> RpcStream::boot_reuse_vm(const std::string& name, int timeout, std::function<void()> on_open,
                                         std::function<void()> on_close) {
  SmartPtr<Proxy> proxy(
      new Proxy(stub_, SmartPtr<RpcStream>(this), name, timeout, std::move(on_open), std::move(on_close)));
  if (proxy->start() < 0) return SmartPtr<Proxy>();
  Guard<Mutex> guard(reuse_lock_);
  if (reuse_vms_.count(name)) return SmartPtr<Proxy>();
  reuse_vms_[name] = proxy;
  return proxy;
}

SmartPtr<Tcp> RpcStream::make_handler(const SmartPtr<Proxy>& proxy, const SmartPtr<RpcStream>& stream, bool tls) {
  SmartPtr<Tcp> tcp(new Tcp(proxy->reactor_ptr(), 16));
  if (!tls) {
    tcp->link(SmartPtr<IStream>(stream.get()));
    return tcp;
  }
  const QvmTlsSetting setting = proxy->stub()->tlsSetting();
  SmartPtr<IStream> ssl(new qel_ssl(false, or_null(proxy->host()), or_null(setting.ca), or_null(setting.cert),
                                    or_null(setting.key), setting.no_verify));
  tcp->link(ssl);
  ssl->link(SmartPtr<IStream>(stream.get()));
  return tcp;
}

SmartPtr<Object> toObjectHandle(const SmartPtr<RpcStream>& stream) { return SmartPtr<Object>(stream.get()); }

SmartPtr<Object> getOrBootReuseVM(const SmartPtr<Object>& connection, const std::string& vmname, int timeout) {
  SmartPtr<RpcStream> stream = SmartPtr<RpcStream>::__dynamic_cast(connection);
  if (!stream) return SmartPtr<Object>();
  SmartPtr<Proxy> proxy = stream->get_reuse_vm(vmname);
  if (!proxy) proxy = stream->boot_reuse_vm(vmname, timeout, nullptr, nullptr);
  if (!proxy) proxy = stream->get_reuse_vm(vmname);  // another thread booted it meanwhile
  return SmartPtr<Object>(proxy.get());
}

// ---------------------------------------------------------------------------------------------
// Proxy

Proxy::Proxy(const SmartPtr<VirtualMachineStub>& stub, const std::string& host, uint16_t port, bool tls,
             const std::string& vmname, int timeout, std::function<void()> on_open, std::function<void()> on_close)
    : Machine(vmname, stub),
      counter_(Proxy_object_counter),
      host_(host),
      port_(port),
      tls_(tls),
      timeout_(timeout),
      on_open_(std::move(on_open)),
      on_close_(std::move(on_close)),
      state_(0),
      queue_wait_ms_(rpc_detail::queueWaitMs()),
      queue_limit_(rpc_detail::queueLimit()),
      queued_weight_(std::make_shared<std::atomic<size_t>>(0)),
      hb_interval_ms_(rpc_detail::heartbeatIntervalMs()),
      window_conn_(next_window_id()) {}

Proxy::Proxy(const SmartPtr<VirtualMachineStub>& stub, const SmartPtr<RpcStream>& stream, const std::string& vmname,
             int timeout, std::function<void()> on_open, std::function<void()> on_close)
    : Machine(vmname, stub),
      counter_(Proxy_object_counter),
      port_(0),
      tls_(false),
      timeout_(timeout),
      stream_(stream),
      on_open_(std::move(on_open)),
      on_close_(std::move(on_close)),
      state_(2),
      queue_wait_ms_(rpc_detail::queueWaitMs()),
      queue_limit_(rpc_detail::queueLimit()),
      queued_weight_(std::make_shared<std::atomic<size_t>>(0)),
      hb_interval_ms_(rpc_detail::heartbeatIntervalMs()),
      window_conn_(next_window_id()) {}

Proxy::~Proxy() {
  if (self_link_) self_link_->cut();
  stop_heartbeat();
}

bool Proxy::on_reactor() const { return on_thread(reactor_ptr()); }

int Proxy::start() {
  SmartPtr<Reactor> reactor = reactor_ptr();
  if (!reactor) {
    QLG_LOG(4, kFile, __LINE__, "reactor is null\n");
    return QVM_ERR_DISCONNECTED;
  }
  SmartPtr<Proxy> self(this);
  if (on_thread(reactor)) return is_reuse_conn() ? _do_call() : _do_start();
  // A stop asked after this start must go behind it, even while an earlier one still waits.
  stop_handed_.store(false);
  return reactor->delegate(false, "start", [self] {
    if (self->is_reuse_conn())
      self->_do_call();
    else
      self->_do_start();
  });
}

void Proxy::stop() {
  SmartPtr<Reactor> reactor = reactor_ptr();
  if (!reactor || on_thread(reactor)) {
    _do_stop();
    return;
  }
  // A completion, which the queue's cap does not refuse: a stop the program asked for is never
  // lost. It holds the proxy (and through its stub the reactor) only until the loop next runs.
  if (stop_handed_.exchange(true)) return;
  SmartPtr<Proxy> self(this);
  const int ret = reactor->delegateCompletion("stop", [self] {
    self->stop_handed_.store(false);
    self->_do_stop();
  });
  if (ret < 0) stop_handed_.store(false);
}

int Proxy::call_dblock(long code, const std::string& method, RefBlock& body, int timeout, const ReplyFn& reply) {
  SmartPtr<Reactor> reactor = reactor_ptr();
  if (!reactor) {
    QLG_LOG(4, kFile, __LINE__, "reactor is null\n");
    return QVM_ERR_DISCONNECTED;
  }
  SmartPtr<ProxyCallContext> ctx(new ProxyCallContext);
  // Counted against the bound from now until it leaves for the wire or is answered; refused, the
  // caller keeps its body.
  const size_t weight = Socket::queued_weight(body) + method.size() + vm_name().size() + QUEUED_CALL_OVERHEAD;
  if (!ctx->queued.take(queued_weight_, weight, queue_limit_)) {
    QLG_LOG(1, kFile, __LINE__, "call %s refused: %zu bytes of calls wait", method.c_str(), queued_weight_->load());
    return QEL_ERR_OVERFLOW;
  }
  ctx->made = qel_tick();
  ctx->req.proxy.code = code;
  ctx->req.proxy.vmname = vm_name();
  ctx->req.method = method;
  ctx->req.body = std::move(body);
  body = RefBlock();
  ctx->req.timeout = timeout;
  ctx->reply = reply;
  const int encoded = qdp::qds_pack(nullptr, 0, ctx->req, static_cast<qdp::qds_context_t*>(nullptr), true);
  ctx->weight = qdp::QDP_HEADLEN + static_cast<size_t>(std::max(encoded, 0)) + RpcStream::CALL_OVERHEAD;
  // bzip2 takes 40-110 ns a byte: a large body that shrinks is packed away from the reactor,
  // which serves every other proxy and stream meanwhile. One that does not goes out plain, as a
  // small body does, packed on the reactor into a block it keeps for such packets.
  const RefBlock& body_in = ctx->req.body;
  bool zipped = body_in.length() > kCompressAbove;
  if (zipped && !qdp::qdp_sample_shrinks(body_in.rd_ptr(), body_in.length())) {
    QLG_LOG(0, kFile, __LINE__, "org_size:%u looks incompressible, plain", static_cast<unsigned>(body_in.length()));
    zipped = false;
  }
  const bool here = on_thread(reactor);
  int packed = 0;
  if (zipped && !here) {
    // On the caller's thread, before the call is handed over: the calls it makes next follow it.
    packed = qdp::qdp_serialize(ctx->packet, 0, ctx->req, 0, QEL_COMPRESS_BZIP2, qdp::QDP_HEAD_ROOM);
    if (packed >= 0) ctx->req.body = RefBlock();  // the packet carries it now
  }
  if (zipped && here) {
    ctx->ready = false;
    ctx->packing = ++packings_;
  }
  SmartPtr<Proxy> self(this);
  const int ret = reactor->delegate(false, "call_dblock", [self, ctx, packed] {
    const int ret = packed < 0 ? packed : self->_do_dblock(ctx);
    if (ret < 0) {
      QLG_LOG(4, kFile, __LINE__, "call %s failed %d", ctx->req.method.c_str(), ret);
      // A start that failed at once may already have answered the call through on_close.
      ctx->answer(ret, RefBlock());
    }
  });
  if (ret < 0 || !zipped || !here) return ret;
  // On the reactor thread the call is queued first and packed on a worker: it keeps its place
  // among the calls made after it, which wait for it (their time-outs running). Neither the
  // work nor its completion keeps the proxy, which keeps the reactor, nor the call, whose reply
  // may: a completion parked in a stopped reactor that its owner lets go is dropped with it.
  if (!self_link_) self_link_ = new WeakRef<Proxy>(this);
  SmartPtr<WeakRef<Proxy>> link(self_link_);
  const uint64_t packing = ctx->packing;
  const int sent = run_on_worker(stub(), "call_pack", [link, ctx, reactor, packing]() mutable {
    RefBlock packet;
    const int packed = qdp::qdp_serialize(packet, 0, ctx->req, 0, QEL_COMPRESS_BZIP2, qdp::QDP_HEAD_ROOM);
    // Taken even when the reactor's queue is full: the call and those behind it wait for it. The
    // packet is moved, never copied, so that its sequence is written in place when it is sent.
    reactor->delegateCompletion("call_packed", [link, packing, packet = std::move(packet), packed]() mutable {
      SmartPtr<Proxy> proxy = link->lock();
      if (proxy) proxy->_on_packed(packing, packet, packed);
    });
    // A worker keeps its last task after it ran: the work keeps nothing.
    ctx = nullptr;
    reactor = nullptr;
    link = nullptr;
  });
  if (sent < 0) {
    // No worker takes it: the reactor packs it itself.
    RefBlock packet;
    const int packed = qdp::qdp_serialize(packet, 0, ctx->req, 0, QEL_COMPRESS_BZIP2, qdp::QDP_HEAD_ROOM);
    _on_packed(packing, packet, packed);
  }
  return ret;
}

void Proxy::_on_packed(uint64_t packing, RefBlock& packet, int ret) {
  SmartPtr<Proxy> self(this);
  auto it = std::find_if(queue_.begin(), queue_.end(),
                         [packing](const SmartPtr<ProxyCallContext>& c) { return c->packing == packing; });
  // Answered meanwhile (its time-out, a close): never sent.
  if (it == queue_.end()) return;
  SmartPtr<ProxyCallContext> ctx(*it);
  ctx->ready = true;
  ctx->req.body = RefBlock();  // the packet carries it now
  if (ret < 0) {
    unqueue(ctx);
    QLG_LOG(4, kFile, __LINE__, "call %s failed %d", ctx->req.method.c_str(), ret);
    ctx->answer(ret, RefBlock());
  } else {
    ctx->packet = std::move(packet);
  }
  // It leaves, with the calls let go behind it, and the next call waiting for its packet may be
  // let go.
  _do_call();
}

int Proxy::_do_start() {
  if (!on_reactor())
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "reactor_ptr() != 0 && qel_thread_id() == reactor_ptr()->thread_id()");
  if (state_ != 0) return QVM_ERR_CONNECTING;
  stop_heartbeat();
  hb_enabled_ = false;
  const std::string pipe = qvm_pipe_path_from_schema(host_);
  // The name stays one entry of /tmp.
  if (!pipe.empty() && pipe.find('/', 5) != std::string::npos) return QEL_ERR_INVALID;
  SmartPtr<Proxy> self(this);
  stream_ = new RpcStream(stub(), self);
  SmartPtr<RpcStream> stream(stream_);
  if (!pipe.empty()) {
    SmartPtr<Pipe> transport(new Pipe(reactor_ptr(), 16));
    transport->link(SmartPtr<IStream>(stream.get()));
    SmartPtr<PipeConnector> connector(new PipeConnector(transport, pipe));
    connector_ = SmartPtr<Object>(connector.get());
    state_ = 1;
    const int ret = connector->start_connect();
    if (ret < 0) state_ = 0;
    return ret;
  }
  SmartPtr<Tcp> tcp = RpcStream::make_handler(self, stream, tls_);
  state_ = 1;
  const int ret = tcp->connect(host_.c_str(), port_);
  if (ret < 0) state_ = 0;
  return ret;
}

void Proxy::_do_stop() {
  stop_heartbeat();
  SmartPtr<RpcStream> stream(std::move(stream_));
  stream_ = nullptr;
  if (stream && !is_reuse_conn()) stream->close();
  if (is_reuse_conn()) {
    // No close event will come for a connection this proxy does not own: it is done now, and
    // later calls fail with 0x82100004 instead of waiting in the queue for ever.
    state_ = 0;
    fail_queued(QVM_ERR_DISCONNECTED);
  }
}

void Proxy::fail_queued(int result) {
  cancel_wait_timer();
  catching_up_ = false;
  released_ = 0;
  released_weight_ = 0;
  gone_ = 0;
  std::deque<SmartPtr<ProxyCallContext>> queued;
  queued.swap(queue_);
  for (auto& entry : dues_) entry.second->has_due = false;
  dues_.clear();
  for (auto& ctx : queued) {
    call_over(ctx.get());
    ctx->answer(result, RefBlock());
  }
}

bool Proxy::unqueue(const SmartPtr<ProxyCallContext>& ctx) {
  auto it = std::find(queue_.begin(), queue_.end(), ctx);
  if (it == queue_.end()) return false;
  if (static_cast<size_t>(it - queue_.begin()) < released_) {
    --released_;
    released_weight_ -= ctx->ahead;
    ctx->ahead = 0;
  }
  drop_due(ctx.get());
  call_over(ctx.get());
  queue_.erase(it);
  return true;
}

void Proxy::set_due(ProxyCallContext* ctx) {
  drop_due(ctx);
  ctx->due = dues_.emplace(ctx->deadline, ctx);
  ctx->has_due = true;
}

void Proxy::drop_due(ProxyCallContext* ctx) {
  if (!ctx->has_due) return;
  dues_.erase(ctx->due);
  ctx->has_due = false;
}

ProxyCallContext* Proxy::next_waiting() {
  while (released_ < queue_.size() && queue_[released_]->gone) {
    queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(released_));
    --gone_;
  }
  return released_ < queue_.size() ? queue_[released_].get() : nullptr;
}

bool Proxy::fits(const ProxyCallContext* ctx) const {
  // The server holds a connection at HOLD_CALLS calls or HOLD_CALL_BYTES bytes in flight, and
  // never for one call alone.
  return window_calls_ == 0 || (window_calls_ + 1 < RpcStream::HOLD_CALLS &&
                                window_bytes_ + ctx->weight < RpcStream::HOLD_CALL_BYTES);
}

bool Proxy::take_room(ProxyCallContext* ctx) {
  if (!fits(ctx)) return false;
  ++window_calls_;
  window_bytes_ += ctx->weight;
  ctx->in_window = true;
  ctx->window_conn = window_conn_;
  if (!self_link_) self_link_ = new WeakRef<Proxy>(this);
  ctx->owner = self_link_;
  return true;
}

void Proxy::call_over(ProxyCallContext* ctx) {
  if (!ctx->in_window || ctx->window_conn != window_conn_) return;
  ctx->in_window = false;
  --window_calls_;
  window_bytes_ -= ctx->weight;
}

void Proxy::reset_window() {
  window_conn_ = next_window_id();
  window_calls_ = 0;
  window_bytes_ = 0;
}

size_t Proxy::transport_ahead() const {
  Socket* transport = stream_ ? stream_->transport() : nullptr;
  return transport ? transport->queued_footprint() + transport->held_bytes() : 0;
}

void Proxy::post_drain() {
  if (drain_posted_) return;
  if (!self_link_) self_link_ = new WeakRef<Proxy>(this);
  SmartPtr<WeakRef<Proxy>> link(self_link_);
  SmartPtr<Reactor> reactor = reactor_ptr();
  if (!reactor) return;
  // At the next turn, not in place: the loop serves everything else in between. The scheduled
  // timer keeps itself until it fired, and the proxy not at all.
  reactor->scheduleTimer(SmartPtr<TaskQueue>(), 0, false, [link](Timer*) {
    SmartPtr<Proxy> proxy = link->lock();
    if (!proxy) return;
    proxy->drain_posted_ = false;
    proxy->_do_call();
  });
  drain_posted_ = true;
}

int Proxy::on_open(const _qel_sockaddr_t&) {
  connector_ = nullptr;
  const int old = state_;
  state_ = 2;
  start_heartbeat();
  if (old != 2 && on_open_) on_open_();
  return _do_call();
}

void Proxy::on_close() {
  SmartPtr<Reactor> reactor = reactor_ptr();
  if (!on_thread(reactor))
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "reactor != 0 && qel_thread_id() == reactor->thread_id()");
  SmartPtr<Proxy> self(this);
  const bool was_active = state_ != 0;
  connector_ = nullptr;
  stop_heartbeat();
  hb_enabled_ = false;
  state_ = 0;
  stream_ = nullptr;
  fail_queued(QVM_ERR_DISCONNECTED);
  // The calls that were in flight end by their time-outs on the old stream; a new connection
  // starts with room for a window's worth.
  reset_window();
  if (was_active && on_close_) on_close_();
}

int Proxy::_do_dblock(const SmartPtr<ProxyCallContext>& ctx) {
  if (!on_reactor())
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "reactor_ptr() != 0 && qel_thread_id() == reactor_ptr()->thread_id()");
  SmartPtr<Proxy> self(this);
  const int timeout = ctx->req.timeout != 0 ? ctx->req.timeout : timeout_;
  ctx->untimed = timeout <= 0;
  // Its time-out starts counting at the latest once it has waited the queue's bound.
  if (!ctx->untimed) ctx->deadline = ctx->made + queue_wait_ms_ + static_cast<uint64_t>(timeout);
  queue_.push_back(ctx);
  int ret = 0;
  switch (state_) {
    case 2:
      _do_call();
      break;
    case 1:
      break;
    default:
      ret = is_reuse_conn() ? QVM_ERR_DISCONNECTED : start();
      break;
  }
  if (ret < 0) {
    // The caller answers this call; it must not wait in the queue for a second answer.
    unqueue(ctx);
    return ret;
  }
  // Still queued (it waits for room, the open or its packet): its time-out is watched from here.
  // Once it is sent, only calls made after it can be queued: the search from the back is short.
  if (ctx->untimed || ctx->has_due) return 0;
  if (std::find(queue_.rbegin(), queue_.rend(), ctx) == queue_.rend()) return 0;
  set_due(ctx.get());
  arm_wait_timer();
  return 0;
}

int Proxy::_do_call() {
  if (queue_.empty()) return 0;
  if (!on_reactor())
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "reactor != 0 && qel_thread_id() == reactor->thread_id()");
  // Calls wait for the open: nothing goes to a peer whose hello has not passed.
  if (state_ != 2) return 0;
  if (!stream_) {
    QLG_LOG(4, kFile, __LINE__, "Proxy::do_call error %d\n", QVM_ERR_DISCONNECTED);
    return QVM_ERR_DISCONNECTED;  // the calls stay queued
  }
  // Lets go the calls it would send if every call before them were ready, as far as the
  // transport takes them and (for calls with a time-out) the window has room; their time-outs
  // run from now, unless they already run.
  const uint64_t now = qel_tick();
  const size_t ahead = transport_ahead();
  int let_go = 0;
  bool unanswered = false;  // a call let go brings no answer that would drain again
  size_t waiting = 0;       // the weight of a call the transport could not take now
  for (; let_go < kCallsPerDrain; ++let_go) {
    ProxyCallContext* ctx = next_waiting();
    if (!ctx) break;
    // One call let go waits for its packet at a time: what its packet weighs is not known yet.
    if (!ctx->ready && released_ != 0) break;
    if ((ahead != 0 || released_weight_ != 0) && ahead + released_weight_ + ctx->weight > WRITE_AHEAD) {
      waiting = ctx->weight;
      break;
    }
    if (!ctx->untimed && !take_room(ctx)) break;  // it waits for answers or time-outs to make room
    ++released_;
    ctx->ahead = ctx->ready ? ctx->weight : 0;
    released_weight_ += ctx->ahead;
    if (ctx->untimed) {
      unanswered = true;
      continue;
    }
    const int timeout = ctx->req.timeout != 0 ? ctx->req.timeout : timeout_;
    const uint64_t due = std::min(ctx->deadline, now + static_cast<uint64_t>(timeout));
    if (due == ctx->deadline) continue;
    ctx->deadline = due;
    if (ctx->has_due) set_due(ctx);
  }
  // Calls that wait for the peer to read go, once it has, as far as anything lets them, as they
  // would have, had the transport taken them.
  if (waiting != 0) {
    catching_up_ = true;
  } else if (let_go < kCallsPerDrain) {
    catching_up_ = false;
  }
  const int ret = send_released(now);
  // The first call that waits fits once the transport is down to the mark (a call heavier than
  // WRITE_AHEAD once it is empty). Calls let go and still unwritten wait for a packet being
  // built, whose completion drains.
  if (waiting != 0 && released_weight_ == 0 && state_ == 2 && stream_)
    stream_->wait_for_room(waiting > WRITE_AHEAD ? 0 : std::min(WRITE_AHEAD / 2, WRITE_AHEAD - waiting));
  if ((unanswered || catching_up_) && let_go == kCallsPerDrain && state_ == 2 && next_waiting()) post_drain();
  return ret;
}

int Proxy::send_released(uint64_t now) {
  SmartPtr<Proxy> self(this);
  int ret = 0;
  // A reply may make calls or close the stream: the queue is read afresh after each send.
  while (released_ != 0 && ret >= 0) {
    SmartPtr<ProxyCallContext> ctx(queue_.front());
    if (!ctx->ready) break;  // the calls behind it wait for its packet
    if (!stream_) {
      ret = QVM_ERR_DISCONNECTED;  // the calls stay queued
    } else {
      queue_.pop_front();
      --released_;
      released_weight_ -= ctx->ahead;
      ctx->ahead = 0;
      drop_due(ctx.get());
      ret = send_call(ctx, now);
    }
    if (ret < 0) QLG_LOG(4, kFile, __LINE__, "Proxy::do_call error %d\n", ret);
  }
  arm_wait_timer();
  return ret;
}

int Proxy::send_call(const SmartPtr<ProxyCallContext>& ctx, uint64_t now) {
  int timeout = ctx->req.timeout != 0 ? ctx->req.timeout : timeout_;
  if (ctx->deadline != 0) {
    if (ctx->deadline <= now) {
      QLG_LOG(0, kFile, __LINE__, "call %s timed out before it left", ctx->req.method.c_str());
      call_over(ctx.get());
      ctx->answer(QEL_ERR_TIMEOUT, RefBlock());
      return 0;
    }
    // What is left of it: the call waited behind a packet being built, or past the queue's bound.
    timeout = static_cast<int>(std::min<uint64_t>(ctx->deadline - now, INT_MAX));
  }
  const Any context(static_cast<Object*>(ctx.get()));
  SmartPtr<RpcStream> stream(stream_);
  // A large call's packet was built beforehand; any other is packed now.
  RefBlock packet(std::move(ctx->packet));
  ctx->packet = RefBlock();
  int ret = 0;
  if (packet.length() == 0) ret = qdp::qdp_serialize(packet, 0, ctx->req, 0, QEL_COMPRESS_NONE, qdp::QDP_HEAD_ROOM);
  // One without a time-out waits for nothing: it goes as it was packed, with sequence 0.
  if (ret >= 0) {
    ret = ctx->untimed ? stream->write(packet, IStream::ISTREAM_WRITEOPT_DEFAULT)
                       : stream->do_request(packet, timeout, context);
  }
  // It no longer waits here: the transport's queue holds it now.
  ctx->queued.give_back();
  if (ret < 0) {
    QLG_LOG(4, kFile, __LINE__, "call %s failed %d", ctx->req.method.c_str(), ret);
    call_over(ctx.get());
    ctx->answer(ret, RefBlock());
  } else if (ctx->untimed) {
    // Its reply is never called: what it holds goes now.
    ctx->reply = nullptr;
  }
  return ret;
}

void Proxy::arm_wait_timer() {
  if (dues_.empty()) {
    cancel_wait_timer();
    return;
  }
  const uint64_t earliest = dues_.begin()->first;
  // An armed timer due no later still serves: it arms the next when it fires.
  if (wait_timer_ && wait_due_ <= earliest) return;
  cancel_wait_timer();
  const uint64_t now = qel_tick();
  const uint64_t wait = earliest > now ? std::min<uint64_t>(earliest - now, UINT_MAX) : 1;
  wait_timer_ = new Timer(reactor_ptr(), SmartPtr<TaskQueue>(), static_cast<unsigned>(wait), false);
  wait_due_ = earliest;
  SmartPtr<Proxy> self(this);
  wait_timer_->start(
      [self] {
        self->wait_timer_ = nullptr;
        self->on_wait_timer();
      },
      true);
}

void Proxy::cancel_wait_timer() {
  if (!wait_timer_) return;
  SmartPtr<Timer> timer(std::move(wait_timer_));
  wait_timer_ = nullptr;
  timer->cancel();
}

void Proxy::on_wait_timer() {
  SmartPtr<Proxy> self(this);
  const uint64_t now = qel_tick();
  std::vector<SmartPtr<ProxyCallContext>> expired;
  while (!dues_.empty() && dues_.begin()->first <= now) {
    ProxyCallContext* ctx = dues_.begin()->second;
    expired.push_back(SmartPtr<ProxyCallContext>(ctx));
    drop_due(ctx);
  }
  if (expired.empty()) {
    arm_wait_timer();  // the tick has not reached the time-out yet
    return;
  }
  for (auto& ctx : expired) {
    auto it = std::find(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(released_), ctx);
    if (it != queue_.begin() + static_cast<std::ptrdiff_t>(released_)) {
      queue_.erase(it);
      --released_;
      released_weight_ -= ctx->ahead;
      ctx->ahead = 0;
    } else {
      // Not let go: it stays in its place, emptied, until a drain reaches it.
      ctx->gone = true;
      ++gone_;
      ctx->packing = 0;
      ctx->req.body = RefBlock();
      ctx->packet = RefBlock();
    }
  }
  // Answered calls that wait for a drain are swept out once they are half the queue.
  if (gone_ * 2 > queue_.size() - released_) {
    auto from = queue_.begin() + static_cast<std::ptrdiff_t>(released_);
    queue_.erase(std::remove_if(from, queue_.end(), [](const SmartPtr<ProxyCallContext>& c) { return c->gone; }),
                 queue_.end());
    gone_ = 0;
  }
  for (auto& ctx : expired) {
    QLG_LOG(0, kFile, __LINE__, "call %s timed out before it left", ctx->req.method.c_str());
    call_over(ctx.get());
    ctx->answer(QEL_ERR_TIMEOUT, RefBlock());
  }
  _do_call();
  arm_wait_timer();
}

void Proxy::enable_heartbeat() {
  hb_enabled_ = true;
  start_heartbeat();
}

void Proxy::start_heartbeat() {
  if (is_reuse_conn() || !hb_enabled_ || hb_timer_ || state_ != 2 || !stream_) return;
  hb_timer_ = new Timer(reactor_ptr(), SmartPtr<TaskQueue>(), hb_interval_ms_, true);
  hb_doozer_ = new ProxyHeartbeatDoozer(this);
  const int ret = hb_timer_->start(SmartPtr<TimerDoozer>(hb_doozer_.get()));
  if (ret < 0) {
    QLG_LOG(4, kFile, __LINE__, "qvm proxy heartbeat timer start failed ret=%d", ret);
    hb_doozer_->detach();
    hb_doozer_ = nullptr;
    hb_timer_ = nullptr;
  }
}

void Proxy::stop_heartbeat() {
  if (hb_doozer_) {
    hb_doozer_->detach();
    hb_doozer_ = nullptr;
  }
  if (hb_timer_) {
    hb_timer_->cancel();
    hb_timer_ = nullptr;
  }
  hb_awaiting_ = false;
  misses_ = 0;
}

void Proxy::on_peer_activity() {
  hb_awaiting_ = false;
  misses_ = 0;
}

void Proxy::on_heartbeat_ack(uint32_t seq) {
  if (!hb_awaiting_) return;
  if (seq == heartbeat_seq_) {
    hb_awaiting_ = false;
    misses_ = 0;
    return;
  }
  QLG_LOG(3, kFile, __LINE__, "qvm proxy heartbeat stale ack svc=%s seq=%u current=%u", vm_name().c_str(), seq,
          heartbeat_seq_.load());
}

void Proxy::on_heartbeat_timer() {
  if (state_ != 2 || !hb_enabled_ || !stream_) {
    stop_heartbeat();
    return;
  }
  SmartPtr<Proxy> self(this);
  // Its own stream does not read while it holds for the calls it serves: no silence of the
  // peer's.
  if (stream_->calls_held()) {
    on_peer_activity();
    return;
  }
  const uint32_t silent = static_cast<uint32_t>(qel_tick()) - stream_->last_recv_tick();
  if (silent <= hb_interval_ms_ - 1) {
    on_peer_activity();
    return;
  }
  if (hb_awaiting_) {
    ++misses_;
  } else {
    hb_awaiting_ = true;
    misses_ = 1;
  }
  SmartPtr<RpcStream> stream(stream_);
  if (misses_ < QVM_HEARTBEAT_MAX_MISSES) {
    qdp_base::MSG_NONE_REQ hb;
    hb.items.push_back(item(QVM_CTRL_TYPE, QVM_CTRL_HEARTBEAT));
    hb.items.push_back(item(QVM_CTRL_SEQ, std::to_string(++heartbeat_seq_)));
    const int ret = stream->request(hb, 0, Any(static_cast<const void*>(nullptr)), QEL_COMPRESS_NONE);
    if (ret < 0) {
      QLG_LOG(4, kFile, __LINE__, "qvm proxy heartbeat write failed svc=%s ret=%d", vm_name().c_str(), ret);
      stop_heartbeat();
      stream->close();
    }
    return;
  }
  QLG_LOG(4, kFile, __LINE__, "qvm proxy heartbeat timeout svc=%s host=%s port=%hu misses=%u", vm_name().c_str(),
          host_.c_str(), port_, misses_.load());
  stop_heartbeat();
  stream->close();
}

// ---------------------------------------------------------------------------------------------
// listeners

}  // namespace qvm

namespace acceptor_detail {
void closeAndReset(SmartPtr<Acceptor>& acceptor) {
  if (!acceptor) return;
  acceptor->close();
  acceptor = nullptr;
}
}  // namespace acceptor_detail

namespace qvm {
namespace rpc_detail {

int runOnReactorSync(const SmartPtr<Reactor>& reactor, const char* name, const std::function<void()>& f) {
  if (!reactor) return -1;
  if (on_thread(reactor)) {
    f();
    return 0;
  }
  return reactor->delegate(true, name, f);
}

int closeOnLoop(const SmartPtr<Reactor>& reactor, const std::function<void()>& f) {
  return reactor ? reactor_detail::runOnLoop(*reactor, f) : -1;
}

TcpListenOutcome listenTcpWithRetry(const SmartPtr<Reactor>& reactor, std::function<Tcp*()> factory,
                                    const std::string& host, uint16_t port, uint16_t base_port, int max_tries) {
  TcpListenOutcome out;
  if (!reactor || !factory) {
    out.error = -22;
    return out;
  }
  const int ret = runOnReactorSync(reactor, "rpc_listen", [&] {
    for (int i = 0;; ++i) {
      const uint16_t candidate = port != 0 ? port : static_cast<uint16_t>(base_port + i);
      SmartPtr<Acceptor> acceptor(new Acceptor(reactor, factory));
      uint16_t bound = 0;
      const int r = acceptor->listen(host.c_str(), candidate, [&bound](unsigned short p) { bound = p; });
      if (r >= 0 && bound != 0) {
        out.acceptor = acceptor;
        out.port = bound;
        out.error = 0;
        return;
      }
      QLG_WRITE(0, kFile, __LINE__, "RpcServant listen failed", host, candidate, r);
      acceptor_detail::closeAndReset(acceptor);
      out.error = r < 0 ? r : -1;
      if (port != 0 || i >= max_tries) return;
    }
  });
  if (ret != 0) {
    QLG_WRITE(4, kFile, __LINE__, "rpc_listen delegate failed", host, port, ret);
    out.error = ret;
  }
  return out;
}

}  // namespace rpc_detail

RpcServant::RpcServant(VirtualMachineStub* stub, std::string&& prefix)
    : counter_(RpcServant_object_counter), prefix_(std::move(prefix)), stub_(stub) {}

RpcServant::~RpcServant() {}

RpcServantRemote::RpcServantRemote(VirtualMachineStub* stub, std::string&& prefix, const char* host, uint16_t port,
                                   bool tls, const char* cert, const char* key)
    : RpcServant(stub, std::move(prefix)),
      // No host binds loopback only: every address needs "0.0.0.0" or "::" said out loud.
      host_(host && *host ? host : "127.0.0.1"),
      port_(port),
      tls_(tls),
      cert_(cert ? cert : ""),
      key_(key ? key : "") {}

RpcServantRemote::~RpcServantRemote() {}

Tcp* RpcServantRemote::make_connection() {
  SmartPtr<Reactor> reactor = stub_->getReactorPtr();
  Tcp* tcp = new Tcp(reactor, 16);
  SmartPtr<IStream> stream(new RpcStream(stub_, prefix_));
  if (!tls_) {
    tcp->link(stream);
    return tcp;
  }
  const QvmTlsSetting setting = stub_->tlsSetting();
  SmartPtr<IStream> ssl(
      new qel_ssl(true, nullptr, or_null(setting.ca), or_null(cert_), or_null(key_), setting.no_verify));
  tcp->link(ssl);
  ssl->link(stream);
  return tcp;
}

int64_t RpcServantRemote::start() {
  QLG_WRITE(0, kFile, __LINE__, "start_rpc_serve", host_, port_);
  {
    Guard<Mutex> guard(lock_);
    if (acceptor_) {
      QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "acceptor_ptr_ == 0");
      return -1;
    }
  }
  auto pimpl = stub_ ? stub_->pimpl_ptr() : SmartPtr<VirtualMachineStubPimpl>();
  if (!pimpl) return -1;
  SmartPtr<RpcServantRemote> self(this);
  rpc_detail::TcpListenOutcome out = rpc_detail::listenTcpWithRetry(
      pimpl->reactor_ptr(), [self]() { return self->make_connection(); }, host_, port_, kBasePort, kMaxTries);
  QLG_WRITE(0, kFile, __LINE__, "listen", out.port, out.error);
  if (out.error < 0) return out.error;
  {
    Guard<Mutex> guard(lock_);
    port_ = out.port;
    acceptor_ = out.acceptor;
  }
  pimpl->add_rpc_serve(SmartPtr<RpcServant>(this));
  return __get_oid();
}

int RpcServantRemote::stop() {
  SmartPtr<RpcServantRemote> self(this);
  QLG_WRITE(0, kFile, __LINE__, "stop_rpc_serve", host_, port_);
  auto pimpl = stub_ ? stub_->pimpl_ptr() : SmartPtr<VirtualMachineStubPimpl>();
  if (pimpl) pimpl->del_rpc_serve(this);
  SmartPtr<Acceptor> acceptor;
  {
    Guard<Mutex> guard(lock_);
    acceptor = std::move(acceptor_);
    acceptor_ = nullptr;
  }
  if (!acceptor) return 0;
  const int ret =
      rpc_detail::closeOnLoop(acceptor->reactor(), [&acceptor] { acceptor_detail::closeAndReset(acceptor); });
  if (ret != 0) QLG_WRITE(4, kFile, __LINE__, "close_tcp_acceptor delegate failed", host_, port_, ret);
  return 0;
}

RpcServantPipe::RpcServantPipe(VirtualMachineStub* stub, std::string&& prefix, const char* path)
    : RpcServant(stub, std::move(prefix)), path_(path ? path : "") {}

RpcServantPipe::~RpcServantPipe() {}

Pipe* RpcServantPipe::make_connection() {
  Pipe* pipe = new Pipe(stub_->getReactorPtr(), 16);
  SmartPtr<RpcStream> stream(new RpcStream(stub_, prefix_));
  stream->set_check_peer_uid(true);
  pipe->link(SmartPtr<IStream>(stream.get()));
  return pipe;
}

int64_t RpcServantPipe::start() {
  QLG_WRITE(0, kFile, __LINE__, "start_rpc_serve_pipe", path_);
  {
    Guard<Mutex> guard(lock_);
    if (acceptor_) {
      QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "acceptor_ptr_ == 0");
      return -1;
    }
  }
  if (path_.empty()) {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "!pipe_name_.empty()");
    return -1;
  }
  auto pimpl = stub_ ? stub_->pimpl_ptr() : SmartPtr<VirtualMachineStubPimpl>();
  if (!pimpl) return -1;
  SmartPtr<Reactor> reactor = pimpl->reactor_ptr();
  SmartPtr<RpcServantPipe> self(this);
  int result = -1;
  SmartPtr<PipeAcceptor> acceptor;
  const int ret = rpc_detail::runOnReactorSync(reactor, "pipe_listen", [&] {
    acceptor = new PipeAcceptor(reactor, [self]() { return self->make_connection(); }, false);
    result = acceptor->listen(path_.c_str());
    if (result < 0) {
      acceptor->close();
      acceptor = nullptr;
    }
  });
  if (ret != 0) {
    QLG_WRITE(4, kFile, __LINE__, "pipe_listen delegate failed", path_, ret);
    return ret;
  }
  QLG_WRITE(0, kFile, __LINE__, "pipe_listen", path_, result);
  if (result < 0) return result;
  {
    Guard<Mutex> guard(lock_);
    acceptor_ = acceptor;
  }
  pimpl->add_rpc_serve(SmartPtr<RpcServant>(this));
  return __get_oid();
}

int RpcServantPipe::stop() {
  SmartPtr<RpcServantPipe> self(this);
  QLG_WRITE(0, kFile, __LINE__, "stop_rpc_serve_pipe", path_);
  auto pimpl = stub_ ? stub_->pimpl_ptr() : SmartPtr<VirtualMachineStubPimpl>();
  if (pimpl) pimpl->del_rpc_serve(this);
  SmartPtr<PipeAcceptor> acceptor;
  {
    Guard<Mutex> guard(lock_);
    acceptor = std::move(acceptor_);
    acceptor_ = nullptr;
  }
  if (!acceptor || !pimpl) return 0;
  rpc_detail::closeOnLoop(pimpl->reactor_ptr(), [&acceptor] {
    acceptor->close();
    acceptor = nullptr;
  });
  return 0;
}

}  // namespace qvm
}  // namespace qel
