// The Storm broker's topic shards (StormQueue), client records (StormChildWrapper) and
// connections (StormChild). A shard's tables are touched only by its own queue's tasks; a
// connection's state only on the broker's reactor thread; a wrapper's connection under its mutex.
#include "libqel/qdp/qdp_storm_server.h"

#include "libqel/qdp/qdp_storm_timing.h"

#include <stdlib.h>
#include <string.h>

#include <iterator>
#include <unordered_map>
#include <utility>

#include "qel/qel_addr.h"
#include "qel/qel_error.h"
#include "qel/qel_log.h"
#include "qel/qel_logger.h"
#include "qel/qel_process.h"
#include "qel/qel_time.h"

namespace qel {
namespace qdp {

namespace {

const char kFile[] = "libsrc/libqel/qdp/qdp_storm_server";

ObjectCounter StormQueue_object_counter("StormQueue");
ObjectCounter StormChild_object_counter("StormChild");

int64_t now_tick() { return static_cast<int64_t>(qel_tick()); }

// The largest packet a subscriber's stream takes: the head and the default largest body
// (qdp_stream::max_body_size, which StormClient keeps). A longer one closes the subscriber.
constexpr size_t kLargestCopy = QDP_HEADLEN + static_cast<size_t>(qdp_stream::DEFAULT_MAX_BODY);

// The length of the packet do_broadcast_msg builds from rec (head and plain body), or the
// encoder's negative code, which the broadcast then meets itself.
template <class T>
int64_t rebuilt_length(const T& rec) {
  const int body = qds_pack(nullptr, 0, rec, static_cast<qds_context_t*>(nullptr), true);
  return body < 0 ? body : static_cast<int64_t>(QDP_HEADLEN) + body;
}

// True, with the level-4 line naming topic and size, when the rebuilt packet of length is longer
// than a subscriber's stream takes: the request is refused (0x8101000D) with nothing stored,
// called back or sent.
bool too_long_for_subscribers(int64_t length, const std::string& topic, size_t data_size) {
  if (length <= static_cast<int64_t>(kLargestCopy)) return false;
  QLG_LOG(4, kFile, __LINE__, "topic:%s size:%zu packet:%lld > %zu, refused", topic.c_str(), data_size,
          static_cast<long long>(length), kLargestCopy);
  return true;
}

}  // namespace

// ---- StormFanout ----

void StormFanout::add(const SmartPtr<StormChild>& child, uint32_t times) {
  targets.emplace_back(child, times);
  copies += times;
}

void StormFanout::append(StormFanout&& other) {
  if (targets.empty()) {
    targets = std::move(other.targets);
  } else {
    targets.insert(targets.end(), std::make_move_iterator(other.targets.begin()),
                   std::make_move_iterator(other.targets.end()));
  }
  copies += other.copies;
  other.targets.clear();
  other.copies = 0;
}

void StormFanout::combine() {
  std::unordered_map<StormChild*, size_t> at;  // the target of each connection
  at.reserve(targets.size());
  size_t kept = 0;
  for (size_t i = 0; i < targets.size(); ++i) {
    auto found = at.emplace(targets[i].first.get(), kept);
    if (!found.second) {
      targets[found.first->second].second += targets[i].second;
      continue;
    }
    if (kept != i) targets[kept] = std::move(targets[i]);
    ++kept;
  }
  targets.resize(kept);
}

int StormFanout::write(StormWriter& writer) const {
  const StormWriter::Clock::time_point start = StormWriter::Clock::now();
  // A small fan-out to connections that owe nothing is written in this turn, as the writer's
  // slice would write it, without owing it first; the clock is read every few copies.
  bool at_once = writer.atOnce(start);
  uint32_t unclocked = 0;
  int count = 0;
  for (const target_t& target : targets) {
    if (target.second == 0) continue;
    const int ret = target.first->oweCopies(packet, target.second,
                                            at_once && target.second <= StormWriter::COPIES_PER_PASS);
    if (ret < 0) {
      if (topic) QLG_LOG(1, kFile, __LINE__, "topic:%s write:%d", topic->topic_name_.c_str(), ret);
      continue;
    }
    ++count;
    unclocked += static_cast<uint32_t>(ret);
    if (at_once && unclocked >= 8) {
      unclocked = 0;
      at_once = writer.atOnce(start);
    }
  }
  writer.serve(start);
  return count;
}

// ---- StormRequest ----

StormRequest::StormRequest(Storm::Pimpl* core, StormChild* from, std::function<void(int)> fail)
    : core_(core), from_(from), fail_(std::move(fail)) {
  from_->work_taken();
}

StormRequest::~StormRequest() {
  if (back_.exchange(true)) return;
  // A step's task was dropped before it handed anything back (a stopped queue): the request
  // still ends, with a failure. Any thread.
  try {
    SmartPtr<Storm::Pimpl> core(core_);
    SmartPtr<StormChild> from(from_);
    std::function<void(int)> fail(std::move(fail_));
    core->reactor_ptr()->delegateCompletion("StormRequest", [core, from, fail]() {
      CountDown count_down(from.get(), 0);
      if (!core->answering()) return;
      try {
        fail(-1);
      } catch (...) {
        QLG_LOG(4, kFile, __LINE__, "answer of a dropped request failed");
      }
    });
  } catch (...) {
    QLG_LOG(4, kFile, __LINE__, "a dropped request could not be handed back");
  }
}

StormRequest::CountDown::~CountDown() { child_->work_back(copies_); }

void StormRequest::refused() {
  back_.store(true);
  from_->work_back(0);
}

void StormRequest::failed(const char* name, int code, const char* what) {
  QLG_LOG(4, kFile, __LINE__, "%s exception:%s, answered 0x%x", name, what, static_cast<unsigned>(code));
  if (back_.exchange(true)) return;
  try {
    SmartPtr<StormRequest> self(this);
    core_->reactor_ptr()->delegateCompletion(name, [self, code]() {
      CountDown count_down(self->from_.get(), 0);
      self->answer_failed(code);
    });
  } catch (...) {
    QLG_LOG(4, kFile, __LINE__, "%s could not be handed back", name);
  }
}

void StormRequest::answer_failed(int code) {
  if (!core_->answering() || !fail_) return;
  try {
    fail_(code);
  } catch (...) {
    QLG_LOG(4, kFile, __LINE__, "answer 0x%x failed", static_cast<unsigned>(code));
  }
}

// ---- StormChildWrapper ----

StormChildWrapper::StormChildWrapper(StormChild* child)
    : client_id_(child ? child->getClientId() : 0), child_(child), detach_tick_(0) {}

StormChildWrapper::~StormChildWrapper() {
  SmartPtr<StormChild> child;
  {
    Guard<Mutex> guard(mutex_);
    child = std::move(child_);
  }
  if (child) child->close();
}

SmartPtr<StormChild> StormChildWrapper::getChild() {
  Guard<Mutex> guard(mutex_);
  return child_;
}

SmartPtr<StormChild> StormChildWrapper::exchangeChild(const SmartPtr<StormChild>& child, int64_t tick) {
  Guard<Mutex> guard(mutex_);
  SmartPtr<StormChild> previous(child_);
  child_ = child;
  detach_tick_ = tick;
  return previous;
}

bool StormChildWrapper::clearChildIf(StormChild* child, int64_t tick) {
  SmartPtr<StormChild> dropped;  // released outside the lock
  Guard<Mutex> guard(mutex_);
  if (child_.get() != child) return false;
  dropped = std::move(child_);
  detach_tick_ = tick;
  return true;
}

StormChildWrapper::ChildState StormChildWrapper::getChildState() {
  Guard<Mutex> guard(mutex_);
  return ChildState(child_, detach_tick_);
}

// ---- StormQueue ----

StormQueue::TopicContext::TopicContext(int64_t id, const std::string& name) : topic_id_(id), topic_name_(name) {}

StormQueue::TopicContext::~TopicContext() {
  for (auto& entry : subscribers_) {
    if (entry.second && entry.second->getChild()) --entry.second->subcnt_;
  }
  for (auto& entry : publishers_) {
    if (entry.second && entry.second->getChild()) --entry.second->pubcnt_;
  }
}

StormQueue::StormQueue(Storm::Pimpl* core, uint8_t index)
    : TaskQueue(core->scheduler_ptr(), 10, nullptr),
      counter_(StormQueue_object_counter),
      queue_idx_(index),
      topic_arr_(TOPIC_SLOTS, TOPIC_SLOTS),
      core_(core),
      shardid_(core->getShardID()) {}

StormQueue::~StormQueue() { QLG_LOG(0, kFile, __LINE__, "(tick:%lld)", static_cast<long long>(qel_tick())); }

int StormQueue::start_sweep() {
  // rand() * 1000 / RAND_MAX without overflow: a jitter of 0 to 1000 ms.
  const unsigned jitter = static_cast<unsigned>(static_cast<int64_t>(rand()) * 1000 / 0x7FFFFFFF);
  SmartPtr<StormQueue> self(this);
  SmartPtr<Timer> timer(new Timer(core_->reactor_ptr(), SmartPtr<TaskQueue>(this), SWEEP_MSEC + jitter, true));
  {
    Guard<Mutex> guard(timer_lock_);
    timer_ = timer;
  }
  return timer->start([self]() { self->sweep(); }, true);
}

int64_t StormQueue::resolveOrCreateTopicId(const std::string& name) {
  auto it = name_map_.find(name);
  if (it != name_map_.end()) {
    const int64_t id = it->second;
    if (id != -1 && topic_arr_.isValid(id)) {
      const SmartPtr<TopicContext>& topic = topic_arr_[id];
      if (!(topic && topic->topic_name_ == name))
        QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "topic_arr_[id] != 0 && topic_arr_[id]->topic_name_ == name");
      return id;
    }
    name_map_.erase(it);
  }
  SmartPtr<TopicContext> topic(new TopicContext(0, name));
  ++topic_counter_;
  const int magic = static_cast<int>(((topic_counter_ & 0xFFFF) | ((static_cast<int64_t>(queue_idx_) << 16) & 0x3F0000) |
                                      (static_cast<int64_t>(shardid_) << 22)) &
                                     0x7FFFFFFF);
  const int64_t id = topic_arr_.insertItem(topic, magic);
  name_map_[name] = id;
  if (id == -1) return -1;
  topic->topic_id_ = id;
  return id;
}

SmartPtr<StormQueue::TopicContext> StormQueue::getTopicContext(uint64_t id) {
  const int64_t handle = static_cast<int64_t>(id);
  if (!topic_arr_.isValid(handle)) return SmartPtr<TopicContext>();
  return topic_arr_[handle];
}

void StormQueue::child_subproc_MSG_SUBSCRIB_REQ(std::vector<int64_t>& topicid_vec, int queue_index,
                                                const std::vector<int>& shard_of_name,
                                                const std::vector<std::string>& topic_names,
                                                const SmartPtr<StormChildWrapper>& child_ptr) {
  if (!(child_ptr && !topic_names.empty() && topicid_vec.size() == topic_names.size() &&
        shard_of_name.size() == topic_names.size() && queue_index == queue_idx_)) {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__,
                      "child_ptr != 0 && !topic_names.empty() && topicid_vec.size() == topic_names.size() && "
                      "queue_index == queue_idx_");
    return;
  }
  for (size_t i = 0; i < topic_names.size(); ++i) {
    if (shard_of_name[i] != queue_index) continue;
    const int64_t id = resolveOrCreateTopicId(topic_names[i]);
    topicid_vec[i] = id;
    SmartPtr<TopicContext> topic = id == -1 ? SmartPtr<TopicContext>() : getTopicContext(static_cast<uint64_t>(id));
    if (!topic) {
      QLG_LOG(4, kFile, __LINE__, "resolve topic failed name:%s", topic_names[i].c_str());
      continue;
    }
    topic->subscribers_[child_ptr->clientId()] = child_ptr;
    ++child_ptr->subcnt_;
  }
}

