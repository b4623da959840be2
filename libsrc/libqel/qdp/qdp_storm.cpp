// The Storm broker facade and its core: listeners, the client table, registration and the
// request handlers that hand topic work to the shards. The client table, the listeners, the open
// connections and the count of work in flight belong to the broker's reactor thread; listen and
// stop from other threads wait for it. Shard work runs on the scheduler's workers and hands its
// copies and answers back to the reactor thread, which writes them.
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "libqel/core/qel_reactor_internal.h"
#include "libqel/core/qel_task_internal.h"
#include "libqel/qdp/qdp_storm_server.h"
#include "qel/qel_addr.h"
#include "qel/qel_error.h"
#include "qel/qel_log.h"
#include "qel/qel_logger.h"
#include "qel/qel_process.h"
#include "qel/qel_time.h"

namespace qel {
namespace qdp {

std::atomic<void (*)(const std::string&)> storm_detail::before_resolve{nullptr};

namespace {

const char kFile[] = "libsrc/libqel/qdp/qdp_storm";

ObjectCounter StormCore_object_counter("Storm::Pimpl");

bool on_reactor(const SmartPtr<Reactor>& reactor) {
  return static_cast<unsigned long>(qel_thread_id()) == reactor->thread_id();
}

// Resolves a client identity on its shard (a topic of that name) as a step of the
// registration's request, which hands the id back to the reactor. A throw is the request's
// failure, and so is the task's loss unrun (the request ends with its last holder).
class ResolveTopicTask : public Task {
 public:
  ResolveTopicTask(const SmartPtr<Storm::Pimpl>& core, StormQueue* shard, const SmartPtr<StormChild>& child,
                   const std::string& ident, const SmartPtr<StormRequest>& request)
      : Task("ResolveTopicTask"), core_(core), shard_(shard), child_(child), ident_(ident), request_(request) {}
  void call() override {
    request_->run("ResolveTopicTask", [this] {
      if (void (*hook)(const std::string&) = storm_detail::before_resolve.load()) hook(ident_);
      const int64_t id = shard_->resolveOrCreateTopicId(ident_);
      SmartPtr<Storm::Pimpl> core(core_);
      SmartPtr<StormChild> child(child_);
      std::string ident(ident_);
      request_->handBack("onRegist", 0, [core, child, ident, id]() { core->finishRegist(child, ident, id); });
    });
  }

