// Remote calls between machines of different processes: qel::qvm::RpcStream, the qdp packet
// stream that carries the calls (control id 0, request id 8, response id 9), and
// qel::qvm::Proxy, the local machine that stands for a machine of another process.
//
// Threads: every stream and proxy operation runs on the stub's reactor thread, except
// Proxy::start, stop and call_dblock (any thread; they hop to the reactor), the reused-proxy map
// of a stream (any thread, under its mutex) and the reply callbacks handed to machines (any
// thread; the answer is sent from the reactor thread, handed there as a completion that a busy
// reactor does not refuse, and dropped once its connection is gone).
#pragma once

#include <stdint.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qel/qdp_base.h"
#include "qel/qdp_stream.h"
#include "qel/qel_handler.h"
#include "qel/qel_timer.h"
#include "qel/qvm.h"

namespace qel {
namespace qvm {

// Control items.
extern const char QVM_CTRL_VER[];            // "ver"
extern const char QVM_CTRL_HEARTBEAT[];      // "heartbeat"
extern const char QVM_CTRL_TYPE[];           // "type"
extern const char QVM_CTRL_SEQ[];            // "seq"
extern const char QVM_CTRL_HEARTBEAT_ACK[];  // "heartbeat_ack"

constexpr unsigned QVM_HEARTBEAT_INTERVAL_MS = 30000;
constexpr unsigned QVM_HEARTBEAT_MAX_MISSES = 3;

// The value of the first item named name; false when there is none.
bool qvm_find_ctrl_value(const qdp_base::MSG_NONE_REQ& msg, const char* name, std::string* value);
// The item's value is "1" or "true".
bool qvm_ctrl_value_is_true(const qdp_base::MSG_NONE_REQ& msg, const char* name);
// The "seq" item as an unsigned decimal; 0 when absent or empty.
uint32_t qvm_ctrl_seq(const qdp_base::MSG_NONE_REQ& msg);
// "/tmp/" + name for "pipe://name" (name not empty); "" otherwise (a TCP host).
std::string qvm_pipe_path_from_schema(const std::string& host);

namespace rpc_detail {
// The heartbeat period of proxies made afterwards, in ms; a connection silent for the period
// minus 1 ms counts as idle. QVM_HEARTBEAT_INTERVAL_MS unless a test shortens it. Any thread.
unsigned heartbeatIntervalMs();
void setHeartbeatIntervalMs(unsigned ms);
// The bounds of proxies made afterwards (see Proxy): Proxy::QUEUE_WAIT_MS and QUEUE_LIMIT
// unless a test shortens them (0 restores). Any thread.
unsigned queueWaitMs();
void setQueueWaitMs(unsigned ms);
size_t queueLimit();
void setQueueLimit(size_t bytes);
}  // namespace rpc_detail

class Proxy;
class ProxyCallContext;

// The queued calls of a proxy that have a time-out, by the qel_tick() at which each times out if
// it is still queued then; the queue owns the calls.
typedef std::multimap<uint64_t, ProxyCallContext*> ProxyDueMap;

// A call's part of its proxy's bound on what waits in it: taken when the call is made, given back
// once the call leaves for the wire or is answered, or when its record goes. Any thread (one at
// a time: the call is handed from the caller to the reactor thread).
class ProxyQueueShare {
 public:
  ProxyQueueShare() {}
  ~ProxyQueueShare() { give_back(); }
  ProxyQueueShare(const ProxyQueueShare&) = delete;
  ProxyQueueShare& operator=(const ProxyQueueShare&) = delete;
  // Adds weight to total unless that takes it past limit (a call finding nothing else waiting
  // always fits); false, with nothing taken, when it would.
  bool take(const std::shared_ptr<std::atomic<size_t>>& total, size_t weight, size_t limit);
  void give_back();