int StormQueue::child_MSG_UNSUBSCRIB_REQ(const qdp_storm::MSG_UNSUBSCRIB_REQ& req,
                                         const SmartPtr<StormChildWrapper>& child_ptr) {
  SmartPtr<TopicContext> topic = getTopicContext(static_cast<uint64_t>(req.ie_topic));
  if (!topic) return QEL_ERR_INVALID;
  const size_t erased = topic->subscribers_.erase(child_ptr->clientId());
  for (size_t i = 0; i < erased; ++i) --child_ptr->subcnt_;
  return 0;
}

int StormQueue::child_MSG_PUBLISH_REQ(const qdp_storm::MSG_PUBLISH_REQ& req, const RefBlock& packet,
                                      const SmartPtr<StormChildWrapper>& child_ptr, StormFanout& out) {
  SmartPtr<TopicContext> topic = getTopicContext(static_cast<uint64_t>(req.ie_topic));
  if (!topic) return QEL_ERR_INVALID;
  if (topic->publishers_.emplace(child_ptr->clientId(), child_ptr).second) ++child_ptr->pubcnt_;
  int ret = 0;
  if (core_->on_publish()) {
    ret = core_->on_publish()(core_->context(), 1, &req.ie_topic, req.ie_publisher, req.ie_data.data(),
                              static_cast<uint32_t>(req.ie_data.size()));
  }
  if (req.ie_flag & 1)
    QLG_LOG(2, kFile, __LINE__, "topic:%s size:%u ret:0x%x", topic->topic_name_.c_str(),
            static_cast<unsigned>(req.ie_data.size()), static_cast<unsigned>(ret));
  if (ret < 0) return ret;
  return do_broadcast(req.ie_topic, packet, out);
}