 private:
  SmartPtr<Storm::Pimpl> core_;
  StormQueue* shard_;  // kept alive by the core
  SmartPtr<StormChild> child_;
  std::string ident_;
  SmartPtr<StormRequest> request_;
};

// A call handed to the reactor as a completion, and the caller that waits for it. The completion
// reaches the call only through f, which the caller empties when it gives up on a loop that no
// longer runs: a completion left queued then keeps nothing of the broker, nor, through it, the
// reactor, and does nothing should a later start run it. Under m.
struct LoopCall {
  std::mutex m;
  std::condition_variable cv;
  std::function<void()> f;  // until the completion takes it, or the caller gives up
  bool taken = false;       // the completion took f: it runs, or ran
  bool done = false;        // the completion has run
};

// How often a caller waiting for a call on the loop looks whether the reactor still runs, and a
// stop waiting for the shards' cleanups whether it has a turn to take or a scheduler still runs.
constexpr std::chrono::milliseconds kStopPoll(10);

// Equal length and bytes, in time independent of where they differ.
bool same_secret(const std::string& a, const std::string& b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const size_t n = a.size() > b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

template <class T>
int decode(T& rec, const RefBlock& body) {
  return qds_unpack(rec, body.rd_ptr(), static_cast<int>(body.length()), nullptr, true);
}

// Sends one answer to child: serialize fills the packet (returning its length or a negative
// code), which then goes out through writeAnswer. A record that cannot be serialized is a fault of
// this program and fails the check "ret >= 0" under caller's name and line; an answer that cannot
// be written because its connection is closing or closed is dropped there, whoever closed it.
// Once the broker's stop has begun nothing is sent.
template <class Serialize>
void answer(StormChild* child, const char* caller, int line, Serialize serialize) {
  if (!child->answering()) return;
  RefBlock packet;
  if (serialize(packet) < 0) {
    QLG_ASSERT_FAILED(caller, kFile, line, "ret >= 0");
    return;
  }
  child->writeAnswer(packet);
}

// rec as the answer msgid of seq, compressed when that pays: the packet responseArgs sends, whose
// head carries no revision.
template <class T>
int serialize_as(RefBlock& packet, int msgid, uint32_t seq, const T& rec) {
  static ObjectCounter counter("responseArgs");
  return detail::serialize_args(packet, counter, msgid, seq, QDP_COMPRESS_AUTO, QDP_HEAD_ROOM, rec);
}

}  // namespace

// ---- Storm ----

Storm::Storm(const SmartPtr<Reactor>& reactor, const SmartPtr<Scheduler>& scheduler, const uint16_t& shardid,
             const Any& context, storm_on_publish_t on_publish, storm_on_set_t on_set)
    : pimpl_(new Pimpl(reactor, scheduler, shardid, context, on_publish, on_set)) {}

Storm::~Storm() { pimpl_->stop(); }

int Storm::listen(const char* ip, uint16_t port) { return pimpl_->listen(ip, port); }

void Storm::stop() { pimpl_->stop(); }

void Storm::set_token(const std::string& token) { pimpl_->set_token(token); }

// ---- Storm::Pimpl ----

Storm::Pimpl::Pimpl(const SmartPtr<Reactor>& reactor, const SmartPtr<Scheduler>& scheduler, uint16_t shardid,
                    const Any& context, storm_on_publish_t on_publish, storm_on_set_t on_set)
    : counter_(StormCore_object_counter),
      scheduler_(scheduler),
      reactor_(reactor),
      shardid_(shardid),
      context_(context),
      on_publish_(on_publish),
      on_set_(on_set),
      writer_(new StormWriter(reactor)),
      last_prune_tick_(qel_tick()) {
  // The shards keep a plain pointer to the core, so that the core's last release frees both
  // (every shard task that uses the core holds its own reference to it).
  for (int i = 0; i < SHARD_COUNT; ++i) {
    shards_[i] = new StormQueue(this, static_cast<uint8_t>(i));
    shards_[i]->start_sweep();
  }
}

// The facade stopped the core before it let go of it: the shards' tables are empty and their
// timers closed, and nothing is handed to their queues any more.
Storm::Pimpl::~Pimpl() {}

int Storm::Pimpl::listen(const char* ip, uint16_t port) {
  if (on_reactor(reactor_)) return do_listen(ip, port);
  const std::string host(ip ? ip : "");
  int result = -1;
  SmartPtr<Pimpl> self(this);
  const int ret = reactor_->delegate(true, "listen", [self, host, port, &result]() {
    result = self->do_listen(host.c_str(), port);
  });
  return ret < 0 ? ret : result;
}

int Storm::Pimpl::do_listen(const char* ip, uint16_t port) {
  if (stopped_) return QEL_ERR_INVALID;
  SmartPtr<Pimpl> self(this);
  SmartPtr<Acceptor> acceptor(new Acceptor(reactor_, [self]() -> Tcp* {
    // The chain's links hold both nodes; the acceptor takes the Tcp over.
    Tcp* tcp = new Tcp(self->reactor_ptr(), 16);
    SmartPtr<IStream> child(new StormChild(self.get()));
    tcp->link(child);
    return tcp;
  }));
  const int ret = acceptor->listen(ip ? ip : "", port, std::function<void(unsigned short)>());
  if (ret >= 0) listeners_.push_back(acceptor);
  else acceptor->close();
  return ret;
}

void Storm::Pimpl::stop() {
  runOnReactor("stop", [this]() { do_stop(); });
  cleanShards();
  // The shards' cleanups ran after everything queued on them before, whose hand-backs wait on the
  // reactor: a loop that runs elsewhere runs them before the stop returns. (On a stopped loop
  // they wait for a next start, or go unrun with the reactor's release; they keep neither.)
  if (!on_reactor(reactor_) && reactor_->isStart()) runOnReactor("stopped", []() {});
}

void Storm::Pimpl::runOnReactor(const char* name, const std::function<void()>& f) {
  for (;;) {
    if (on_reactor(reactor_)) {
      f();
      return;
    }
    if (reactor_->isStart()) {
      // A completion, which a full task queue does not refuse: it runs whenever the loop does.
      auto call = std::make_shared<LoopCall>();
      call->f = f;
      const int queued = reactor_->delegateCompletion(name, [call]() {
        std::function<void()> run;
        {
          std::lock_guard<std::mutex> lock(call->m);
          run = std::move(call->f);
          call->taken = static_cast<bool>(run);
        }
        if (run) run();
        std::lock_guard<std::mutex> lock(call->m);
        call->done = true;
        call->cv.notify_all();
      });
      // Until it has run; or, while it has not begun, until the reactor no longer runs: a
      // stopped loop runs the completion only at a next start, which may never come.
      std::unique_lock<std::mutex> lock(call->m);
      if (queued < 0) call->f = nullptr;
      while (!call->done && (call->taken || (call->f && reactor_->isStart()))) call->cv.wait_for(lock, kStopPoll);
      if (call->taken) return;  // and done
      call->f = nullptr;
    }
    // The loop does not run: f runs on it in place, here.
    if (reactor_detail::runOnLoop(*reactor_.get(), f) == 0) return;
    // Started again meanwhile, whose queue refused the run: again through a completion.
    if (reactor_->isStart()) continue;
    // Released: its loop is gone, and the broker's handles were closed with it; what is left
    // belongs to no thread.
    f();
    return;
  }
}

void Storm::Pimpl::cleanShards() {
  struct Left {
    std::mutex m;
    std::condition_variable cv;
    int shards = 0;  // cleanups queued and not yet run
  };
  auto left = std::make_shared<Left>();
  for (int i = 0; i < SHARD_COUNT; ++i) {
    SmartPtr<StormQueue> shard(shards_[i]);
    if (!shard) continue;
    // A queue whose turn waits for a scheduler without workers would never run the cleanup.
    if (!scheduler_ || !scheduler_->isActive()) {
      shard->cleanup();
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(left->m);
      ++left->shards;
    }
    const int queued = shard->delegate(false, "stop", [shard, left]() {
      shard->cleanup();
      std::lock_guard<std::mutex> lock(left->m);
      --left->shards;
      left->cv.notify_all();
    });
    if (queued < 0) {
      shard->cleanup();
      std::lock_guard<std::mutex> lock(left->m);
      --left->shards;
    }
  }
  // A stop may run on one of the scheduler's own workers (a program's task, a machine's queue),
  // perhaps the only one free, or the only one there is: there it runs each shard's turn that
  // waits for a worker itself. A turn another worker runs meanwhile either reaches the cleanup
  // or is queued again, to be taken at the next look. The wait looks again now and then for a
  // turn queued just after a look (a producer's hand-over under way), and for a scheduler
  // stopped meanwhile.
  const bool on_worker = scheduler_ && scheduler_detail::onWorker(*scheduler_);
  std::unique_lock<std::mutex> lock(left->m);
  while (left->shards > 0 && scheduler_->isActive()) {
    if (on_worker) {
      lock.unlock();
      bool ran = false;
      for (int i = 0; i < SHARD_COUNT; ++i) {
        if (shards_[i] && scheduler_detail::runHere(*scheduler_, SmartPtr<Task>(shards_[i].get()))) ran = true;
      }
      lock.lock();
      if (ran) continue;
    }
    left->cv.wait_for(lock, kStopPoll, [&] { return left->shards == 0; });
  }
}

void Storm::Pimpl::do_stop() {
  if (stopped_) return;
  stopped_ = true;
  // Before any connection closes: an answer a shard makes from here on is not sent.
  answering_.store(false);
  for (auto& listener : listeners_) listener->close();
  listeners_.clear();
  std::set<StormChild*> open;
  open = std::move(open_children_);
  for (StormChild* child : open) {
    child->close();
    child->__decref();
  }
  clients_.clear();
  writer_->stop();
  for (int i = 0; i < SHARD_COUNT; ++i) {
    if (shards_[i]) shards_[i]->stopSweep();
  }
}

void Storm::Pimpl::set_token(const std::string& token) {
  Guard<Mutex> guard(token_lock_);
  token_ = token;
}

bool Storm::Pimpl::tokenAccepted(const std::string& token) {
  Guard<Mutex> guard(token_lock_);
  if (token_.empty()) return true;
  return same_secret(token_, token);
}

void Storm::Pimpl::onChildOpened(StormChild* child) {
  if (stopped_) {
    child->close();
    return;
  }
  if (open_children_.insert(child).second) child->__addref();
}

void Storm::Pimpl::onChildClosed(StormChild* child) {
  auto it = clients_.find(child->getClientId());
  if (it != clients_.end()) it->second->clearChildIf(child, static_cast<int64_t>(qel_tick()));
  if (open_children_.erase(child) != 0) child->__decref();
  pruneClientsWhenDue();
}

void Storm::Pimpl::pruneClientsWhenDue() {
  const uint64_t now = qel_tick();
  if (now - last_prune_tick_ < StormQueue::SWEEP_MSEC) return;
  last_prune_tick_ = now;
  pruneClients();
}

void Storm::Pimpl::pruneClients() {
  if (stopped_) return;
  // Client ids are topic ids of the identities: each is checked on the shard that owns it.
  std::vector<int64_t> detached[SHARD_COUNT];
  for (auto& entry : clients_) {
    if (entry.first <= 0 || entry.second->getChild()) continue;
    detached[StormQueue::getQueueIdxFromTopic(entry.first) & 0xF].push_back(entry.first);
  }
  SmartPtr<Pimpl> self(this);
  for (int i = 0; i < SHARD_COUNT; ++i) {
    if (detached[i].empty()) continue;
    SmartPtr<StormQueue> shard(shards_[i]);
    std::vector<int64_t> ids(std::move(detached[i]));
    shard->delegate(false, "pruneClients", [self, shard, ids]() {
      std::vector<int64_t> gone;
      for (int64_t id : ids) {
        if (!shard->getTopicContext(static_cast<uint64_t>(id))) gone.push_back(id);
      }
      if (gone.empty()) return;
      self->reactor_ptr()->delegate(false, "forgetClients", [self, gone]() { self->forgetClients(gone); });
    });
  }
}

void Storm::Pimpl::forgetClients(const std::vector<int64_t>& ids) {
  for (int64_t id : ids) {
    auto it = clients_.find(id);
    // A registration may have attached a connection since the shard looked.
    if (it == clients_.end() || it->second->getChild()) continue;
    QLG_LOG(1, kFile, __LINE__, "uniid:%llx forgotten", static_cast<unsigned long long>(id));
    clients_.erase(it);
  }
}

int Storm::Pimpl::shardOfName(const std::string& name) {
  return static_cast<int>(std::hash<std::string>()(name) & 0xF);
}

int Storm::Pimpl::onRegist(StormChild* child, const std::string& ident, const std::string&, int64_t& client_id) {
  client_id = 0;
  if (ident.empty()) {
    finishRegist(SmartPtr<StormChild>(child), ident, 0);
    return 0;
  }
  // The identity is resolved on its shard and the registration finished on the reactor when
  // the request hands it back: the reactor never waits for a worker. However the resolution
  // ends (a throw, its task dropped unrun), the registration is answered: with an error, the
  // connection closing, as a refused one is.
  SmartPtr<StormChild> conn(child);
  auto fail = [conn](int code) { conn->finish_regist(code, 0); };
  return handOver(child, fail, [&](const SmartPtr<StormRequest>& request) {
    const SmartPtr<StormQueue>& shard = shards_[shardOfName(ident)];
    return shard->delegateTask(SmartPtr<Task>(new ResolveTopicTask(this, shard.get(), conn, ident, request)));
  });
}

void Storm::Pimpl::finishRegist(const SmartPtr<StormChild>& child, const std::string& ident, int64_t id) {
  if (child->closed() || stopped_) {
    QLG_LOG(1, kFile, __LINE__, "uniid:%llx(%s) closed before registration", static_cast<unsigned long long>(id),
            ident.c_str());
    child->finish_regist(QEL_ERR_CLOSED, 0);
    return;
  }
  if (id < 0) {
    // A full shard table: no client id to give, and a shared one would mix clients.
    QLG_LOG(4, kFile, __LINE__, "uniid:%llx(%s) no topic slot", static_cast<unsigned long long>(id), ident.c_str());
    child->finish_regist(-1, 0);
    return;
  }
  child->set_client_id(id);  // the wrapper takes it from the connection
  attach(child.get(), ident, id);
  child->finish_regist(0, id);
  pruneClientsWhenDue();
}

void Storm::Pimpl::attach(StormChild* child, const std::string& ident, int64_t client_id) {
  auto it = clients_.find(client_id);
  if (it != clients_.end()) {
    SmartPtr<StormChildWrapper> wrapper(it->second);
    SmartPtr<StormChild> previous = wrapper->exchangeChild(SmartPtr<StormChild>(child), 0);
    if (previous && previous.get() != child) {
      char ip[64] = {0};
      qel_inet_ntoa(ip, sizeof(ip), &previous->get_remote_addr(), true);
      QLG_LOG(1, kFile, __LINE__, "replace uniid:%llx(%s)", static_cast<unsigned long long>(previous->getClientId()),
              ip);
      previous->close();
    }
    QLG_LOG(1, kFile, __LINE__, "uniid:%llx(%s) subcnt:%d pubcnd:%d", static_cast<unsigned long long>(client_id),
            ident.c_str(), static_cast<int>(wrapper->subcnt_.value()), static_cast<int>(wrapper->pubcnt_.value()));
    return;
  }
  SmartPtr<StormChildWrapper> wrapper(new StormChildWrapper(child));
  clients_[client_id] = wrapper;
  QLG_LOG(1, kFile, __LINE__, "uniid:%llx cnt:%d", static_cast<unsigned long long>(client_id), 0);
}

const SmartPtr<StormChildWrapper>& Storm::Pimpl::getChildWrapper(StormChild* child) {
  static const SmartPtr<StormChildWrapper> none;
  auto it = clients_.find(child->getClientId());
  if (it != clients_.end() && it->second->getChild().get() == child) return it->second;
  QLG_LOG(4, kFile, __LINE__, "ASSERT! no wrapper or child_ptr clientid:%llu",
          static_cast<unsigned long long>(child->getClientId()));
  return none;
}

SmartPtr<StormChildWrapper> Storm::Pimpl::findWrapper(int64_t client_id) {
  auto it = clients_.find(client_id);
  return it == clients_.end() ? SmartPtr<StormChildWrapper>() : it->second;
}

// ---- request handlers (reactor thread; the work runs on the shards) ----

int Storm::Pimpl::runOnWorker(const char* name, std::function<void()> f) {
  if (!scheduler_ || !scheduler_->isActive()) return -1;
  typedef TaskDelegator::Fr_task<std::function<void()>> WorkTask;
  return scheduler_->perform(SmartPtr<Task>(new WorkTask(name, nullptr, nullptr, std::move(f))));
}

template <class Work, class Decode, class Handle>
void Storm::Pimpl::decodeThen(StormChild* child, const RefBlock& body, bool elsewhere, Decode decode, Handle handle) {
  auto work = std::make_shared<Work>();
  if (elsewhere && child->decodeAway()) {
    SmartPtr<Pimpl> self(this);
    SmartPtr<StormChild> conn(child);
    RefBlock kept(body);
    const int ran = runOnWorker("decode", [self, conn, work, kept, decode, handle]() {
      const int ret = decode(*work, kept);
      // Taken whatever the reactor's queue holds: the connection reads nothing until it comes.
      self->reactor_->delegateCompletion("decode", [self, conn, work, ret, handle]() {
        if (!conn->closed() && self->answering()) handle(conn.get(), work, ret);
        conn->decoded();
      });
    });
    if (ran >= 0) return;
    child->decoded();
  }
  const int ret = decode(*work, body);
  handle(child, work, ret);
}

namespace {

// The element count a request body states for its first member (a string array), read without
// decoding the body: 0 when the member is absent, empty or of another shape, which the decoder
// then judges.
uint64_t stated_names(const RefBlock& body) {
  const uint8_t* in = body.rd_ptr();
  const int length = static_cast<int>(body.length());
  uint64_t mask = 0;
  const int head = qds_unpack_struct_header(mask, in, length, nullptr, true);
  if (head < 0 || !(mask & 1) || head >= length) return 0;
  const uint8_t prefix = in[head];
  if (qds_prefix_empty(prefix) || qds_prefix_type(prefix) != QDS_TYPE_STRING ||
      qds_prefix_subtype(prefix) != QDS_SUB_ARRAY)
    return 0;
  uint64_t count = 0;
  return read_varuint_raw(count, in + head + 1, length - head - 1, nullptr) < 0 ? 0 : count;
}

bool decode_elsewhere(const RefBlock& body) { return body.length() >= Storm::Pimpl::DECODE_ELSEWHERE_FROM; }

// A request and what its hand-over needs, decoded together (on a worker for a large body).
template <class R>
struct Decoded {
  R req;
  std::vector<int> indices;  // the shard of each name or id, for a request that goes to several
  int shard = 0;             // the shard of a request by name
};

// A subscription: refused with 0x8101000D before any name is decoded when it states more names
// than the broker takes.
int decode_subscription(Decoded<qdp_storm::MSG_SUBSCRIB_REQ>& d, const RefBlock& body) {
  if (stated_names(body) > Storm::Pimpl::MAX_SUBSCRIBE_NAMES) return QEL_ERR_OVERFLOW;
  const int ret = decode(d.req, body);
  if (ret < 0) return ret;
  d.indices.reserve(d.req.ie_names.size());
  for (const std::string& name : d.req.ie_names) d.indices.push_back(Storm::Pimpl::shardOfName(name));
  return ret;
}

}  // namespace

void Storm::Pimpl::proc_MSG_SUBSCRIB_REQ(StormChild* child, const qdp_head& head, const RefBlock& body,
                                         const RefBlock&) {
  typedef Decoded<qdp_storm::MSG_SUBSCRIB_REQ> Work;
  const uint32_t seq = head.msgseq;
  const uint8_t rev = head.rev();
  const unsigned msgid = head.msgmid;
  decodeThen<Work>(child, body, decode_elsewhere(body), decode_subscription,
                   [this, seq, rev, msgid](StormChild* child, const std::shared_ptr<Work>& work, int ret) {
    SmartPtr<StormChildWrapper> wrapper(getChildWrapper(child));
    if (!wrapper || !wrapper->getChild()) {
      qdp_storm::MSG_SUBSCRIB_RES res;
      res.ie_result = -1;
      child->response(res, seq, rev, QEL_COMPRESS_NONE);
      return;
    }
    if (ret < 0) {
      // Too many names cost memory and reactor time by their number: none was decoded.
      if (ret == QEL_ERR_OVERFLOW) {
        QLG_LOG(4, kFile, __LINE__, "uniid:%llx names > %llu, refused",
                static_cast<unsigned long long>(wrapper->clientId()),
                static_cast<unsigned long long>(MAX_SUBSCRIBE_NAMES));
      } else {
        QLG_LOG(4, kFile, __LINE__, "ASSERT! msgmid:%u ret:%d", msgid, ret);
      }
      qdp_storm::MSG_SUBSCRIB_RES res;
      res.ie_result = ret;
      child->response(res, seq, rev, QEL_COMPRESS_NONE);
      return;
    }
    auto req = std::shared_ptr<qdp_storm::MSG_SUBSCRIB_REQ>(work, &work->req);
    auto res = std::make_shared<qdp_storm::MSG_SUBSCRIB_RES>();
    res->ie_topics.assign(req->ie_names.size(), 0);
    SmartPtr<Pimpl> self(this);
    SmartPtr<TaskMapReduce<StormQueue>> mr(
        new TaskMapReduce<StormQueue>(shards_, SHARD_COUNT, std::move(work->indices)));
    auto fail = [wrapper, seq, rev](int code) {
      qdp_storm::MSG_SUBSCRIB_RES refusal;
      refusal.ie_result = code;
      SmartPtr<StormChild> conn = wrapper->getChild();
      if (conn) conn->response(refusal, seq, rev, QEL_COMPRESS_NONE);
    };
    ret = handOver(child, fail, [&](const SmartPtr<StormRequest>& request) {
      return mr->mapReduce(
          [self, res, wrapper, req, request](int index, const std::vector<int>& shard_of_name) {
            request->run("proc_MSG_SUBSCRIB_REQ", [&] {
              self->shards_[index]->child_subproc_MSG_SUBSCRIB_REQ(res->ie_topics, index, shard_of_name,
                                                                   req->ie_names, wrapper);
            });
          },
          [res, wrapper, seq, rev, request](size_t) {
            request->run("mapReduce", [&] {
              request->handBack("mapReduce", 0, [res, wrapper, seq, rev]() {
                res->ie_result = 0;
                SmartPtr<StormChild> conn = wrapper->getChild();
                if (!conn) return;
                answer(conn.get(), "operator()", __LINE__, [&res, seq, rev](RefBlock& packet) {
                  return qdp_serialize(packet, seq, *res, rev, QEL_COMPRESS_NONE, QDP_HEAD_ROOM);
                });
              });
            });
          });
    });
    if (ret < 0) fail(ret);
  });
}

namespace {

// The reply of unsubscribe, publish and set: {topic, result}.
template <class R>
void reply_topic(StormChild* child, uint32_t seq, uint8_t rev, int64_t topic, int result) {
  R res;
  res.ie_topic = topic;
  res.ie_result = result;
  answer(child, "reply_topic", __LINE__,
         [&](RefBlock& packet) { return qdp_serialize(packet, seq, res, rev, QEL_COMPRESS_NONE, QDP_HEAD_ROOM); });
}

template <class R>
void reply_to_wrapper(const SmartPtr<StormChildWrapper>& wrapper, uint32_t seq, uint8_t rev, int64_t topic,
                      int result) {
  SmartPtr<StormChild> conn = wrapper->getChild();
  if (conn) reply_topic<R>(conn.get(), seq, rev, topic, result);
}

// Reactor thread, at a hand-back: judges the subscribers and writes or owes their copies (see
// StormFanout::write), then answers with the number of subscribers that get theirs, or with the
// shard's negative result.
// A requester that is owed copies gets the answer behind them (StormChild::write).
template <class R>
void deliver_and_reply(const StormFanout& fanout, StormWriter& writer, const SmartPtr<StormChildWrapper>& wrapper,
                       uint32_t seq, uint8_t rev, int64_t topic, int result, bool answering) {
  if (!answering) return;
  if (result >= 0) result = fanout.write(writer);
  reply_to_wrapper<R>(wrapper, seq, rev, topic, result);
}

template <class R>
int decode_record(Decoded<R>& d, const RefBlock& body) {
  return decode(d.req, body);
}

}  // namespace

void Storm::Pimpl::proc_MSG_UNSUBSCRIB_REQ(StormChild* child, const qdp_head& head, const RefBlock& body,
                                           const RefBlock&) {
  typedef qdp_storm::MSG_UNSUBSCRIB_RES R;
  typedef Decoded<qdp_storm::MSG_UNSUBSCRIB_REQ> Work;
  const uint32_t seq = head.msgseq;
  const uint8_t rev = head.rev();
  const unsigned msgid = head.msgmid;
  decodeThen<Work>(child, body, decode_elsewhere(body), decode_record<qdp_storm::MSG_UNSUBSCRIB_REQ>,
                   [this, seq, rev, msgid](StormChild* child, const std::shared_ptr<Work>& work, int ret) {
    SmartPtr<StormChildWrapper> wrapper(getChildWrapper(child));
    if (!wrapper || !wrapper->getChild()) return reply_topic<R>(child, seq, rev, 0, -1);
    const qdp_storm::MSG_UNSUBSCRIB_REQ& req = work->req;
    if (ret < 0 || req.ie_topic == 0) {
      QLG_LOG(4, kFile, __LINE__, "ASSERT! msgmid:0x%x ret:%d topic:0x%llx", msgid, ret,
              static_cast<unsigned long long>(req.ie_topic));
      return reply_topic<R>(child, seq, rev, 0, ret < 0 ? ret : -2);
    }
    SmartPtr<Pimpl> self(this);
    const int index = StormQueue::getQueueIdxFromTopic(req.ie_topic) & 0xF;
    const int64_t topic = req.ie_topic;
    auto fail = [wrapper, seq, rev, topic](int code) { reply_to_wrapper<R>(wrapper, seq, rev, topic, code); };
    const int handed = handOver(child, fail, [&](const SmartPtr<StormRequest>& request) {
      return shards_[index]->delegate(false, "proc_MSG_UNSUBSCRIB_REQ", [self, request, wrapper, index, seq, rev, req]() {
        request->run("proc_MSG_UNSUBSCRIB_REQ", [&] {
          const int result = self->shards_[index]->child_MSG_UNSUBSCRIB_REQ(req, wrapper);
          request->handBack("proc_MSG_UNSUBSCRIB_REQ", 0, [wrapper, seq, rev, topic = req.ie_topic, result]() {
            reply_to_wrapper<R>(wrapper, seq, rev, topic, result);
          });
        });
      });
    });
    if (handed < 0) reply_to_wrapper<R>(wrapper, seq, rev, topic, handed);
  });
}

void Storm::Pimpl::proc_MSG_PUBLISH_REQ(StormChild* child, const qdp_head& head, const RefBlock& body,
                                        const RefBlock& whole) {
  typedef qdp_storm::MSG_PUBLISH_RES R;
  typedef Decoded<qdp_storm::MSG_PUBLISH_REQ> Work;
  const uint32_t seq = head.msgseq;
  const uint8_t rev = head.rev();
  const unsigned msgid = head.msgmid;
  // The whole body is decoded, but the payload is only checked where it lies: it reaches the
  // subscribers in the packet as received, and is copied out only for the publish callback or a
  // traced publish, so a large message costs no heap buffer of its own, nor a worker's turn.
  const bool callback = on_publish_ != nullptr;
  auto decode_publish = [callback](Work& d, const RefBlock& body) {
    qds_bytes_view payload;
    int ret = qds_unpack_struct(body.rd_ptr(), static_cast<int>(body.length()), nullptr, true, d.req.ie_topic,
                                d.req.ie_publisher, d.req.ie_flag, payload);
    if (ret >= 0 && payload.length != 0 && (callback || (d.req.ie_flag & 1))) {
      try {
        d.req.ie_data.assign(payload.data, payload.data + payload.length);
      } catch (const std::exception&) {
        ret = QEL_ERR_NOMEM;
      }
    }
    return ret;
  };
  // A large payload that will be copied is decoded elsewhere; the trace flag is read first.
  const bool large = decode_elsewhere(body);
  bool elsewhere = large && callback;
  if (large && !callback) {
    qdp_storm::MSG_PUBLISH_REQ flags;
    qds_bytes_view payload;
    elsewhere = qds_unpack_struct(body.rd_ptr(), static_cast<int>(body.length()), nullptr, true, flags.ie_topic,
                                  flags.ie_publisher, flags.ie_flag, payload) >= 0 &&
                (flags.ie_flag & 1);
  }
  RefBlock packet(whole);
  decodeThen<Work>(child, body, elsewhere, decode_publish,
                   [this, seq, rev, msgid, packet](StormChild* child, const std::shared_ptr<Work>& work, int ret) {
    SmartPtr<StormChildWrapper> wrapper(getChildWrapper(child));
    if (!wrapper || !wrapper->getChild()) return reply_topic<R>(child, seq, rev, 0, -1);
    auto req = std::shared_ptr<qdp_storm::MSG_PUBLISH_REQ>(work, &work->req);
    if (ret < 0 || req->ie_topic == 0) {
      QLG_LOG(4, kFile, __LINE__, "ASSERT! msgmid:0x%x ret:%d topic:0x%llx", msgid, ret,
              static_cast<unsigned long long>(req->ie_topic));
      return reply_topic<R>(child, seq, rev, 0, ret < 0 ? ret : -2);
    }
    if (req->ie_publisher != wrapper->clientId()) {
      // Subscribers and the callback trust the publisher field: it must name the sender.
      QLG_LOG(4, kFile, __LINE__, "publisher:%lld is not client:%lld", static_cast<long long>(req->ie_publisher),
              static_cast<long long>(wrapper->clientId()));
      return reply_topic<R>(child, seq, rev, req->ie_topic, -1);
    }
    SmartPtr<Pimpl> self(this);
    const int index = StormQueue::getQueueIdxFromTopic(req->ie_topic) & 0xF;
    const int64_t topic = req->ie_topic;
    auto fail = [wrapper, seq, rev, topic](int code) { reply_to_wrapper<R>(wrapper, seq, rev, topic, code); };
    const int handed = handOver(child, fail, [&](const SmartPtr<StormRequest>& request) {
      return shards_[index]->delegate(false, "proc_MSG_PUBLISH_REQ",
                                      [self, request, wrapper, index, seq, rev, req, packet]() {
        request->run("proc_MSG_PUBLISH_REQ", [&] {
          auto fanout = std::make_shared<StormFanout>();
          const int result = self->shards_[index]->child_MSG_PUBLISH_REQ(*req, packet, wrapper, *fanout);
          request->handBack("proc_MSG_PUBLISH_REQ", fanout->copies, [self, fanout, wrapper, seq, rev, req, result]() {
            deliver_and_reply<R>(*fanout, self->writer(), wrapper, seq, rev, req->ie_topic, result,
                                 self->answering());
          });
        });
      });
    });
    if (handed < 0) reply_to_wrapper<R>(wrapper, seq, rev, topic, handed);
  });
}

void Storm::Pimpl::proc_MSG_SET_REQ(StormChild* child, const qdp_head& head, const RefBlock& body, const RefBlock&) {
  typedef qdp_storm::MSG_SET_RES R;
  typedef Decoded<qdp_storm::MSG_SET_REQ> Work;
  const uint32_t seq = head.msgseq;
  const uint8_t rev = head.rev();
  const unsigned msgid = head.msgmid;
  decodeThen<Work>(child, body, decode_elsewhere(body), decode_record<qdp_storm::MSG_SET_REQ>,
                   [this, seq, rev, msgid](StormChild* child, const std::shared_ptr<Work>& work, int ret) {
    SmartPtr<StormChildWrapper> wrapper(getChildWrapper(child));
    if (!wrapper || !wrapper->getChild()) return reply_topic<R>(child, seq, rev, 0, -1);
    auto req = std::shared_ptr<qdp_storm::MSG_SET_REQ>(work, &work->req);
    if (ret < 0 || req->ie_topic == 0) {
      QLG_LOG(4, kFile, __LINE__, "ASSERT! msgmid:0x%x ret:%d topic:0x%llx", msgid, ret,
              static_cast<unsigned long long>(req->ie_topic));
      return reply_topic<R>(child, seq, rev, 0, ret < 0 ? ret : -2);
    }
    // The owner is the sender, whatever it wrote.
    req->ie_value.ie_owner = wrapper->clientId();
    SmartPtr<Pimpl> self(this);
    const int index = StormQueue::getQueueIdxFromTopic(req->ie_topic) & 0xF;
    const int64_t topic = req->ie_topic;
    auto fail = [wrapper, seq, rev, topic](int code) { reply_to_wrapper<R>(wrapper, seq, rev, topic, code); };
    const int handed = handOver(child, fail, [&](const SmartPtr<StormRequest>& request) {
      return shards_[index]->delegate(false, "proc_MSG_SET_REQ", [self, request, wrapper, index, seq, rev, req]() {
        request->run("proc_MSG_SET_REQ", [&] {
          auto fanout = std::make_shared<StormFanout>();
          const int result = self->shards_[index]->child_MSG_SET_REQ(*req, *fanout);
          request->handBack("proc_MSG_SET_REQ", fanout->copies, [self, fanout, wrapper, seq, rev, req, result]() {
            deliver_and_reply<R>(*fanout, self->writer(), wrapper, seq, rev, req->ie_topic, result,
                                 self->answering());
          });
        });
      });
    });
    if (handed < 0) reply_to_wrapper<R>(wrapper, seq, rev, topic, handed);
  });
}

namespace {

void reply_err(StormChild* child, uint32_t seq, int code, const char* text) {
  qdp_base::err_t err;
  err.code = code;
  err.text = text;
  answer(child, "reply_err", __LINE__,
         [&](RefBlock& packet) { return serialize_as(packet, qdp_storm::MSG_MULTIPUB_RES_ID, seq, err); });
}

void reply_publishtopic(StormChild* child, uint32_t seq, int64_t topic, int result) {
  qdp_storm::MSG_PUBLISH_RES res;
  res.ie_topic = topic;
  res.ie_result = result;
  answer(child, "reply_publishtopic", __LINE__,
         [&](RefBlock& packet) { return serialize_as(packet, qdp_storm::MSG_PUBLISHTOPIC_RES_ID, seq, res); });
}

// A multi-topic publish: the shards its ids fall on, each once. Each shard's map step picks its
// own ids from the request, so the map-reduce needs no entry per id, which would have it walk
// millions of them on the reactor.
int decode_multipub(Decoded<qdp_storm::MSG_MULTIPUB_REQ>& d, const RefBlock& body) {
  const int ret = decode(d.req, body);
  if (ret < 0) return ret;
  bool involved[Storm::Pimpl::SHARD_COUNT] = {};
  for (int64_t id : d.req.ie_topics) involved[StormQueue::getQueueIdxFromTopic(id) & 0xF] = true;
  for (int i = 0; i < Storm::Pimpl::SHARD_COUNT; ++i)
    if (involved[i]) d.indices.push_back(i);
  return ret;
}

int decode_publishtopic(Decoded<qdp_storm::MSG_PUBLISHTOPIC_REQ>& d, const RefBlock& body) {
  const int ret = decode(d.req, body);
  if (ret >= 0) d.shard = Storm::Pimpl::shardOfName(d.req.ie_name);
  return ret;
}

}  // namespace

void Storm::Pimpl::proc_MSG_MULTIPUB_REQ(StormChild* child, const qdp_head& head, const RefBlock& body,
                                         const RefBlock& whole) {
  typedef Decoded<qdp_storm::MSG_MULTIPUB_REQ> Work;
  const uint32_t seq = head.msgseq;
  RefBlock packet(whole);
  decodeThen<Work>(child, body, decode_elsewhere(body), decode_multipub,
                   [this, seq, packet](StormChild* child, const std::shared_ptr<Work>& work, int ret) {
    SmartPtr<StormChildWrapper> wrapper(getChildWrapper(child));
    if (!wrapper || !wrapper->getChild()) return reply_err(child, seq, -1, "invalid child");
    auto req = std::shared_ptr<qdp_storm::MSG_MULTIPUB_REQ>(work, &work->req);
    if (ret < 0) return reply_err(child, seq, ret, "unpack failed");
    if (req->ie_topics.empty()) return reply_err(child, seq, -1, "empty topics");
    if (req->ie_publisher != 0 && req->ie_publisher != wrapper->clientId())
      return reply_err(child, seq, -1, "invalid publisher");
    SmartPtr<Pimpl> self(this);
    // Each shard's copies in a slot of its own; the reduce step, which runs after every map step,
    // hands them back together with the answer.
    auto slots = std::make_shared<std::vector<StormFanout>>(static_cast<size_t>(SHARD_COUNT));
    SmartPtr<TaskMapReduce<StormQueue>> mr(
        new TaskMapReduce<StormQueue>(shards_, SHARD_COUNT, std::move(work->indices)));
    auto fail = [wrapper, seq](int code) {
      SmartPtr<StormChild> conn = wrapper->getChild();
      if (conn) reply_err(conn.get(), seq, code, "publish failed");
    };
    ret = handOver(child, fail, [&](const SmartPtr<StormRequest>& request) {
      return mr->mapReduce(
          [self, req, packet, wrapper, slots, request](int index, const std::vector<int>& shards) {
            request->run("proc_MSG_MULTIPUB_REQ", [&] {
              self->shards_[index]->child_subproc_MSG_MULTIPUB_REQ(index, shards, req->ie_topics, packet, wrapper,
                                                                   (*slots)[static_cast<size_t>(index)]);
            });
          },
          [self, seq, wrapper, slots, packet, request](size_t) {
            request->run("mapReduce", [&] {
              auto fanout = std::make_shared<StormFanout>();
              fanout->packet = packet;
              for (StormFanout& slot : *slots) fanout->append(std::move(slot));
              fanout->combine();
              request->handBack("mapReduce", fanout->copies, [self, fanout, seq, wrapper]() {
                if (!self->answering()) return;
                fanout->write(self->writer());
                SmartPtr<StormChild> conn = wrapper->getChild();
                if (conn) reply_err(conn.get(), seq, 0, "");
              });
            });
          });
    });
    if (ret < 0) {
      reply_err(child, seq, -1, "publish failed");
      QLG_ASSERT_FAILED("proc_MSG_MULTIPUB_REQ", kFile, __LINE__, "ret >= 0");
    }
  });
}

void Storm::Pimpl::proc_MSG_PUBLISHTOPIC_REQ(StormChild* child, const qdp_head& head, const RefBlock& body,
                                             const RefBlock&) {
  typedef Decoded<qdp_storm::MSG_PUBLISHTOPIC_REQ> Work;
  const uint32_t seq = head.msgseq;
  const unsigned msgid = head.msgmid;
  decodeThen<Work>(child, body, decode_elsewhere(body), decode_publishtopic,
                   [this, seq, msgid](StormChild* child, const std::shared_ptr<Work>& work, int ret) {
    SmartPtr<StormChildWrapper> wrapper(getChildWrapper(child));
    if (!wrapper || !wrapper->getChild()) return reply_publishtopic(child, seq, 0, -1);
    auto req = std::shared_ptr<qdp_storm::MSG_PUBLISHTOPIC_REQ>(work, &work->req);
    if (ret < 0 || req->ie_name.empty()) {
      QLG_LOG(4, kFile, __LINE__, "ASSERT! msgmid:0x%x ret:%d topic:%s", msgid, ret, req->ie_name.c_str());
      return reply_publishtopic(child, seq, 0, -2);
    }
    if (req->ie_publisher != wrapper->clientId()) {
      QLG_LOG(4, kFile, __LINE__, "publisher:%lld is not client:%lld", static_cast<long long>(req->ie_publisher),
              static_cast<long long>(wrapper->clientId()));
      return reply_publishtopic(child, seq, 0, -1);
    }
    SmartPtr<Pimpl> self(this);
    const int index = work->shard;
    auto fail = [wrapper, seq](int code) {
      SmartPtr<StormChild> conn = wrapper->getChild();
      if (conn) reply_publishtopic(conn.get(), seq, 0, code);
    };
    const int handed = handOver(child, fail, [&](const SmartPtr<StormRequest>& request) {
      return shards_[index]->delegate(false, "proc_MSG_PUBLISHTOPIC_REQ", [self, request, wrapper, index, seq, req]() {
        request->run("proc_MSG_PUBLISHTOPIC_REQ", [&] {
          int64_t topic = 0;
          auto fanout = std::make_shared<StormFanout>();
          const int result =
              self->shards_[index]->child_MSG_PUBLISHTOPIC_REQ(topic, std::move(*req), wrapper, *fanout);
          request->handBack("proc_MSG_PUBLISHTOPIC_REQ", fanout->copies, [self, fanout, wrapper, seq, topic, result]() {
            if (!self->answering()) return;
            SmartPtr<StormChild> conn = wrapper->getChild();
            const int written = result >= 0 ? fanout->write(self->writer()) : result;
            if (conn) reply_publishtopic(conn.get(), seq, topic, written);
          });
        });
      });
    });
    if (handed < 0) reply_publishtopic(child, seq, 0, handed);
  });
}

}  // namespace qdp
}  // namespace qel