 private:
  std::shared_ptr<std::atomic<size_t>> total_;  // null when nothing is held
  size_t weight_ = 0;
};

// One call of a proxy: the request and the reply callback, which runs at most once (answer
// clears it). Travels as the request's context through the stream's pending table. Reactor
// thread once handed over, except that a worker reads req while it builds the packet of a
// large call queued by the reactor thread (until ready; the reactor only reads req then).
class ProxyCallContext : public Object {
 public:
  ProxyCallContext();
  ~ProxyCallContext();
  qdp_base::MSG_RPCCALL_REQ req;
  ReplyFn reply;
  // A call whose body is above 10240 bytes has its packet built (and compressed) off the
  // reactor thread: until then it is not ready, and the calls queued behind it wait.
  bool ready = true;
  RefBlock packet;  // the built packet of a large call, sequence still 0
  // qel_tick() when call_dblock made the call.
  uint64_t made = 0;
  // Reactor thread, from the queueing on: qel_tick() at which the call times out, 0 without a
  // time-out. Its time-out counts from when a drain lets it go, or from the proxy's queue wait
  // after it was made if that comes first.
  uint64_t deadline = 0;
  // Set when the call is queued: the call has no time-out (its own and the proxy's default are
  // not positive). It is written only: no number, no entry, no room; its reply runs only when
  // it fails before it is written.
  bool untimed = false;
  // Reactor thread: the call's entry among its proxy's queued calls with a time-out.
  bool has_due = false;
  ProxyDueMap::iterator due;
  // Reactor thread: answered while it waited behind calls not yet let go; it stays in the queue,
  // emptied, until the drain reaches it.
  bool gone = false;
  // Taken by call_dblock (see ProxyQueueShare).
  ProxyQueueShare queued;
  // Reactor thread: what the call, let go and not yet written, counts in its proxy's
  // released_weight_: its weight once its packet is built, 0 before (its packet's size is not
  // known yet, and the calls behind it go on being let go).
  size_t ahead = 0;
  // Reactor thread: the number of the packing a worker does for the call (0: none), by which
  // the packet handed back finds its call.
  uint64_t packing = 0;
  // What the call weighs on the serving side while it is in flight (its packet's head, its
  // expanded body and RpcStream::CALL_OVERHEAD), set before it is queued; also what it is
  // reckoned to add to its transport's queue when it is let go.
  size_t weight = 0;
  // Reactor thread: the call (one with a time-out) holds its weight in its proxy's window of
  // connection window_conn.
  bool in_window = false;
  uint64_t window_conn = 0;
  // Reactor thread: the proxy whose window the call took room in, linked without being kept; set
  // with in_window. window_owner() is that proxy, null once it is gone.
  SmartPtr<WeakRef<Proxy>> owner;
  SmartPtr<Proxy> window_owner() const;
  // Calls the reply when still set and clears it; false when it had already run. The call no
  // longer waits in its proxy: its queue share is given back either way.
  bool answer(int result, RefBlock&& body);
};

// The heartbeat timer's doozer: forwards expiries to its proxy until detach. handle_timeout runs
// on the reactor thread under mutex_; detach may run on any thread, also from inside
// handle_timeout (then without the mutex, which that thread already holds).
class ProxyHeartbeatDoozer : public TimerDoozer {
 public:
  explicit ProxyHeartbeatDoozer(Proxy* proxy) : TimerDoozer(true), proxy_(proxy) {}
  void handle_timeout() override;
  void detach();

