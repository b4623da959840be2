// The Storm broker's inner classes: the core (Storm::Pimpl) with its client table and request
// handlers, the topic shards (StormQueue), the client records (StormChildWrapper) and the
// broker's end of each connection (StormChild).
//
// Threads: the core's client table, listeners and registrations, and every StormChild, belong to
// the broker's reactor thread. A shard's tables belong to its own serial queue (scheduler
// workers). Shards reach a client only through its wrapper: connection and detach tick under the
// wrapper's mutex, counters atomic. The copies and answers of a request are handed back from its
// shard to the reactor thread, which judges each target once and has the copy writer
// (StormWriter) write them.
#pragma once

#include <stdint.h>

#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <new>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "libqel/qdp/qdp_storm_writer.h"
#include "qel/qdp_storm.h"
#include "qel/qdp_stream.h"
#include "qel/qel_array.h"
#include "qel/qel_counter.h"
#include "qel/qel_error.h"
#include "qel/qel_handler.h"
#include "qel/qel_sync.h"
#include "qel/qel_task_map_reduce.h"
#include "qel/qel_task_queue.h"
#include "qel/qel_timer.h"

namespace qel {
namespace qdp {

class StormChild;
class StormQueue;
class StormRequest;

struct StormFanout;

namespace storm_detail {

// Called, when set, on the shard's worker with the identity before a registration resolves it:
// tests make it throw. Null in programs. Any thread.
extern std::atomic<void (*)(const std::string& ident)> before_resolve;

}  // namespace storm_detail

// The broker's record of one client id. It outlives connections: shards point to the wrapper,
// so a client that reconnects under the same identity keeps its subscriptions. Any thread; the
// connection and the detach tick under mutex_.
class StormChildWrapper : public Object {
 public:
  typedef std::pair<SmartPtr<StormChild>, int64_t> ChildState;

  // child may be null; the client id is taken from it (0 without one).
  explicit StormChildWrapper(StormChild* child);
  // A connection still attached is closed.
  virtual ~StormChildWrapper();

  SmartPtr<StormChild> getChild();
  // Installs child (may be null) with the detach tick; returns the previous connection.
  SmartPtr<StormChild> exchangeChild(const SmartPtr<StormChild>& child, int64_t tick);
  // Clears the connection when it is child; true when it was.
  bool clearChildIf(StormChild* child, int64_t tick);
  ChildState getChildState();
  int64_t clientId() const { return client_id_; }

  AtomicLong subcnt_;  // subscriptions recorded minus those removed while connected
  AtomicLong pubcnt_;  // topics this client first published on, minus those destroyed while connected

 private:
  const int64_t client_id_;
  Mutex mutex_;                 // guards child_ and detach_tick_
  SmartPtr<StormChild> child_;  // null while disconnected
  int64_t detach_tick_;         // qel_tick() of the detach; 0 while attached
};

// The core behind qel::qdp::Storm. Reactor thread, except listen, stop and set_token (any
// thread; listen and stop run on the reactor), the accessors, the shard array (fixed after
// construction) and runOnWorker (any thread).
//
// The work a connection puts on the broker is bounded per connection, never for all of them
// together: each request it hands to the shards counts on it (a StormRequest) until its answer
// is written, and the copies the shards hand back for it count until they are judged (owed to
// the writer, or refused). While either of its own counts is at its bound
// (StormChild::HOLD_REQUESTS, HOLD_COPIES) it is held back: it is handed no further packet and its
// reading pauses, so the kernel holds the client, and the broker beats to it so that it does not
// take the hold for silence. It reads on once both fell to half. Another connection's work, or a
// busy shard, never holds it. What the loop holds for all connections is thus at most
// HOLD_REQUESTS requests, and HOLD_COPIES copies plus those of one request, per open connection;
// what a subscriber is owed is bounded by its judging cap (see StormChild). Shards hand their
// results back as reactor completions, which nothing refuses. What is written to a connection
// and not yet taken by its peer is bounded as well: past StormChild::READ_PAUSE the connection
// is not read (nor judged silent) until the peer has taken half of it, so a client that sends
// without reading its answers is held back by TCP; the broker holds for it at most READ_PAUSE
// plus the answers of what it read before the pause (see StormChild::READ_PAUSE).
class Storm::Pimpl : public Object {
 public:
  static const int SHARD_COUNT = 16;
  // Most names one subscription may carry; more are refused with 0x8101000D before the names
  // are decoded. The shards hold 16 x 128 topics in all.
  static constexpr uint64_t MAX_SUBSCRIBE_NAMES = 65536;
  // Request bodies from this size up are decoded on a worker, not on the reactor, when decoding
  // copies or walks them (see decodeThen).
  static constexpr size_t DECODE_ELSEWHERE_FROM = 64u << 10;