int StormQueue::child_MSG_PUBLISHTOPIC_REQ(int64_t& topic_id, qdp_storm::MSG_PUBLISHTOPIC_REQ req,
                                           const SmartPtr<StormChildWrapper>& child_ptr, StormFanout& out) {
  auto known = name_map_.find(req.ie_name);
  const bool existed = known != name_map_.end() && known->second != -1 && topic_arr_.isValid(known->second);
  topic_id = resolveOrCreateTopicId(req.ie_name);
  // Subscribers get the publish by topic id: rebuilt, and measured, before anything else.
  qdp_storm::MSG_PUBLISH_REQ pub;
  pub.ie_topic = topic_id;
  pub.ie_publisher = req.ie_publisher;
  pub.ie_flag = req.ie_flag;
  pub.ie_data = std::move(req.ie_data);
  if (too_long_for_subscribers(rebuilt_length(pub), req.ie_name, pub.ie_data.size())) {
    if (!existed && topic_id != -1) {
      // Made for this request alone: the topic goes again, and the publisher is told no id.
      name_map_.erase(req.ie_name);
      topic_arr_.releaseItem(topic_id);
      topic_id = 0;
    }
    return QEL_ERR_OVERFLOW;
  }
  SmartPtr<TopicContext> topic = topic_id == -1 ? SmartPtr<TopicContext>()
                                                : getTopicContext(static_cast<uint64_t>(topic_id));
  if (topic && topic->publishers_.emplace(child_ptr->clientId(), child_ptr).second) ++child_ptr->pubcnt_;
  int ret = 0;
  if (core_->on_publish()) {
    ret = core_->on_publish()(core_->context(), 1, &topic_id, pub.ie_publisher, pub.ie_data.data(),
                              static_cast<uint32_t>(pub.ie_data.size()));
  }
  if (pub.ie_flag & 1)
    QLG_LOG(2, kFile, __LINE__, "topic:%s size:%u ret:0x%x", req.ie_name.c_str(),
            static_cast<unsigned>(pub.ie_data.size()), static_cast<unsigned>(ret));
  if (ret < 0) return ret;
  return do_broadcast_msg(topic_id, pub, out);
}