 private:
  Proxy* proxy_;                     // under mutex_; null after detach
  Mutex mutex_;
  std::atomic<uint32_t> in_thread_{0};  // the thread inside handle_timeout, 0 when none
};

// The qdp stream of one qvm connection: on the connecting side it carries its proxy's calls and
// their answers; on the accepting side (made by a listener) it hands each call to the machine it
// names and writes the machine's answer back. Reactor thread, except the reused-proxy map (any
// thread, under reuse_lock_). A listener's transport owns the stream; a proxy holds its own.
//
// A stream reads calls only while it can afford them, on either side of the connection (the
// connecting side serves the calls back of the machines it called). A call is in flight from
// the moment it is read until its answer is written, its machine lets go of the reply without
// answering, its time-out passes after the peer's end, or the stream closes; a call refused at
// once is answered and over at once. Each call in flight counts QDP_HEADLEN plus its (expanded)
// body's length plus CALL_OVERHEAD bytes: the body the machine is handed is a copy of the
// packet's, and the decoded record, the task that waits in the machine's queue, the reply and
// its bookkeeping take about CALL_OVERHEAD more. Once HOLD_CALLS calls or HOLD_CALL_BYTES bytes
// are in flight, the stream holds its packets (qdp_stream::hold_packets): the transport stops
// reading and the kernel holds the peer back; a packet already read waits in the reassembly
// buffer. It reads on once both counts are at half or less. While requests of its own (its
// proxy's calls, or its reused proxies') wait for their answers, which only reading brings, a
// held stream reads on for them (qdp_stream::set_park_limit): the answers go on, and the calls
// and control messages read meanwhile are parked, up to HOLD_CALL_BYTES as a transport weighs
// its queue, and served first at the release. A machine that calls back over the connection to
// finish its calls, or a caller whose calls wait behind call-backs, thus keeps being answered,
// and what a held stream keeps of its peer stays within twice the bounds. Held or not, every
// call read is answered. While a call holds only its own connection, no hold is taken: a lone
// call larger than the bounds (which a proxy sends alone) is served, and the answers of its
// callbacks are read.
//
// An accepted stream that works for its peer without a word to say tells the peer that it is
// alive: every half heartbeat period in which it wrote nothing while it held its packets, an
// expansion waited or part of a packet lay read, it sends a heartbeat ("type" "heartbeat",
// "seq" counting from 1), which a proxy takes as activity and acknowledges. A proxy's rule of
// three missed heartbeats thus closes a server that is silent or gone, never one that is held
// or slowly sent a large call.
class RpcStream : public qdp::qdp_stream {
 public:
  // The bounds of an accepted stream's calls in flight, and what each call counts beyond its
  // packet (see above).
  static constexpr size_t HOLD_CALLS = 1024;
  static constexpr size_t HOLD_CALL_BYTES = 4u << 20;
  static constexpr size_t CALL_OVERHEAD = 512;

  // Accepting side: hands calls whose method begins with prefix to the local machines.
  RpcStream(const SmartPtr<VirtualMachineStub>& stub, const std::string& method_prefix);
  // Connecting side of proxy.
  RpcStream(const SmartPtr<VirtualMachineStub>& stub, const SmartPtr<Proxy>& proxy);
  virtual ~RpcStream();

  // Accepting side: sends the hello ("ver" "1.0", "heartbeat" "1"), takes over the end of the
  // peer's sending side from the transport (on_peer_end) and starts its beats.
  void on_open(bool passive, const _qel_sockaddr_t& remote) override;
  // Passes the block down; notes when the stream last wrote (reactor thread).
  int write(RefBlock& data, OKT_ISTREAM_WRITEOPT opt) override;
  // Proxy side: the proxy's on_close; accepting side: closes and stops the reused proxies. Calls
  // still waiting for an answer keep their timers and end by their time-out.
  void on_close() override;
  // Accepting side, the peer ended its sending side: the calls it sent before are still
  // answered. Once none is left, what is queued goes out and the stream closes (a close request
  // down the chain). A call counts until its answer is written, its machine drops the reply
  // without answering, or its time-out has passed since it arrived (the request's timeout; one
  // without a time-out is waited for Tcp::IDLE_TIMEOUT_MSEC, as long as an idle connection).
  void on_peer_end();
  int on_packet(const qdp::qdp_head& head, const RefBlock& body, const RefBlock& whole, const Any& ctx) override;
  int on_timeout(qdp::qdp_resctx* ctx) override;

  // The version check of a hello on a proxy's stream.
  void client_Proc_MSG_NONE_REQ(const qdp_base::MSG_NONE_REQ& msg);

  SmartPtr<Proxy> get_reuse_vm(const std::string& name);
  void add_reuse_vm(const std::string& name, const SmartPtr<Proxy>& proxy);
  // A proxy calling back over this accepted connection; null when the name already had one or
  // its start failed.
  SmartPtr<Proxy> boot_reuse_vm(const std::string& name, int timeout, std::function<void()> on_open,
                                std::function<void()> on_close);
  // The transport of a proxy's TCP connection (TLS filter between when tls). Reactor thread.
  static SmartPtr<Tcp> make_handler(const SmartPtr<Proxy>& proxy, const SmartPtr<RpcStream>& stream, bool tls);

  // Local-socket listeners: at open, a peer whose uid is neither ours nor 0 is closed before
  // any packet.
  void set_check_peer_uid(bool check) { check_peer_uid_ = check; }