  Pimpl(const SmartPtr<Reactor>& reactor, const SmartPtr<Scheduler>& scheduler, uint16_t shardid,
        const Any& context, storm_on_publish_t on_publish, storm_on_set_t on_set);
  // Lets go of the shards. REQUIRES: stopped (the facade stops it before it lets go).
  virtual ~Pimpl();

  int listen(const char* ip, uint16_t port);
  // See Storm::stop. On the loop (do_stop): at once on the reactor thread; as a completion
  // waited for while the loop runs elsewhere; in place on the calling thread while it is
  // stopped (reactor_detail::runOnLoop), or after the reactor's release, which has closed the
  // broker's handles already. Then every shard's cleanup, waited for on its queue (on one of
  // the scheduler's workers, the shards' turns that wait for a worker run here), or run in
  // place when no worker runs it; then, while the loop runs elsewhere, what the shards handed
  // back before their cleanup has run there too.
  void stop();
  void set_token(const std::string& token);
  // Constant-time comparison with the configured token; true when none is set.
  bool tokenAccepted(const std::string& token);

  // A connection opened or closed (reactor thread): the core keeps every open connection so
  // that stop can close it.
  void onChildOpened(StormChild* child);
  void onChildClosed(StormChild* child);
  // Starts a registration: sets client_id to 0 and resolves the identity on its shard, as a
  // request of the connection (StormRequest); the connection's finish_regist is called on the
  // reactor thread with the result (at once for an empty identity), or with the request's error
  // code should the resolution throw or its task be dropped unrun. 0 when under way; negative
  // when the shard refused the work (nothing follows; the caller answers).
  int onRegist(StormChild* child, const std::string& ident, const std::string& token, int64_t& client_id);
  // The end of a registration whose identity resolved to id (reactor thread).
  void finishRegist(const SmartPtr<StormChild>& child, const std::string& ident, int64_t id);
  // The wrapper whose current connection is child, or a null handle (logged).
  const SmartPtr<StormChildWrapper>& getChildWrapper(StormChild* child);
  // The wrapper of a client id, or null. Reactor thread.
  SmartPtr<StormChildWrapper> findWrapper(int64_t client_id);
  // Wrappers in the client table. Reactor thread.
  size_t clientCount() const { return clients_.size(); }
  // Drops from the client table every wrapper without a connection whose client id no longer
  // names a topic (its identity's topic was swept): no registration can reach it again. Asks the
  // shards and finishes in a task on the reactor. Reactor thread; also run by connection closes
  // and registrations at most once per sweep period.
  void pruneClients();

  void proc_MSG_SUBSCRIB_REQ(StormChild* child, const qdp_head& head, const RefBlock& body, const RefBlock& whole);
  void proc_MSG_UNSUBSCRIB_REQ(StormChild* child, const qdp_head& head, const RefBlock& body, const RefBlock& whole);
  void proc_MSG_PUBLISH_REQ(StormChild* child, const qdp_head& head, const RefBlock& body, const RefBlock& whole);
  void proc_MSG_SET_REQ(StormChild* child, const qdp_head& head, const RefBlock& body, const RefBlock& whole);
  void proc_MSG_MULTIPUB_REQ(StormChild* child, const qdp_head& head, const RefBlock& body, const RefBlock& whole);
  void proc_MSG_PUBLISHTOPIC_REQ(StormChild* child, const qdp_head& head, const RefBlock& body,
                                 const RefBlock& whole);