int StormQueue::child_MSG_SET_REQ(qdp_storm::MSG_SET_REQ& req, StormFanout& out) {
  SmartPtr<TopicContext> topic = getTopicContext(static_cast<uint64_t>(req.ie_topic));
  if (!topic) return -1;
  auto it = topic->values_.find(req.ie_name);
  const bool stored = it != topic->values_.end();
  if (stored && !(it->second.ie_owner == req.ie_value.ie_owner || req.ie_value.ie_version == -1 ||
                  req.ie_value.ie_version == it->second.ie_version)) {
    req.ie_value = it->second;
    QLG_LOG(2, kFile, __LINE__, "(topic:%s name:%s len:%u ret:%d)", topic->topic_name_.c_str(), req.ie_name.c_str(),
            static_cast<unsigned>(req.ie_value.ie_data.size()), -3);
    return -3;
  }
  const int ret = stored ? 1 : 0;
  // The value as subscribers get it; measured before it is stored.
  req.ie_value.ie_version = stored ? it->second.ie_version + 1 : 1;
  req.ie_value.ie_tick = now_tick();
  if (too_long_for_subscribers(rebuilt_length(req), topic->topic_name_, req.ie_value.ie_data.size()))
    return QEL_ERR_OVERFLOW;
  if (stored) it->second = req.ie_value;
  else topic->values_[req.ie_name] = req.ie_value;
  QLG_LOG(2, kFile, __LINE__, "(topic:%s name:%s len:%u ret:%d)", topic->topic_name_.c_str(), req.ie_name.c_str(),
          static_cast<unsigned>(req.ie_value.ie_data.size()), ret);
  if (core_->on_set()) {
    core_->on_set()(core_->context(), req.ie_topic, req.ie_name, req.ie_value.ie_version, req.ie_value.ie_tick,
                    req.ie_value.ie_owner, req.ie_value.ie_extra, req.ie_value.ie_data);
  }
  return do_broadcast_msg(req.ie_topic, req, out);
}

void StormQueue::child_subproc_MSG_MULTIPUB_REQ(int queue_index, const std::vector<int>&,
                                                const std::vector<int64_t>& topicid_vec, const RefBlock& packet,
                                                const SmartPtr<StormChildWrapper>& child_ptr, StormFanout& out) {
  if (!(child_ptr && !topicid_vec.empty() && queue_index == queue_idx_)) {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__,
                      "child_ptr != 0 && !topicid_vec.empty() && queue_index == queue_idx_");
    return;
  }
  std::map<int64_t, uint32_t> times;
  for (int64_t id : topicid_vec) {
    if (getQueueIdxFromTopic(id) == queue_index) ++times[id];
  }
  out.packet = packet;
  for (const auto& entry : times) {
    SmartPtr<TopicContext> topic = getTopicContext(static_cast<uint64_t>(entry.first));
    if (!topic) continue;
    for (auto& subscriber : topic->subscribers_) {
      SmartPtr<StormChild> child = subscriber.second->getChild();
      if (child) out.add(child, entry.second);
    }
  }
}