  const SmartPtr<Proxy>& own_proxy() const { return proxy_; }
  bool handshaked() const { return handshake_; }
  const _qel_sockaddr_t& remote() const { return remote_; }
  // Reactor thread. The calls in flight and the bytes they count; true while reading is held
  // for them.
  size_t calls_in_flight() const { return served_.size(); }
  size_t call_bytes_in_flight() const { return served_bytes_; }
  bool calls_held() const { return calls_held_; }
  // Reactor thread. Calls of this stream's proxies wait until its transport holds mark bytes or
  // less (Socket::watch_drain): then its own proxy, or each of its reused proxies, drains. One
  // watch serves them all, at the lowest mark asked.
  void wait_for_room(size_t mark);

 private:
  void activity();
  void on_control(const RefBlock& body);
  void on_call_response(const RefBlock& body, const Any& ctx);
  void on_call_request(const qdp::qdp_head& head, const RefBlock& body);
  // Sends a control message as a request without waiting.
  int send_control(const qdp_base::MSG_NONE_REQ& msg);
  // Large compressed packets are expanded on the stub's scheduler (on the reactor thread when no
  // worker takes them).
  void expand_on_workers();
  // The reply of one served call; ends the call's entry when dropped unanswered.
  struct ServedCall;
  // A call in flight: when it stops counting after the peer's end (qel_tick), and its bytes.
  struct InFlight {
    uint64_t deadline;
    size_t bytes;
  };
  typedef std::map<uint64_t, InFlight> served_map;
  // The only ways a call enters and leaves served_, keeping served_bytes_ with it.
  void count_call(uint64_t id, uint64_t deadline, size_t bytes);
  served_map::iterator uncount_call(served_map::iterator it);
  // After a change of the calls in flight: takes the hold past a bound, gives it back below
  // (see the class comment).
  void judge_hold();
  // The hold's two edges: hold_calls holds the stream's packets, read_on releases them.
  void hold_calls();
  void read_on();
  // A served call is over (answered, or dropped by its machine): its entry goes, and after the
  // peer's end the last one lets the stream close.
  void end_served_call(uint64_t id);
  // After the peer's end: forgets calls past their time-out, then sends the close request when
  // none is left, else waits for the earliest time-out.
  void close_when_served();
  // Stops the timer close_when_served armed, if any.
  void cancel_end_timer();
  // Accepting side, every half heartbeat period: a heartbeat when the stream works for its peer
  // and wrote nothing since the last one was due (see the class comment).
  void on_beat_timer();
  void cancel_beat_timer();
  // A copy of the reused proxies (accepted streams), taken under reuse_lock_.
  std::vector<SmartPtr<Proxy>> reused_proxies();
  // The transport came down to the mark of wait_for_room.
  void on_room();