  const SmartPtr<Reactor>& reactor_ptr() const { return reactor_; }
  const SmartPtr<Scheduler>& scheduler_ptr() const { return scheduler_; }
  uint16_t getShardID() const { return shardid_; }
  const Any& context() const { return context_; }
  storm_on_publish_t on_publish() const { return on_publish_; }
  storm_on_set_t on_set() const { return on_set_; }
  const SmartPtr<StormQueue>& shard(int index) const { return shards_[index & 0xF]; }
  // The writer of what connections are owed. Reactor thread.
  StormWriter& writer() const { return *writer_; }
  // False from the start of stop on: the stop closes every connection while shards may still
  // work on requests, and their answers are no longer sent. Any thread.
  bool answering() const { return answering_.load(); }
  // The shard that owns a topic name.
  static int shardOfName(const std::string& name);

  // Reactor thread. Hands one request of child to the shards: give (int(const
  // SmartPtr<StormRequest>&)) hands the request on and returns 0, or the hand-over's negative
  // code, which is returned: the request then counts no more and nothing is handed back, the
  // caller answers. fail answers the request with an error code should its steps throw or be
  // dropped (see StormRequest).
  template <class Give>
  int handOver(StormChild* child, std::function<void(int)> fail, Give give);
  // Runs f on one of the broker's workers. 0, or negative when none takes it.
  int runOnWorker(const char* name, std::function<void()> f);

 private:
  // Reactor thread. Decodes a request of child: decode (int(Work&, const RefBlock&)) fills a new
  // Work from body, then handle (void(StormChild*, const std::shared_ptr<Work>&, int result))
  // takes it on the reactor thread. With elsewhere set (a body of DECODE_ELSEWHERE_FROM bytes or
  // more that decoding copies or walks) decode runs on a worker while child is held: it is handed
  // no further packet and reads nothing, so its requests keep their order; a child closed, or a
  // broker stopped, meanwhile is handed nothing. Otherwise both run at once.
  template <class Work, class Decode, class Handle>
  void decodeThen(StormChild* child, const RefBlock& body, bool elsewhere, Decode decode, Handle handle);
  int do_listen(const char* ip, uint16_t port);
  // The loop's part of the stop: the listeners, the connections, the shards' sweep timers and
  // the writer are closed, the client table emptied. Reactor thread (or the loop run in place).
  void do_stop();
  // Runs f on the loop (see stop) and returns once it has run. Any thread.
  void runOnReactor(const char* name, const std::function<void()>& f);
  // Every shard's cleanup, waited for. Any thread.
  void cleanShards();
  // Attaches child to the wrapper of client_id, replacing and closing an older connection.
  void attach(StormChild* child, const std::string& ident, int64_t client_id);
  // pruneClients when a sweep period has passed since the last one.
  void pruneClientsWhenDue();
  // The end of pruneClients: erases the wrappers of ids that are still without a connection.
  void forgetClients(const std::vector<int64_t>& ids);

  ObjectCounterProxy counter_;
  SmartPtr<Scheduler> scheduler_;
  // The core is kept by what the loop keeps (its listeners' factories, its connections, the
  // answers shards hand back): it names the reactor as they do, so that it never keeps a
  // stopped reactor from its release, which closes what the broker still has open.
  LoopRef reactor_;
  const uint16_t shardid_;
  const Any context_;
  const storm_on_publish_t on_publish_;
  const storm_on_set_t on_set_;
  std::vector<SmartPtr<Acceptor>> listeners_;  // reactor thread
  SmartPtr<StormQueue> shards_[SHARD_COUNT];   // fixed after construction
  SmartPtr<StormWriter> writer_;               // fixed after construction; used on the reactor thread
  std::unordered_map<int64_t, SmartPtr<StormChildWrapper>> clients_;  // reactor thread
  std::set<StormChild*> open_children_;  // reactor thread; each entry holds a reference
  bool stopped_ = false;                 // reactor thread
  std::atomic<bool> answering_{true};    // cleared by stop before it closes any connection
  uint64_t last_prune_tick_;             // reactor thread
  Mutex token_lock_;                     // guards token_
  std::string token_;
};

// One of the broker's 16 topic shards: a serial queue on the scheduler that owns the topics
// whose name hashes to it. Every operation but construction and start_sweep runs as a task of
// this queue; its tables have no lock.
class StormQueue : public TaskQueue {
 public:
  static const int TOPIC_SLOTS = 128;
  static const unsigned SWEEP_MSEC = 60000;
  // A subscriber detached this long ago is removed by the next broadcast.
  static const int64_t DETACHED_ERASE_MSEC = 30000;