int StormQueue::do_broadcast(int64_t topic_id, const RefBlock& packet, StormFanout& out) {
  SmartPtr<TopicContext> topic = getTopicContext(static_cast<uint64_t>(topic_id));
  if (!topic) return -1;
  out.packet = packet;
  out.topic = topic;
  const int64_t now = now_tick();
  int count = 0;
  for (auto it = topic->subscribers_.begin(); it != topic->subscribers_.end();) {
    StormChildWrapper::ChildState state = it->second->getChildState();
    if (state.first) {
      out.add(state.first, 1);
      ++count;
      ++it;
    } else if (state.second != 0 && now - state.second > DETACHED_ERASE_MSEC) {
      QLG_LOG(1, kFile, __LINE__, "topic:%s erase", topic->topic_name_.c_str());
      it = topic->subscribers_.erase(it);
    } else {
      QLG_LOG(1, kFile, __LINE__, "topic:%s zeroptr", topic->topic_name_.c_str());
      ++it;
    }
  }
  return count;
}

void StormQueue::sweep() {
  std::vector<int64_t> erased;
  for (auto it = topic_arr_.begin(); it != topic_arr_.end(); ++it) {
    const SmartPtr<TopicContext>& topic = *it;
    if (!topic || !(topic->subscribers_.empty() && topic->publishers_.empty())) continue;
    QLG_WRITE(1, kFile, __LINE__, "StormQueue", "erase topic", topic->topic_name_);
    name_map_.erase(topic->topic_name_);
    erased.push_back(it.getHandle());
  }
  for (auto it = erased.rbegin(); it != erased.rend(); ++it) topic_arr_.releaseItem(*it);
}

void StormQueue::stopSweep() {
  SmartPtr<Timer> timer;
  {
    Guard<Mutex> guard(timer_lock_);
    timer = std::move(timer_);
  }
  if (timer) timer->cancel();
}

void StormQueue::cleanup() {
  topic_arr_.clear();
  name_map_.clear();
  SmartPtr<Timer> timer;
  {
    Guard<Mutex> guard(timer_lock_);
    timer = std::move(timer_);
  }
  if (timer) timer->cancel();
}

// ---- StormChild ----

StormChild::StormChild(Storm::Pimpl* core)
    : qdp_stream(core->reactor_ptr(), 0), counter_(StormChild_object_counter), core_(core) {
  memset(&peer_, 0, sizeof(peer_));
  // A large compressed request is expanded on a worker instead of the reactor, which serves
  // every other client meanwhile; the connection reads no further until it is handed on.
  SmartPtr<Storm::Pimpl> owner(core);
  set_unzip_runner([owner](std::function<void()> work) { return owner->runOnWorker("qdp_unzip", std::move(work)); });
}

StormChild::~StormChild() {}

void StormChild::on_open(bool, const _qel_sockaddr_t& remote) {
  QLG_LOG(0, kFile, __LINE__, "(tick:%lld)", static_cast<long long>(qel_tick()));
  peer_ = remote;
  {
    Guard<Mutex> guard(lower_lock_);
    lower_ = prev_;
  }
  core_->onChildOpened(this);
  if (closed_) return;  // the broker has stopped
  // A subscriber that does not read cannot hold the publishers back: the judging of copies
  // closes it, and the transport's cap (the same bound, which the writer never reaches) is the
  // last resort for what is written otherwise. A client that does not read its answers is not
  // read either once they pile up (READ_PAUSE); its reads still grow with a bulk sender, since
  // the work one read makes waits behind the hold on its requests in flight. The handler runs on
  // the reactor thread only before the transport's close began, while the transport still holds
  // this connection above it.
  if (Socket* socket = transport()) {
    socket->set_write_limit(judgingCap());
    socket->set_read_pause(READ_PAUSE, false);
    StormChild* self = this;
    socket->set_overflow_handler([self](size_t queued) { self->notReading(queued); });
  }
  qdp_base::MSG_NONE_REQ greeting;
  const int ret = request(greeting, 0, Any(0), QEL_COMPRESS_NONE);
  if (ret < 0) QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "ret >= 0");
  SmartPtr<StormChild> self(this);
  check_timer_ = new Timer(reactor_ptr(), SmartPtr<TaskQueue>(),
                           static_cast<unsigned>(storm_timing().heartbeat_msec.load()), true);
  check_timer_->start([self]() { self->check_stream_timeout(); }, true);
}