  SmartPtr<VirtualMachineStub> stub_;
  std::string method_prefix_;
  _qel_sockaddr_t remote_;                          // reactor thread
  Mutex reuse_lock_;                                // guards reuse_vms_
  SmartPtr<Proxy> proxy_;                           // set once at construction
  std::map<std::string, SmartPtr<Proxy>> reuse_vms_;
  bool handshake_;                                  // reactor thread
  bool check_peer_uid_ = false;                     // set before the stream opens
  // Calls in flight by number. Reactor thread, like the fields below.
  served_map served_;
  size_t served_bytes_ = 0;                         // the bytes served_ counts
  bool calls_held_ = false;                         // hold_calls not yet ended by read_on
  uint64_t served_count_ = 0;                       // numbers the served calls
  bool peer_ended_ = false;                         // the peer ended its sending side
  bool end_requested_ = false;                      // close request sent, or the stream closed
  SmartPtr<Timer> end_timer_;                       // the earliest time-out after the peer's end
  uint64_t end_due_ = 0;                            // when end_timer_ fires (qel_tick)
  SmartPtr<Timer> beat_timer_;                      // accepted streams, from the open to the close
  unsigned beat_ms_;                                // half the heartbeat period
  uint32_t beats_ = 0;                              // the last heartbeat's "seq"
  uint32_t last_write_tick_ = 0;                    // low 32 bits of qel_tick() at the last write
  bool room_watched_ = false;                       // wait_for_room's watch has not fired yet
  size_t room_mark_ = 0;                            // its mark
};

// The stream as a plain object handle, for machines that keep it.
SmartPtr<Object> toObjectHandle(const SmartPtr<RpcStream>& stream);
// The reused proxy for vmname on the accepted connection (booted on first use); null when the
// object is no RpcStream.
SmartPtr<Object> getOrBootReuseVM(const SmartPtr<Object>& connection, const std::string& vmname, int timeout);

// A machine of another process. State 0 idle, 1 connecting, 2 connected; every call is queued
// and, once connected (the peer's hello passed), let go by a drain (at most 6 more per drain),
// which every answer, time-out, open and new call runs, and the reactor's next turn after a
// drain of 6 that no answer would follow up (calls without a time-out, or calls the transport
// held back): nothing goes out before the hello. A call let go leaves as soon as every call
// before it has left, and its time-out runs from then (or sooner, below) whether it has left or
// not: one whose time-out passes before it could leave (behind a large call whose packet is
// still being built) is answered 0x81010008 and never sent. Calls queued at a close or a stop
// fail with 0x82100004, calls in flight by their time-out. Reactor thread, except start, stop
// and call_dblock.
//
// A call without a time-out (its own and the proxy's default not positive) is written only: it
// waits for no answer, takes no room below and goes out as fast as the transport takes it. It
// carries sequence 0, the mark of a request that expects no answer, so that an answer its server
// sends anyway matches no call (the stream drops it); its reply runs only when the call fails
// before it is written (a refused write, or 0x82100004 at a close).
//
// A proxy never writes more than its connection holds: calls are let go only while the stream's
// transport has at most WRITE_AHEAD bytes not yet taken by the system, counting the calls let go
// and not yet written (a call that finds nothing ahead goes whatever its size; a call whose
// packet is still being built counts nothing, and is let go only when no other call let go
// waits to be written). A server that stops reading thus never takes the proxy's own transport
// to its cap (which would close it): the calls behind wait in the queue until the transport has
// room for the call that waits first (RpcStream::wait_for_room), and the call past QUEUE_LIMIT
// is refused (below). The connection stays: a server that holds its reading beats.
//
// Calls with a time-out keep within the serving stream's bounds as well, so that a server is
// not made to hold for them: those let go and not yet answered, timed out or ended by a close
// number fewer than RpcStream::HOLD_CALLS and weigh, as the server weighs them, fewer than
// RpcStream::HOLD_CALL_BYTES; a call heavier than that alone goes alone. The calls beyond wait
// in the queue, in order (the calls without a time-out behind them too), until answers or
// time-outs make room. A proxy on a reused connection keeps the same window towards the
// connecting side.
//
// No call waits without bound, whatever the server leaves unanswered:
// - A call with a time-out waits in the queue with its time-out not running for QUEUE_WAIT_MS
//   at most: its time-out counts from when a drain lets it go, or from QUEUE_WAIT_MS after
//   call_dblock, whichever comes first. It therefore ends, answered or 0x81010008 (then unsent,
//   if still waiting), by QUEUE_WAIT_MS plus its time-out after it was made, whatever waits
//   before it.
// - What waits in the proxy (the calls made and not yet sent: handed to the reactor, queued, or
//   let go and not yet written) is bounded like a transport's write queue: each call counts its
//   body's block (Socket::queued_weight), its method's and machine's names and
//   QUEUED_CALL_OVERHEAD, and a call that would take the total past QUEUE_LIMIT is refused by
//   call_dblock with 0x8101000D (QEL_ERR_OVERFLOW), its reply not called, unless nothing else
//   waits.
// The proxy's stop (the stub's destroy) closes its connection, which fails the calls waiting
// with 0x82100004. A reused-connection proxy's stop fails the calls waiting in it; its calls in
// flight end as the connection's other calls do.
class Proxy : public Machine {
 public:
  // The bounds above (see rpc_detail for the test seams).
  static constexpr unsigned QUEUE_WAIT_MS = 30000;
  static constexpr size_t QUEUE_LIMIT = Socket::DEFAULT_WRITE_LIMIT;
  // What a waiting call holds beside its body's block and the bytes of its method's and
  // machine's names: its ProxyCallContext with the reply, the task that hands it to the
  // reactor, its queue entries (about 800 bytes).
  static constexpr size_t QUEUED_CALL_OVERHEAD = 1024;
  // What a proxy lets its transport hold ahead of the peer (see the class comment): half the
  // read pause of an accepted connection, so that the calls a reused proxy writes never pause
  // the reading of the answers they wait for.
  static constexpr size_t WRITE_AHEAD = Socket::DEFAULT_READ_PAUSE / 2;