  class TopicContext : public Object {
   public:
    TopicContext(int64_t id, const std::string& name);
    // Counts the topic's subscriptions and publications off the connected clients' wrappers.
    virtual ~TopicContext();

    int64_t topic_id_;
    std::string topic_name_;
    std::map<int64_t, SmartPtr<StormChildWrapper>> publishers_;  // never shrinks
    std::map<int64_t, SmartPtr<StormChildWrapper>> subscribers_;
    std::map<std::string, qdp_storm::topic_data_t> values_;
  };

  // The core outlives the shard's use of it: every task that reaches the core through the shard
  // holds a reference to it, and the sweep does not use it.
  StormQueue(Storm::Pimpl* core, uint8_t index);
  // Logs "(tick:%lld)".
  virtual ~StormQueue();

  // Starts the repeating sweep timer (60 s plus up to 1 s) on the core's reactor; its expiries
  // run as tasks of this shard. REQUIRES: held by a SmartPtr. 0 or the timer's negative result.
  int start_sweep();

  int64_t resolveOrCreateTopicId(const std::string& name);
  SmartPtr<TopicContext> getTopicContext(uint64_t id);
  static int getQueueIdxFromTopic(int64_t id) { return static_cast<int>((id >> 48) & 0x3F); }

  void child_subproc_MSG_SUBSCRIB_REQ(std::vector<int64_t>& topicid_vec, int queue_index,
                                      const std::vector<int>& shard_of_name,
                                      const std::vector<std::string>& topic_names,
                                      const SmartPtr<StormChildWrapper>& child_ptr);
  int child_MSG_UNSUBSCRIB_REQ(const qdp_storm::MSG_UNSUBSCRIB_REQ& req, const SmartPtr<StormChildWrapper>& child_ptr);
  // The publishing operations put the copies to send into out (written later on the reactor)
  // and return the number of subscribers they go to, or a negative result. A publish by name
  // and a set rebuild the request for the subscribers; one whose rebuilt packet is longer than a
  // subscriber's stream takes (QDP_HEADLEN + qdp_stream::DEFAULT_MAX_BODY) is refused with
  // 0x8101000D and a level-4 line naming topic and size, before anything is stored, called back
  // or sent (a topic that the publish by name made is dropped again, and topic is then 0).
  int child_MSG_PUBLISH_REQ(const qdp_storm::MSG_PUBLISH_REQ& req, const RefBlock& packet,
                            const SmartPtr<StormChildWrapper>& child_ptr, StormFanout& out);
  int child_MSG_PUBLISHTOPIC_REQ(int64_t& topic, qdp_storm::MSG_PUBLISHTOPIC_REQ req,
                                 const SmartPtr<StormChildWrapper>& child_ptr, StormFanout& out);
  // req is the request as decoded; its value is rewritten with the stored or new one.
  int child_MSG_SET_REQ(qdp_storm::MSG_SET_REQ& req, StormFanout& out);
  // Every id of this shard in topicid_vec sends packet once more to each subscriber of its topic
  // that has a connection; repeated ids are counted first, so the work grows with the ids and
  // the distinct topics' subscribers, not with their product. No subscriber is removed. shards:
  // the shards the ids fall on (not consulted: each id says where it belongs).
  void child_subproc_MSG_MULTIPUB_REQ(int queue_index, const std::vector<int>& shards,
                                      const std::vector<int64_t>& topicid_vec, const RefBlock& packet,
                                      const SmartPtr<StormChildWrapper>& child_ptr, StormFanout& out);
  // Puts packet into out for every connected subscriber; removes those detached for more than
  // 30 s. The number of subscribers added; -1 for an unknown topic.
  int do_broadcast(int64_t topic, const RefBlock& packet, StormFanout& out);
  template <class T>
  int do_broadcast_msg(int64_t topic, const T& rec, StormFanout& out);