void StormChild::check_stream_timeout() {
  // Held back (or waiting for a decode or an expansion), the connection reads nothing: what the
  // client sent waits in the kernel, its heartbeats among it. The broker beats to it instead, so
  // that the client does not take the hold for silence; its silence counts again once it reads on.
  if (!handing_on()) {
    beat();
    return;
  }
  // A request taken and not yet answered (a registration that waits for its shard, work in a
  // shard's queue behind others) may wait longer than the client waits for an answer: the beat
  // tells the client that its requests are in hand.
  if (registering_ || requests_in_flight_ != 0) beat();
  // Paused because its transport holds too much for it, the connection cannot be heard either;
  // its silence counts again from the resume. No beat: what the transport holds is on its way
  // to the client, which hears the broker as soon as it reads, and a beat would only queue
  // behind it.
  Socket* socket = transport();
  if (socket && socket->read_paused()) return;
  const uint32_t now = static_cast<uint32_t>(qel_tick());
  uint32_t silent = now - last_recv_tick();
  if (socket && now - socket->read_resumed_tick() < silent) silent = now - socket->read_resumed_tick();
  if (silent <= static_cast<uint32_t>(storm_timing().silence_msec.load() - 1)) return;
  // The loop may have been too busy to read what the client sent meanwhile.
  if (peer_bytes_waiting(socket)) return;
  close();
}

void StormChild::beat() {
  qdp_storm::MSG_HEARTBEAT_REQ req;
  req.ie_clientid = client_id_;
  const int ret = request(req, 0, Any(0), QEL_COMPRESS_NONE);
  if (ret < 0) QLG_LOG(1, kFile, __LINE__, "uniid:%llx beat:%d", static_cast<unsigned long long>(client_id_), ret);
}

int StormChild::write(RefBlock& data, OKT_ISTREAM_WRITEOPT opt) {
  // owed_ is the reactor thread's: another thread's write goes to the transport as before.
  if (owing_.load(std::memory_order_relaxed) &&
      static_cast<unsigned long>(qel_thread_id()) == reactor_ptr()->thread_id()) {
    if (closed_) return QEL_ERR_CLOSED;
    owe(data, 1);
    return 0;
  }
  return writeLower(data, opt);
}

int StormChild::writeLower(RefBlock& data, OKT_ISTREAM_WRITEOPT opt) {
  SmartPtr<IStream> lower;
  {
    Guard<Mutex> guard(lower_lock_);
    lower = lower_;
  }
  if (!lower) return QEL_ERR_PREV_NULL;
  // The transport's write is safe on any thread (it posts itself to the reactor).
  return lower->write(data, opt);
}

int StormChild::writeAnswer(RefBlock& packet) {
  const int ret = write(packet, ISTREAM_WRITEOPT_DEFAULT);
  if (ret < 0 && 1 >= qlg_getlevel()) {
    // peer_ was set by on_open, before any request of this connection was handled.
    char ip[64] = {0};
    qel_inet_ntoa(ip, 63, &peer_, true);
    QLG_LOG(1, kFile, __LINE__, "%s answer dropped, ret:%d", ip, ret);
  }
  return ret;
}

int StormChild::oweCopies(const RefBlock& packet, uint32_t times, bool at_once) {
  Socket* socket = transport();
  if (closed_ || !socket) return QEL_ERR_CLOSED;
  const size_t unread = unreadBytes();
  if (unread > judgingCap()) {
    notReading(unread);
    return QEL_ERR_OVERFLOW;
  }
  uint32_t written = 0;
  // A few copies for a connection that owes nothing are written now, up to QUEUE_CAP queued, as
  // they always were: one large message after another keeps streaming. Many copies, and those
  // behind owed ones, go to the writer, which keeps each transport within WRITE_AHEAD.
  while (at_once && owed_.empty() && written < times &&
         socket->queued_footprint() + socket->held_bytes() <= QUEUE_CAP) {
    RefBlock copy(packet);
    ++written;
    // Closing or closed: the rest cannot be written.
    if (writeLower(copy, ISTREAM_WRITEOPT_DEFAULT) < 0 || closed_) return static_cast<int>(written);
  }
  if (written < times) owe(packet, times - written);
  return static_cast<int>(written);
}

void StormChild::owe(const RefBlock& packet, uint32_t times) {
  owed_.push_back(Owed{packet, times});
  owed_bytes_ += Socket::queued_weight(packet) * times;
  owing_.store(true, std::memory_order_relaxed);
  core_->writer().enlist(this);
}