  Proxy(const SmartPtr<VirtualMachineStub>& stub, const std::string& host, uint16_t port, bool tls,
        const std::string& vmname, int timeout, std::function<void()> on_open, std::function<void()> on_close);
  // The reused-connection proxy: calls go out over an accepted connection; starts connected.
  Proxy(const SmartPtr<VirtualMachineStub>& stub, const SmartPtr<RpcStream>& stream, const std::string& vmname,
        int timeout, std::function<void()> on_open, std::function<void()> on_close);
  virtual ~Proxy();

  int start() override;
  // Any thread. From another thread the stop is handed to the reactor as a completion, which
  // neither a full task queue nor a stopped loop refuses (a stopped loop stops the proxy at its
  // next start); one waits at a time.
  void stop() override;
  // 0 when the call was handed to the reactor (reply runs exactly once, on the reactor thread);
  // 0x82100004 without a reactor or the delegation's refusal, 0x8101000D past the bound on what
  // waits (reply not called either way). body is moved, unless refused for that bound.
  // A body above 10240 bytes that a sample of it says shrinks is packed and compressed on the
  // calling thread before the call is handed over, or on the stub's scheduler when the caller
  // is the reactor thread (the call is queued first and the calls behind it wait for its
  // packet; the packet comes back to the reactor even when its task queue is full): calls made
  // one after another go out in that order. Any other body is packed plain on the reactor
  // thread.
  int call_dblock(long code, const std::string& method, RefBlock& body, int timeout, const ReplyFn& reply) override;

  bool is_reuse_conn() const { return host_.empty(); }
  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }
  int state() const { return state_; }
  // Reactor thread. The stream of the connection; null while there is none.
  const SmartPtr<RpcStream>& stream() const { return stream_; }
  uint32_t heartbeat_seq() const { return heartbeat_seq_; }
  uint32_t heartbeat_misses() const { return misses_; }

  // Stream events (reactor thread).
  int on_open(const _qel_sockaddr_t& remote);
  void on_close();
  void on_peer_activity();
  void on_heartbeat_ack(uint32_t seq);
  void enable_heartbeat();
  void start_heartbeat();
  void stop_heartbeat();
  void on_heartbeat_timer();
  // A drain, once connected: lets up to 6 more queued calls go, as far as the transport and the
  // window admit them, then sends the calls let go. 0 or the first failure.
  int _do_call();
  // The call was answered or timed out on the stream: its room in the window is free again
  // (nothing when it held none, held it on an earlier connection, or in another proxy's window).
  void call_over(ProxyCallContext* ctx);
  // Reactor thread. The calls and the weight in the window (see the class comment).
  size_t window_calls() const { return window_calls_; }
  size_t window_bytes() const { return window_bytes_; }
  // Any thread. What the calls made and not yet sent count against QUEUE_LIMIT.
  size_t queued_weight() const { return queued_weight_->load(); }