  // Erases every topic with neither subscribers nor publishers (values do not keep a topic).
  void sweep();
  // Closes the sweep timer. On the core's reactor thread (or on its loop run in place), where
  // the cancel closes the timer's handle at once instead of being handed to the loop.
  void stopSweep();
  // Drops every topic and the sweep timer.
  void cleanup();

  uint8_t index() const { return queue_idx_; }

 private:
  ObjectCounterProxy counter_;
  uint8_t queue_idx_;
  int64_t topic_counter_ = 0;
  std::unordered_map<std::string, int64_t> name_map_;
  Array<SmartPtr<TopicContext>, int64_t, false> topic_arr_;
  Storm::Pimpl* core_;         // see the constructor
  uint16_t shardid_;           // the core's, copied
  Mutex timer_lock_;           // guards timer_ (started by the core's thread, cancelled by cleanup)
  SmartPtr<Timer> timer_;      // null after cleanup
};

// The copies one request sends: one packet and the connections it goes to, each with the number
// of copies it gets. A shard fills it from its topics on a worker; the broker's reactor judges
// its targets and hands their copies to the writer.
struct StormFanout {
  typedef std::pair<SmartPtr<StormChild>, uint32_t> target_t;

  RefBlock packet;
  std::vector<target_t> targets;
  size_t copies = 0;  // the targets' copies in all
  // The topic of a broadcast, whose name the level-1 line of a refused copy carries; null for a
  // multi-topic publish, which logs none. A topic's name does not change.
  SmartPtr<StormQueue::TopicContext> topic;

  void add(const SmartPtr<StormChild>& child, uint32_t times);
  void append(StormFanout&& other);
  // One target per connection, its copies summed (a connection that subscribes to topics of
  // several shards comes once from each), so that each is judged once. Any thread.
  void combine();
  // Reactor thread: judges each target once (StormChild::oweCopies): one that does not read is
  // closed and gets none, the others get all of theirs, written at once while the writer's
  // budget lasts for a target that owes nothing, owed otherwise; then the writer serves a slice.
  // The number of targets that get theirs. REQUIRES: no connection twice among the targets.
  int write(StormWriter& writer) const;
};

// One request a connection handed over to the shards, from its hand-over until its hand-back
// has run on the reactor thread. All that time it counts on the connection that handed it over
// (StormChild::work_taken / work_back), whatever happens between: the step that finishes it
// calls handBack; a step that throws (a callback of the program or the broker's own code, memory
// run out) is logged and hands back the failure at once; one let go without a hand-back (a queue
// dropped its task) hands back the failure when the last step lets it go. The first hand-back
// ends it; a failure is answered with its code (QEL_ERR_NOMEM, or -1) through the answer the
// hand-over gave. Made on the reactor thread by Storm::Pimpl::handOver, shared by the shard
// steps (any thread).
class StormRequest : public Object {
 public:
  StormRequest(Storm::Pimpl* core, StormChild* from, std::function<void(int)> fail);
  // Hands back the failure unless handed back already.
  virtual ~StormRequest();

  // Any thread, once: f writes the request's copies and its answer on the reactor thread; then
  // the request and its copies no longer count. A later hand-back is ignored.
  template <class F>
  void handBack(const char* name, size_t copies, F&& f);
  // Any thread. Runs one step of the request; a throw is logged with the step's name and the
  // failure handed back.
  template <class F>
  void run(const char* name, F&& f);
  // Any thread: true once a hand-back, or a failure, has ended the request.
  bool ended() const { return back_.load(); }
  // Reactor thread: the hand-over was refused. Nothing is handed back; the caller answers.
  void refused();