size_t StormChild::unwrittenBytes() const {
  Socket* socket = transport();
  return socket ? socket->queued_footprint() + socket->held_bytes() : 0;
}

StormChild::Served StormChild::writeOwed(uint32_t max, uint32_t& written) {
  written = 0;
  Socket* socket = transport();
  if (closed_ || !socket) {
    dropOwed();
    return Served::kDone;
  }
  while (!owed_.empty()) {
    if (written == max) return Served::kMore;
    if (socket->queued_footprint() + socket->held_bytes() > WRITE_AHEAD) return Served::kFull;
    Owed& first = owed_.front();
    const size_t weight = Socket::queued_weight(first.packet);
    RefBlock copy;
    if (--first.times == 0) {
      // The last copy takes the item's block: an answer goes out as it came.
      copy = std::move(first.packet);
      owed_.pop_front();
      if (owed_.empty()) owing_.store(false, std::memory_order_relaxed);
    } else {
      copy = first.packet;
    }
    owed_bytes_ -= weight;
    ++written;
    if (writeLower(copy, ISTREAM_WRITEOPT_DEFAULT) < 0 || closed_) {
      // Closing or closed: what is left cannot be written.
      dropOwed();
      return Served::kDone;
    }
  }
  return Served::kDone;
}

void StormChild::dropOwed() {
  owed_.clear();
  owed_bytes_ = 0;
  owing_.store(false, std::memory_order_relaxed);
}

int StormChild::refuse(RefBlock& answer) {
  // Owing copies, the answer would be owed behind them, and what is owed is never written once
  // the connection is marked closed: the refusal and the close would be lost. A refused
  // connection is served no more, so what it is still owed goes, and the refusal follows at once
  // what its transport holds already.
  dropOwed();
  core_->writer().forget(this);
  closed_ = true;
  const int ret = answer.length() == 0 ? 0 : writeLower(answer, ISTREAM_WRITEOPT_DEFAULT);
  // The close request: the transport sends what it holds, the refusal last, then closes.
  RefBlock end;
  writeLower(end, ISTREAM_WRITEOPT_DEFAULT);
  return ret;
}

void StormChild::notReading(size_t queued) {
  char ip[64] = {0};
  qel_inet_ntoa(ip, 63, &peer_, true);
  QLG_LOG(4, kFile, __LINE__, "uniid:%llx(%s) not reading: %zu bytes queued, closing",
          static_cast<unsigned long long>(client_id_), ip, queued);
  close();
}

void StormChild::work_taken() {
  ++requests_in_flight_;
  if (requests_in_flight_ >= HOLD_REQUESTS || copies_in_flight_.load() >= HOLD_COPIES) holdBack();
}

void StormChild::work_back(size_t copies) {
  --requests_in_flight_;
  copies_in_flight_.fetch_sub(copies);
  if (held_back_ && requests_in_flight_ <= HOLD_REQUESTS / 2 && copies_in_flight_.load() <= HOLD_COPIES / 2) readOn();
}

void StormChild::holdBack() {
  if (closed_ || held_back_) return;
  held_back_ = true;
  hold_packets();
}

void StormChild::readOn() {
  if (!held_back_) return;
  held_back_ = false;
  if (!decoding_) release_packets();
}

bool StormChild::decodeAway() {
  if (closed_) return false;
  decoding_ = true;
  hold_packets();
  return true;
}

void StormChild::decoded() {
  if (!decoding_) return;
  decoding_ = false;
  if (!held_back_) release_packets();
}

void StormChild::close() {
  if (static_cast<unsigned long>(qel_thread_id()) != reactor_ptr()->thread_id()) {
    if (close_handed_.exchange(true)) return;
    SmartPtr<StormChild> self(this);
    if (reactor_ptr()->delegateCompletion("close", [self]() { self->close(); }) < 0) close_handed_.store(false);
    return;
  }
  closed_ = true;
  qdp_stream::close();
}

void StormChild::on_close() {
  closed_ = true;
  if (check_timer_) {
    check_timer_->cancel();
    check_timer_ = nullptr;
  }
  QLG_LOG(1, kFile, __LINE__, "ref:%d", static_cast<int>(__get_ref_count()));
  SmartPtr<StormChild> self(this);  // the core drops its reference below
  core_->onChildClosed(this);
  client_id_ = 0;
  SmartPtr<IStream> lower;
  {
    Guard<Mutex> guard(lower_lock_);
    lower = std::move(lower_);
  }
  held_back_ = false;
  decoding_ = false;
  dropOwed();
  core_->writer().forget(this);
  end_reading();
  next_ = nullptr;
}