 private:
  int _do_start();
  void _do_stop();
  int _do_dblock(const SmartPtr<ProxyCallContext>& ctx);
  // The packet of packing number packing was built (ret: its result): its call is ready to go,
  // unless it was answered meanwhile (then the packet is dropped).
  void _on_packed(uint64_t packing, RefBlock& packet, int ret);
  // Sends the calls let go, oldest first, until one waits for its packet; now: qel_tick(). A
  // call whose time-out has passed is answered 0x81010008 instead. 0 or the first failure.
  int send_released(uint64_t now);
  // Sends one call let go and taken off the queue. 0 or its failure (then answered with it).
  int send_call(const SmartPtr<ProxyCallContext>& ctx, uint64_t now);
  // Takes ctx off the queue; false when it was not queued.
  bool unqueue(const SmartPtr<ProxyCallContext>& ctx);
  // Answers every queued call with result, the queue emptied first.
  void fail_queued(int result);
  // The call's entry in dues_: made at its deadline, or moved there, or dropped.
  void set_due(ProxyCallContext* ctx);
  void drop_due(ProxyCallContext* ctx);
  // The first call not let go yet (calls answered while they waited are dropped from the queue
  // on the way); null when none waits.
  ProxyCallContext* next_waiting();
  // Arms the wait timer for the earliest time-out of the queued calls, or cancels it when none
  // has one.
  void arm_wait_timer();
  void cancel_wait_timer();
  // The wait timer fired: queued calls whose time-out passed are answered (those not let go stay
  // in the queue, emptied, until a drain reaches them), then a drain, as for a call whose
  // time-out passes in flight.
  void on_wait_timer();
  bool on_reactor() const;
  // The call would fit in what is left of the window.
  bool fits(const ProxyCallContext* ctx) const;
  // The call takes room in the window (true), or would take more than is left (false, nothing
  // taken). Notes whether the call has a time-out.
  bool take_room(ProxyCallContext* ctx);
  // A new connection (or none): nothing is in flight on it.
  void reset_window();
  // What the stream's transport holds not yet taken by the system (0 without one).
  size_t transport_ahead() const;
  // A drain let its 6 calls go and more wait, where no answer would drain them: calls without a
  // time-out were among the 6, or the calls wait since the transport held them back. The next
  // drain runs at the reactor's next turn.
  void post_drain();

  ObjectCounterProxy counter_;
  std::string host_;
  uint16_t port_;
  bool tls_;
  int timeout_;
  SmartPtr<RpcStream> stream_;
  std::function<void()> on_open_;
  std::function<void()> on_close_;
  std::atomic<int> state_;                 // written on the reactor thread; read anywhere
  std::deque<SmartPtr<ProxyCallContext>> queue_;
  // The first released_ calls of queue_ were let go by a drain and are not sent yet; what they
  // count (ProxyCallContext::ahead) adds up to released_weight_.
  size_t released_ = 0;
  size_t released_weight_ = 0;
  bool drain_posted_ = false;    // post_drain's drain has not run yet
  // Calls the transport held back are let go by drains of their own until none is left that
  // could go (the window full, or the queue empty).
  bool catching_up_ = false;
  size_t gone_ = 0;    // the calls of queue_ behind released_ that were answered (gone)
  ProxyDueMap dues_;   // the calls of queue_ with a time-out, except the gone ones
  SmartPtr<Timer> wait_timer_;   // fires at wait_due_ (qel_tick()), null when not armed
  uint64_t wait_due_ = 0;
  // The bounds of this proxy (see the class comment), taken from rpc_detail when it is made.
  const unsigned queue_wait_ms_;
  const size_t queue_limit_;
  // What the calls made and not yet sent count; shared with their ProxyQueueShares, which may
  // outlive the proxy.
  const std::shared_ptr<std::atomic<size_t>> queued_weight_;
  SmartPtr<Object> connector_;   // the local-socket connector of the attempt under way
  SmartPtr<Timer> hb_timer_;
  SmartPtr<ProxyHeartbeatDoozer> hb_doozer_;
  bool hb_enabled_ = false;
  bool hb_awaiting_ = false;
  std::atomic<uint32_t> heartbeat_seq_{0};  // written on the reactor thread
  std::atomic<uint32_t> misses_{0};         // written on the reactor thread
  unsigned hb_interval_ms_;
  uint64_t packings_ = 0;  // reactor thread: numbers the packings handed to workers
  // Reactor thread: the window of the connection numbered window_conn_ (numbers unique among
  // all proxies of the process).
  size_t window_calls_ = 0;
  size_t window_bytes_ = 0;
  uint64_t window_conn_;
  // Reactor thread: the link through which a packing's completion, and a call's answer on an
  // accepted stream, find the proxy without keeping it (nor, through it, the reactor); made for
  // the first packing or the first call let go, cut when the proxy goes.
  SmartPtr<WeakRef<Proxy>> self_link_;
  std::atomic<bool> stop_handed_{false};  // a stop handed to the reactor has not run yet
};

}  // namespace qvm
}  // namespace qel