 private:
  // Gives a request's count back on the reactor thread, however its hand-back ends.
  struct CountDown {
    CountDown(StormChild* child, size_t copies) : child_(child), copies_(copies) {}
    ~CountDown();
    StormChild* child_;
    size_t copies_;
  };
  void failed(const char* name, int code, const char* what);
  // Reactor thread: answers with code through fail_; a throw there is logged.
  void answer_failed(int code);

  SmartPtr<Storm::Pimpl> core_;
  SmartPtr<StormChild> from_;
  std::function<void(int)> fail_;  // called on the reactor thread only
  std::atomic<bool> back_{false};
};

// The broker's end of one client connection, linked above an accepted qel::Tcp: greets the
// client, closes it after 6 s of silence, answers registration and heartbeats and hands every
// other request to the core; every heartbeat period it beats to a client that it holds back or
// whose requests it has not answered yet. Reactor thread, except write and close (any thread).
//
// What a request publishes is owed to the connection as one item (a packet and a number of
// copies) in a first-in first-out list that the broker's writer (StormWriter) empties; what the
// reactor thread writes to a connection that owes goes behind, so its bytes keep their order.
//
// What the connection has not read is weighed as its transport weighs its queue
// (Socket::queued_footprint): every block, and every copy owed, counts what it holds
// (Socket::queued_weight: its data block's whole buffer plus the per-block overhead), so that
// many small answers or copies, or copies of a packet in a larger buffer, are bounded by the
// memory they hold.
class StormChild : public qdp_stream {
 public:
  // A request's copies are judged once by what the connection has not read of earlier requests
  // (its transport's queue and the copies it is still owed): past judgingCap() it does not
  // read, and is closed without them; otherwise it is owed all of them. One unread largest
  // message thus never closes a reader, and a connection holds at most judgingCap() plus one
  // request's copies, owed as one item. Every copy shares the packet its publisher's stream
  // handed on and is weighed with that packet's whole block: the bound is what the connection
  // pins. Copies of one publication to many connections share one block, so what all of them
  // hold together is less than the sum of their bounds.
  static constexpr size_t QUEUE_CAP = Socket::DEFAULT_WRITE_LIMIT;
  // The writer writes a connection's owed copies only while its transport holds at most this
  // much: far below its cap (judgingCap(), set in on_open), which a reader thus never reaches,
  // and small enough that what the loop hands the kernel in one turn for copies it spread out
  // stays short. A few copies for a connection that owes nothing are written at once while its
  // transport holds at most QUEUE_CAP.
  static constexpr size_t WRITE_AHEAD = 1u << 20;
  // Past this much in its transport the connection is not read (Socket::set_read_pause) until
  // its peer has taken half of it: a client that sends requests without reading the answers is
  // held back by TCP instead of growing the broker. What its answers make the broker hold is
  // then at most this plus the answers of what was read before the pause: its requests in
  // flight (HOLD_REQUESTS at most) and the packets of one read (Socket::MAX_READ_ROOM bytes).
  static constexpr size_t READ_PAUSE = Socket::DEFAULT_READ_PAUSE;
  // While the writer waits for a connection's transport to drain (past WRITE_AHEAD), the
  // connection is not read either: the answers that would be owed behind its copies, which its
  // transport does not see, stop coming too.
  static_assert(READ_PAUSE <= WRITE_AHEAD, "a connection the writer waits for is not read");
  // QUEUE_CAP plus the weight of the largest packet in a block of its own size: what oweCopies
  // judges by, and the transport's cap.
  size_t judgingCap() const { return QUEUE_CAP + QDP_HEADLEN + max_body_size() + Socket::QUEUED_BLOCK_OVERHEAD; }
  // What writeOwed reports.
  enum class Served { kDone, kMore, kFull };

  explicit StormChild(Storm::Pimpl* core);
  virtual ~StormChild();