int StormChild::on_packet(const qdp_head& head, const RefBlock& body, const RefBlock& whole, const Any&) {
  switch (head.msgmid) {
    case 0x0000:
      break;
    case qdp_storm::MSG_REGIST_REQ::MSGID:
      proc_MSG_REGIST_REQ(head, body, whole);
      break;
    case qdp_storm::MSG_SUBSCRIB_REQ::MSGID:
      core_->proc_MSG_SUBSCRIB_REQ(this, head, body, whole);
      break;
    case qdp_storm::MSG_UNSUBSCRIB_REQ::MSGID:
      core_->proc_MSG_UNSUBSCRIB_REQ(this, head, body, whole);
      break;
    case qdp_storm::MSG_PUBLISH_REQ::MSGID:
      core_->proc_MSG_PUBLISH_REQ(this, head, body, whole);
      break;
    case qdp_storm::MSG_SET_REQ::MSGID:
      core_->proc_MSG_SET_REQ(this, head, body, whole);
      break;
    case qdp_storm::MSG_HEARTBEAT_REQ::MSGID:
      proc_MSG_HEARTBEAT_REQ(head, body, whole);
      break;
    case qdp_storm::MSG_MULTIPUB_REQ::MSGID:
      core_->proc_MSG_MULTIPUB_REQ(this, head, body, whole);
      break;
    case qdp_storm::MSG_PUBLISHTOPIC_REQ::MSGID:
      core_->proc_MSG_PUBLISHTOPIC_REQ(this, head, body, whole);
      break;
    default:
      QLG_WRITE(4, kFile, __LINE__, "unknow cmd", static_cast<unsigned>(head.msgmid));
      break;
  }
  return 0;
}

void StormChild::proc_MSG_REGIST_REQ(const qdp_head& head, const RefBlock& body, const RefBlock&) {
  qdp_storm::MSG_REGIST_REQ req;
  const int ret = qds_unpack(req, body.rd_ptr(), static_cast<int>(body.length()), nullptr, true);
  if (ret < 0 || client_id_ != 0 || registering_) {
    char ip[64] = {0};
    qel_inet_ntoa(ip, 63, &peer_, true);
    QLG_LOG(4, kFile, __LINE__, "regist failed, ip:%s, ret:%d, client_id_:%ld", ip, ret,
            static_cast<long>(client_id_));
    close();
    return;
  }
  // The token is never logged.
  QLG_WRITE(0, kFile, __LINE__, "me <== ", peer_, req.ie_clientident);
  regist_seq_ = head.msgseq;
  regist_rev_ = head.rev();
  if (!core_->tokenAccepted(req.ie_token)) {
    finish_regist(-1, 0);
    return;
  }
  token_ = req.ie_token;
  registering_ = true;
  const int started = core_->onRegist(this, req.ie_clientident, req.ie_token, client_id_);
  if (started < 0) finish_regist(started, 0);
}

void StormChild::finish_regist(int result, int64_t client_id) {
  registering_ = false;
  if (closed_) return;
  client_id_ = result >= 0 ? client_id : 0;
  qdp_storm::MSG_REGIST_RES res;
  res.ie_result = result;
  res.ie_shardid = core_->getShardID();
  res.ie_clientid = client_id_;
  RefBlock packet;
  int ret = qdp_serialize(packet, regist_seq_, res, regist_rev_, QEL_COMPRESS_NONE, QDP_HEAD_ROOM);
  if (ret < 0) {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "ret >= 0");
    packet = RefBlock();  // nothing to send: the connection only closes
  } else if (result >= 0) {
    ret = writeAnswer(packet);
    if (ret >= 0) return;
    packet = RefBlock();  // it could not be written: the connection only closes
  }
  // A refusal reaches the client before the connection goes, whatever the connection is owed.
  const int written = refuse(packet);
  QLG_LOG(1, kFile, __LINE__, "ret:%d, error_code:%d", ret < 0 ? ret : written, result);
}

void StormChild::proc_MSG_HEARTBEAT_REQ(const qdp_head& head, const RefBlock&, const RefBlock&) {
  qdp_storm::MSG_HEARTBEAT_RES res;
  const SmartPtr<StormChildWrapper>& wrapper = core_->getChildWrapper(this);
  res.ie_result = wrapper ? static_cast<int32_t>(wrapper->subcnt_.value()) : 0;
  res.ie_value = core_->getShardID();
  RefBlock packet;
  if (qdp_serialize(packet, head.msgseq, res, head.rev(), QEL_COMPRESS_NONE, QDP_HEAD_ROOM) < 0) {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "ret >= 0");
    return;
  }
  writeAnswer(packet);
}

}  // namespace qdp
}  // namespace qel