  void on_open(bool passive, const _qel_sockaddr_t& remote) override;
  void on_close() override;
  // Any thread: through the transport below, which posts writes made off its reactor thread. On
  // the reactor thread, data goes behind what the connection owes: it is owed too (0).
  int write(RefBlock& data, OKT_ISTREAM_WRITEOPT opt) override;
  // Any thread: from another thread the close is handed to the reactor as a completion, which
  // neither a full task queue nor a stopped loop refuses; one per connection.
  void close() override;
  int on_packet(const qdp_head& head, const RefBlock& body, const RefBlock& whole, const Any& ctx) override;

  void check_stream_timeout();
  void proc_MSG_REGIST_REQ(const qdp_head& head, const RefBlock& body, const RefBlock& whole);
  void proc_MSG_HEARTBEAT_REQ(const qdp_head& head, const RefBlock& body, const RefBlock& whole);
  // The end of a registration (reactor thread): replies MSG_REGIST_RES and closes on failure.
  void finish_regist(int result, int64_t client_id);

  int64_t getClientId() const { return client_id_; }
  void set_client_id(int64_t id) { client_id_ = id; }
  const _qel_sockaddr_t& peer() const { return peer_; }
  // Close asked for or done (reactor thread).
  bool closed() const { return closed_; }
  // The broker still answers requests: false once its stop began. Any thread.
  bool answering() const { return core_->answering(); }
  // Writes a finished answer packet. One that cannot be written because this connection is
  // closing or closed (its peer went away, or this process closed it) is no fault of this
  // program: it is dropped with a level-1 line. A record that cannot be serialized is, and is
  // checked by the caller before. The write's result. Any thread.
  int writeAnswer(RefBlock& packet);
  // Reactor thread. Judges a request's times copies of packet: closed (QEL_ERR_CLOSED), or past
  // judgingCap() with what it has not read (closed as not reading, QEL_ERR_OVERFLOW), it gets
  // none; otherwise it gets all of them. With at_once, the first of them (nothing
  // is owed, the transport holds at most QUEUE_CAP) are written now; the rest are owed and the
  // connection listed with the writer. The number written now.
  int oweCopies(const RefBlock& packet, uint32_t times, bool at_once);
  // Reactor thread. Writes up to max of the copies owed, oldest first, while the transport holds
  // at most WRITE_AHEAD; written counts them. kDone: nothing is owed any more (or the connection
  // closed: what it was owed is dropped); kFull: the transport is past WRITE_AHEAD.
  Served writeOwed(uint32_t max, uint32_t& written);
  // Reactor thread. What the transport holds (its queue's footprint and the bytes held back); 0
  // without one.
  size_t unwrittenBytes() const;
  // Reactor thread. What the connection is judged by: unwrittenBytes() and the bytes of the
  // copies it is still owed.
  size_t unreadBytes() const { return unwrittenBytes() + owed_bytes_; }
  // Requests of this connection in flight, and copies handed back for them and not yet
  // judged, at which it is held back.
  static constexpr size_t HOLD_REQUESTS = 1024;
  static constexpr size_t HOLD_COPIES = 65536;
  // The connection's own work in flight (see Storm::Pimpl). work_taken: a request was handed
  // over (reactor thread); copies_coming: a shard hands back copies for one (any thread);
  // work_back: its hand-back ran with those copies (reactor thread). Past a bound the connection
  // is held back; once both counts fell to half it reads on.
  void work_taken();
  void copies_coming(size_t copies) { copies_in_flight_.fetch_add(copies); }
  void work_back(size_t copies);
  size_t requests_in_flight() const { return requests_in_flight_; }
  size_t copies_in_flight() const { return copies_in_flight_.load(); }
  // Reactor thread. A request of this connection is decoded on a worker: no further one is
  // taken until decoded. False when the connection is closed.
  bool decodeAway();
  void decoded();

 private:
  friend class StormWriter;
  // A packet owed times over; an answer is owed once.
  struct Owed {
    RefBlock packet;
    uint32_t times;
  };

  // Logs the level-4 line of a connection past its cap and closes it.
  void notReading(size_t queued);
  // The hold on this connection's own work: taken past a bound, given back at half of both.
  void holdBack();
  void readOn();
  // Sends MSG_HEARTBEAT_REQ, which the client answers: a connection that reads nothing for a
  // while, or whose requests wait in the broker, hears from the broker all the same, and its
  // client counts the time-outs of its requests from the beat. The answer matches no request
  // and is dropped.
  void beat();
  // Appends to what is owed and lists the connection with the writer.
  void owe(const RefBlock& packet, uint32_t times);
  // The write to the transport, whatever is owed.
  int writeLower(RefBlock& data, OKT_ISTREAM_WRITEOPT opt);
  // Forgets what is owed (the connection closed, or is refused).
  void dropOwed();
  // Ends a refused connection (reactor thread): what it is still owed is dropped, answer (none
  // when empty) is written behind what its transport holds, and the transport closes once it
  // has sent them. The answer's write result.
  int refuse(RefBlock& answer);

  ObjectCounterProxy counter_;
  int64_t client_id_ = 0;              // reactor thread
  std::string token_;                  // reactor thread
  SmartPtr<Storm::Pimpl> core_;
  _qel_sockaddr_t peer_;               // reactor thread
  SmartPtr<Timer> check_timer_;        // reactor thread
  bool registering_ = false;           // reactor thread: a registration waits for its shard
  bool closed_ = false;                // reactor thread
  std::atomic<bool> close_handed_{false};  // close handed to the reactor from another thread
  bool held_back_ = false;             // reactor thread: holdBack not yet ended by readOn
  size_t requests_in_flight_ = 0;      // reactor thread
  std::atomic<size_t> copies_in_flight_{0};
  bool decoding_ = false;              // reactor thread: decodeAway not yet ended by decoded
  uint32_t regist_seq_ = 0;            // reactor thread: the registration being finished
  uint8_t regist_rev_ = 0;
  Mutex lower_lock_;                   // guards lower_
  SmartPtr<IStream> lower_;            // the transport, set while open
  std::deque<Owed> owed_;              // reactor thread: oldest first; the first's times count down
  size_t owed_bytes_ = 0;              // reactor thread: what owed_ weighs, all copies
  std::atomic<bool> owing_{false};     // written on the reactor thread: owed_ is non-empty
  StormWriter::Listed writer_mark_ = StormWriter::Listed::kNone;  // reactor thread, kept by the writer
};

template <class T>
int StormQueue::do_broadcast_msg(int64_t topic, const T& rec, StormFanout& out) {
  RefBlock packet;
  const int ret = qdp_serialize(packet, 0, rec, 0, QEL_COMPRESS_NONE, 0);
  if (ret < 0) {
    QLG_ASSERT_FAILED(__func__, "libsrc/libqel/qdp/qdp_storm_server", __LINE__, "ret >= 0");
    return ret;
  }
  return do_broadcast(topic, packet, out);
}

template <class Give>
int Storm::Pimpl::handOver(StormChild* child, std::function<void(int)> fail, Give give) {
  // Counted first: a hand-back made on this thread runs at once.
  SmartPtr<StormRequest> request(new StormRequest(this, child, std::move(fail)));
  const int ret = give(request);
  if (ret < 0) request->refused();
  return ret;
}

template <class F>
void StormRequest::run(const char* name, F&& f) {
  try {
    f();
  } catch (const std::bad_alloc&) {
    failed(name, QEL_ERR_NOMEM, "bad_alloc");
  } catch (const std::exception& e) {
    failed(name, -1, e.what());
  } catch (...) {
    failed(name, -1, "unknown exception");
  }
}

template <class F>
void StormRequest::handBack(const char* name, size_t copies, F&& f) {
  if (back_.exchange(true)) return;
  from_->copies_coming(copies);
  // Taken whatever the reactor's queue holds: the requests in flight bound it.
  SmartPtr<StormRequest> self(this);
  core_->reactor_ptr()->delegateCompletion(name, [self, copies, f = std::forward<F>(f)]() mutable {
    CountDown count_down(self->from_.get(), copies);
    try {
      f();
    } catch (...) {
      self->answer_failed(QEL_ERR_NOMEM);
    }
  });
}

}  // namespace qdp
}  // namespace qel
