// The Storm client: its core StormClient::Pimpl (connection, registration, heartbeats, silence
// check, reconnection, subscriptions with acknowledgements, publishing and delivery), the
// connection's stream StormFatherStream, the facade StormClient and StormStreamAdapter.
// Thread rule: the father, its transport, the timer, every handler, callback and acknowledgement
// run on the client's reactor thread. Public operations may be called from any thread and move
// their work there; topics_, cancelled_ and purge_ are under mutex_, father_ and timer_ under
// father_lock_, conn_state_ and client_id_ are atomics. No lock is held while a callback or an
// acknowledgement runs. The token is never logged.
#include <string.h>

#include <atomic>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "libqel/core/qel_reactor_internal.h"
#include "libqel/qdp/qdp_storm_timing.h"
#include "qel/qdp_storm.h"
#include "qel/qdp_stream.h"
#include "qel/qel_error.h"
#include "qel/qel_process.h"
#include "qel/qel_sync.h"
#include "qel/qel_time.h"
#include "qel/qel_timer.h"

namespace qel {
namespace qdp {

namespace {

const char kFile[] = "libsrc/libqel/qdp/qdp_storm_client";

// The client's timing, qualified so that it never meets the broker's constants of the same names.
namespace client {
// How long a registration, subscription or unsubscription by name waits for its answer before
// the connection is closed: from its sending, or from the broker's last heartbeat when later.
const int STORM_UNSUBSCRIB_TIMEOUT_MSEC = 5000;
const int STORM_TCP_HEAD_ROOM = 16;
}  // namespace client

uint32_t now_tick() { return static_cast<uint32_t>(qel_tick()); }

}  // namespace

// The request context of an unsubscribe by name: the topic name.
class StormUnsubContext : public Object {
 public:
  explicit StormUnsubContext(const std::string& n) : name(n) {}
  std::string name;
};

class StormFatherStream;

class StormClient::Pimpl : public Object {
 public:
  enum : uint32_t { CONN_NONE = 0, CONN_CONNECTING = 1, CONN_CONNECTED = 2, CONN_REGISTERED = 3 };
  typedef std::unordered_map<std::string, std::vector<Ack>> AckMap;

  Pimpl(const SmartPtr<Reactor>& reactor, const std::string& clientident, const std::string& token, const Any& ctx,
        OnPublish on_publish, OnSet on_set, std::function<void()> on_registered, std::function<void()> on_closed);
  virtual ~Pimpl();

  // ---- connection ----
  // Starts the repeating timer; its function holds this Pimpl. Called once the Pimpl is owned.
  void startTimer();
  int connect(const char* ip, uint16_t port);
  int doConnect();
  int reconnect();
  bool isCurrentFather(const StormFatherStream* stream);
  void onConnected(StormFatherStream* stream);
  void onRegisteSucceed(StormFatherStream* stream, int64_t client_id);
  void onClosed(StormFatherStream* stream);
  int stop();
  int stopOnReactor();
  void tick();

  const SmartPtr<Reactor>& reactor_ptr() const { return reactor_ptr_; }
  const std::string& getClientIdent() const { return clientident_; }
  const std::string& token() const { return token_; }
  int64_t getClientId() const { return client_id_.load(); }
  void setClientId(int64_t id) { client_id_.store(id); }
  uint32_t conn_state() const { return conn_state_.load(); }
  const std::string& remote_ip() const { return remote_ip_; }
  uint16_t remote_port() const { return remote_port_; }
  OKT_QEL_COMPRESS default_cps() const { return default_cps_.load(); }
  void default_cps(OKT_QEL_COMPRESS c) { default_cps_.store(c); }

  // ---- subscriptions, publishing, delivery ----
  int subscribe(const std::string& name, Ack ack);
  int subscribeOnReactor(const std::string& name, Ack ack);
  int64_t getTopicId(const std::string& name);
  int unsubscribe(int64_t topic);
  int unsubscribeByName(const std::string& name, Ack ack);
  int unsubscribeByNameOnReactor(const std::string& name, Ack ack);
  int publish(int64_t topic, const void* data, size_t length, int flag);
  int publish(const std::vector<int64_t>& topics, const void* data, size_t length);
  int set(int64_t topic, const std::string& name, int64_t version, int64_t owner, int64_t extra, const void* data,
          uint32_t length);
  // Write a ready packet of a publish or set to one topic or to several. The packet names its
  // topics already: the arguments only say which kind of packet it is.
  int publish_up(int64_t topic, RefBlock& packet);
  int publish_up(const std::vector<int64_t>& topics, RefBlock& packet);

  int resubscribe_all();
  int sendUnsubscribe(const std::string& name, int64_t id);
  void onSubscribeResponse(const std::vector<std::string>& names, const std::vector<int64_t>& ids);
  void onSubscribeFailed(const std::vector<std::string>& names, int code);
  void onUnsubscribeAck(const std::string& name, int code);
  void onPublishTopicResponse(const std::string& name, int64_t topic);
  void clearPurge(const std::string& name);
  void completeAcks(AckMap& map, const std::string& name, int code);
  void failAllAcks(int code);
  void on_father_publish(const RefBlock& body);
  void on_father_multipub(const RefBlock& body);
  void on_father_set(const RefBlock& body);

  SmartPtr<StormFatherStream> father();
  bool on_reactor_thread() const;

 private:
  // The part of onClosed that touches the tables (under mutex_).
  void resetTablesOnClose();
  // Writes the packet through the current father, from any thread; -1 while not registered.
  int push_up(RefBlock& packet);

  SmartPtr<Reactor> reactor_ptr_;
  std::string remote_ip_;           // reactor thread (connect runs there)
  uint16_t remote_port_ = 0;        // reactor thread
  const std::string clientident_;
  const std::string token_;
  std::atomic<int64_t> client_id_{0};
  Any ctx_;
  OnPublish on_publish_;
  OnSet on_set_;
  std::function<void()> on_registered_;
  std::function<void()> on_closed_;
  Mutex father_lock_;               // guards father_ and timer_
  SmartPtr<StormFatherStream> father_;
  Mutex mutex_;                     // guards topics_, cancelled_, purge_
  std::unordered_map<std::string, int64_t> topics_;
  std::unordered_set<std::string> cancelled_;
  std::unordered_set<std::string> purge_;
  AckMap subscribe_acks_;           // reactor thread (and the best-effort stop)
  AckMap unsubscribe_acks_;         // reactor thread (and the best-effort stop)
  std::atomic<uint32_t> conn_state_{CONN_NONE};
  SmartPtr<Timer> timer_;
  std::atomic<OKT_QEL_COMPRESS> default_cps_{QEL_COMPRESS_NONE};
};

// The connection to the broker: a qdp_stream whose packets feed the client. Reactor thread.
//
// What the client writes because of what it reads is bounded, whatever the broker sends:
// - its answers to the broker's heartbeat requests: while the answers the transport has not let
//   go of (queued or in flight, weighed as the transport weighs them, Socket::queued_weight)
//   pass ANSWERS_HELD, the stream holds its packets (qdp_stream::hold_packets), so that the
//   transport reads nothing and TCP holds a broker back that sends without reading; its silence
//   does not count meanwhile. It reads on once they fell to half, as its next check (every
//   second) finds. What the connection holds for its answers is thus ANSWERS_HELD plus one
//   answer, and what one read brought in behind the packet that took the hold;
// - its registration: one per connection, at the broker's first greeting;
// - what an answer to one of its own requests makes it send (the subscriptions renewed after
//   the registration's answer, the leave of a topic withdrawn while its subscription was
//   awaited): once per request, since the stream drops an answer no request awaits.
// The client's own writes (publications, requests, its own heartbeats) do not count: they do
// not come from reading, and a broker that holds this connection for its queue must still be
// able to take them.
//
// A connection is of use once registered, and the broker alone can make it so: one it refused,
// or has not registered within storm_timing().client_register_msec of the opening (nor, when
// later, the request wait after the registration went out), is closed, and the client's
// reconnection makes another. Whatever the broker sends meanwhile (heartbeats that keep the
// connection from silence and the registration's request from its time-out, greetings) does
// not put that off. What the client's own loop could not read in time is not held against the
// broker: the registration goes out when the loop reads the greeting, and gets its full wait
// from then; an answer waiting unread in the kernel is read before the connection is judged.
class StormFatherStream : public qdp_stream {
 public:
  static constexpr size_t ANSWERS_HELD = Socket::DEFAULT_READ_PAUSE;

  explicit StormFatherStream(StormClient::Pimpl* storm)
      : qdp_stream(storm->reactor_ptr(), 0), storm_(storm), last_send_tick_(0) {}

  void on_open(bool, const _qel_sockaddr_t&) override {
    last_send_tick_ = now_tick();
    opened_tick_ = last_send_tick_;
    if (storm_) storm_->onConnected(this);
  }

  int write(RefBlock& data, OKT_ISTREAM_WRITEOPT opt) override {
    const int ret = qdp_stream::write(data, opt);
    if (ret >= 0) last_send_tick_ = now_tick();
    return ret;
  }

  int push_up(RefBlock& packet) { return write(packet, ISTREAM_WRITEOPT_DEFAULT); }

  void on_close() override {
    SmartPtr<StormFatherStream> self(this);
    last_send_tick_ = 0;
    // The close ends the hold; the transport lets go of what it still held.
    answers_.clear();
    answers_weight_ = 0;
    holding_ = false;
    qdp_stream::on_close();
    if (storm_) storm_->onClosed(this);
  }

  int on_timeout(qdp_resctx* ctx) override {
    SmartPtr<StormFatherStream> self(this);
    // A loop that read nothing for the request's whole wait, though the broker sent, was too busy
    // to: the answer may wait in the kernel with the rest, and the request waits its full time
    // again. A loop that did read meanwhile would have read an answer sent before.
    const uint32_t unheard = now_tick() - last_recv_tick();
    if (storm_ && awaits(ctx) && unheard >= static_cast<uint32_t>(client::STORM_UNSUBSCRIB_TIMEOUT_MSEC) &&
        peer_bytes_waiting(transport())) {
      ctx->timeout(client::STORM_UNSUBSCRIB_TIMEOUT_MSEC);
      return 0;
    }
    const uint16_t msgid = ctx ? ctx->msgid() : 0;
    const uint32_t seq = ctx ? ctx->seq() : 0;
    qdp_stream::on_timeout(ctx);
    if (storm_ && storm_->isCurrentFather(this)) {
      QLG_LOG(3, kFile, __LINE__, "%s:%hu clientident:%s timeout msgid:%hu seq:%hu, close",
              storm_->remote_ip().c_str(), storm_->remote_port(), storm_->getClientIdent().c_str(), msgid,
              static_cast<uint16_t>(seq));
      close();
    }
    return 0;
  }

  // The per-second check: the answers taken, the registration, silence, then heartbeat.
  void handle_timeout(const Any&) {
    if (!storm_) return;
    answers_taken();
    // The packets the release handed on may have closed the stream.
    if (!storm_ || close_asked()) return;
    const uint32_t now = now_tick();
    if (registrationOverdue(now)) {
      QLG_LOG(3, kFile, __LINE__, "%s:%hu clientident:%s not registered %u ms after opening, close",
              storm_->remote_ip().c_str(), storm_->remote_port(), storm_->getClientIdent().c_str(),
              now - opened_tick_);
      close();
      return;
    }
    // Held, the stream cannot hear the broker; its silence counts again from the release. A loop
    // too busy to read meanwhile leaves what the broker sent waiting in the kernel: not silence.
    if (handing_on() && now - last_recv_tick() >= static_cast<uint32_t>(storm_timing().silence_msec.load()) &&
        !peer_bytes_waiting(transport())) {
      close();
      return;
    }
    if (last_send_tick_ != 0 && now - last_send_tick_ > static_cast<uint32_t>(storm_timing().heartbeat_msec.load()) - 1) {
      qdp_storm::MSG_HEARTBEAT_REQ req;
      req.ie_clientid = storm_->getClientId();
      RefBlock packet;
      int ret = qdp_serialize(packet, 0, req, 0, QEL_COMPRESS_NONE, QDP_HEAD_ROOM);
      if (ret >= 0) ret = write(packet, ISTREAM_WRITEOPT_DEFAULT);
      if (ret < 0) QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "ret >= 0");
    }
  }

  int on_packet(const qdp_head& head, const RefBlock& body, const RefBlock&, const Any& ctx) override;

  int subscribe(const std::vector<std::string>& names) {
    SmartPtr<qdp_storm::MSG_SUBSCRIB_REQ> req(new qdp_storm::MSG_SUBSCRIB_REQ());
    req->ie_names = names;
    return request(*req, client::STORM_UNSUBSCRIB_TIMEOUT_MSEC, Any(static_cast<Object*>(req.get())), QEL_COMPRESS_NONE);
  }

  int unsubscribe(int64_t id) {
    QLG_LOG(1, kFile, __LINE__, "topic id:%llx", static_cast<unsigned long long>(id));
    qdp_storm::MSG_UNSUBSCRIB_REQ req;
    req.ie_topic = id;
    const int ret = request(req, 0, Any(0), QEL_COMPRESS_NONE);
    if (ret < 0) QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "ret >= 0");
    return ret;
  }

  int unsubscribe(int64_t id, const std::string& name) {
    QLG_LOG(1, kFile, __LINE__, "topic:%s id:%llx", name.c_str(), static_cast<unsigned long long>(id));
    qdp_storm::MSG_UNSUBSCRIB_REQ req;
    req.ie_topic = id;
    const int ret = request(req, client::STORM_UNSUBSCRIB_TIMEOUT_MSEC, Any(static_cast<Object*>(new StormUnsubContext(name))),
                            QEL_COMPRESS_NONE);
    if (ret < 0) QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "ret >= 0");
    return ret;
  }

  bool isLive() const { return last_send_tick_ != 0; }
  void detachStorm() { storm_ = nullptr; }
  // Writes an answer packet and counts it until the transport lets go of it; past ANSWERS_HELD
  // the stream holds. The write's result.
  int writeAnswer(RefBlock& packet) {
    answers_taken();
    const int ret = write(packet, ISTREAM_WRITEOPT_DEFAULT);
    if (ret < 0) return ret;
    answers_weight_ += Socket::queued_weight(packet);
    answers_.push_back(std::move(packet));
    if (!holding_ && answers_weight_ > ANSWERS_HELD) {
      holding_ = true;
      hold_packets();
    }
    return ret;
  }
  // Forgets the answers the transport let go of (sent, or dropped), oldest first: the transport
  // sends in order, so the first one it still holds stops the count. Releases the hold once
  // what is left fell to half of ANSWERS_HELD.
  void answers_taken() {
    while (!answers_.empty() && answers_.front().is_fullown()) {
      answers_weight_ -= Socket::queued_weight(answers_.front());
      answers_.pop_front();
    }
    if (holding_ && answers_weight_ <= ANSWERS_HELD / 2) {
      holding_ = false;
      release_packets();
    }
  }

 private:
  // Sends MSG_REGIST_REQ; the request's result.
  int sendRegister();
  // The check at now finds the connection open, unregistered and past its time: opened
  // client_register_msec ago or more, and its registration, if it went out, waiting its full
  // request wait or more. Bytes of the broker waiting unread then (the loop was busy since they
  // came) may hold the answer: the first such check of each wait lets the loop read them and
  // the next check judge, so that a broker that sends without end gets one check more.
  bool registrationOverdue(uint32_t now);
  void onRegisterResponse(const RefBlock& body);
  void onSubscribeResponse(const RefBlock& body, const Any& ctx);
  void onUnsubscribeResponse(const RefBlock& body, const Any& ctx);
  void onPublishTopicResponse(const RefBlock& body, const Any& ctx);

  SmartPtr<StormClient::Pimpl> storm_;  // null after detachStorm
  uint32_t last_send_tick_;             // 0 once closed
  bool registration_sent_ = false;      // this connection's registration went out
  bool registered_ = false;             // the broker accepted it
  uint32_t opened_tick_ = 0;            // when the connection opened
  uint32_t registration_tick_ = 0;      // when the registration went out
  bool unread_excused_ = false;         // this wait gave its one more check for unread bytes
  // The answers written that the transport may still hold (each shares its block with the
  // transport until sent), oldest first, and their weight; holding_: hold_packets taken for them.
  std::deque<RefBlock> answers_;
  size_t answers_weight_ = 0;
  bool holding_ = false;
};

// ---------------------------------------------------------------------------------------------
// StormFatherStream: the dispatch

int StormFatherStream::on_packet(const qdp_head& head, const RefBlock& body, const RefBlock&, const Any& ctx) {
  if (!storm_) return 0;
  SmartPtr<StormFatherStream> self(this);
  switch (head.msgmid) {
    case 0x0000:
      // The broker greets a connection once, when it opens, and closes one that registers
      // twice: the first greeting is answered, later ones are not, pending or answered, so
      // that a broker that greets again and again costs the client nothing but reading.
      if (!registration_sent_ && sendRegister() >= 0) {
        registration_sent_ = true;
        registration_tick_ = now_tick();
        unread_excused_ = false;
      }
      break;
    case qdp_storm::MSG_REGIST_RES::MSGID:
      onRegisterResponse(body);
      break;
    case qdp_storm::MSG_SUBSCRIB_RES::MSGID:
      onSubscribeResponse(body, ctx);
      break;
    case qdp_storm::MSG_UNSUBSCRIB_RES::MSGID:
      onUnsubscribeResponse(body, ctx);
      break;
    case qdp_storm::MSG_PUBLISH_REQ::MSGID:
      storm_->on_father_publish(body);
      break;
    case qdp_storm::MSG_PUBLISH_RES::MSGID:
    case qdp_storm::MSG_SET_RES::MSGID:
    case qdp_storm::MSG_HEARTBEAT_RES::MSGID:
      break;
    case qdp_storm::MSG_SET_REQ::MSGID:
      QLG_LOG(0, kFile, __LINE__, "%s:%hu => me", storm_->remote_ip().c_str(), storm_->remote_port());
      storm_->on_father_set(body);
      break;
    case qdp_storm::MSG_HEARTBEAT_REQ::MSGID: {
      // The broker beats while it holds this connection back (it reads nothing, so requests
      // wait in the kernel behind those it works on) or has its requests in hand unanswered.
      // Either way they are coming: each waits its full time again from this beat, so that a
      // long hold or a busy shard does not cost the connection and what the broker has not read.
      renew_pending(client::STORM_UNSUBSCRIB_TIMEOUT_MSEC);
      qdp_storm::MSG_HEARTBEAT_RES res;
      res.ie_result = 0;
      res.ie_value = storm_->getClientId();
      RefBlock packet;
      int ret = qdp_serialize(packet, head.msgseq, res, head.rev(), QEL_COMPRESS_NONE, QDP_HEAD_ROOM);
      if (ret >= 0) ret = writeAnswer(packet);
      if (ret < 0) QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "ret >= 0");
      break;
    }
    case qdp_storm::MSG_MULTIPUB_REQ::MSGID:
      QLG_LOG(0, kFile, __LINE__, "%s:%hu => me", storm_->remote_ip().c_str(), storm_->remote_port());
      storm_->on_father_multipub(body);
      break;
    case qdp_storm::MSG_PUBLISHTOPIC_RES_ID:
      onPublishTopicResponse(body, ctx);
      break;
    default:
      QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "false");
      break;
  }
  return 0;
}

int StormFatherStream::sendRegister() {
  qdp_storm::MSG_REGIST_REQ req;
  req.ie_clientident = storm_->getClientIdent();
  req.ie_token = storm_->token();
  const int ret = request(req, client::STORM_UNSUBSCRIB_TIMEOUT_MSEC, Any(0), QEL_COMPRESS_NONE);
  if (ret < 0) QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "ret >= 0");
  return ret;
}

void StormFatherStream::onRegisterResponse(const RefBlock& body) {
  qdp_storm::MSG_REGIST_RES res;
  const int ret = qds_unpack(res, body.rd_ptr(), static_cast<int>(body.length()), nullptr, true);
  if (ret < 0) {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "ret >= 0");
    return;
  }
  // A refusal is not a registration, and a connection registers once: the refused one is of no
  // further use, whether the broker closes it or not. The timer reconnects.
  if (res.ie_result < 0) {
    QLG_LOG(3, kFile, __LINE__, "%s:%hu clientident:%s registration refused:%d", storm_->remote_ip().c_str(),
            storm_->remote_port(), storm_->getClientIdent().c_str(), res.ie_result);
    close();
    return;
  }
  registered_ = true;
  storm_->onRegisteSucceed(this, res.ie_clientid);
}

bool StormFatherStream::registrationOverdue(uint32_t now) {
  if (registered_ || !isLive()) return false;
  if (now - opened_tick_ < static_cast<uint32_t>(storm_timing().client_register_msec.load())) return false;
  if (registration_sent_ && now - registration_tick_ < static_cast<uint32_t>(client::STORM_UNSUBSCRIB_TIMEOUT_MSEC))
    return false;
  if (!unread_excused_ && peer_bytes_waiting(transport())) {
    unread_excused_ = true;
    return false;
  }
  return true;
}

void StormFatherStream::onSubscribeResponse(const RefBlock& body, const Any& ctx) {
  qdp_storm::MSG_SUBSCRIB_REQ* req =
      ctx.is_object() ? dynamic_cast<qdp_storm::MSG_SUBSCRIB_REQ*>(ctx.object()) : nullptr;
  if (!req) {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "req != nullptr");
    return;
  }
  SmartPtr<qdp_storm::MSG_SUBSCRIB_REQ> hold(req);
  qdp_storm::MSG_SUBSCRIB_RES res;
  const int ret = qds_unpack(res, body.rd_ptr(), static_cast<int>(body.length()), nullptr, true);
  const bool decoded =
      ret >= 0 && res.ie_result >= 0 && !req->ie_names.empty() && res.ie_topics.size() == req->ie_names.size();
  if (!decoded) {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "decoded");
    storm_->onSubscribeFailed(req->ie_names, ret < 0 ? ret : res.ie_result);
    return;
  }
  for (size_t i = 0; i < req->ie_names.size(); ++i)
    QLG_LOG(2, kFile, __LINE__, "subscribe topic:%s => id:%llx", req->ie_names[i].c_str(),
            static_cast<unsigned long long>(res.ie_topics[i]));
  storm_->onSubscribeResponse(req->ie_names, res.ie_topics);
}

void StormFatherStream::onUnsubscribeResponse(const RefBlock& body, const Any& ctx) {
  if (!ctx.is_object() || !ctx.object()) return;
  StormUnsubContext* unsub = dynamic_cast<StormUnsubContext*>(ctx.object());
  if (!unsub) return;
  SmartPtr<StormUnsubContext> hold(unsub);
  qdp_storm::MSG_UNSUBSCRIB_RES res;
  const int ret = qds_unpack(res, body.rd_ptr(), static_cast<int>(body.length()), nullptr, true);
  storm_->onUnsubscribeAck(unsub->name, ret < 0 ? ret : res.ie_result);
}

void StormFatherStream::onPublishTopicResponse(const RefBlock& body, const Any& ctx) {
  qdp_storm::MSG_PUBLISHTOPIC_REQ* req =
      ctx.is_object() ? dynamic_cast<qdp_storm::MSG_PUBLISHTOPIC_REQ*>(ctx.object()) : nullptr;
  if (!req) {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "req != nullptr");
    return;
  }
  SmartPtr<qdp_storm::MSG_PUBLISHTOPIC_REQ> hold(req);
  qdp_storm::MSG_PUBLISH_RES res;
  const int ret = qds_unpack(res, body.rd_ptr(), static_cast<int>(body.length()), nullptr, true);
  if (ret < 0 || res.ie_result < 0) {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "ret >= 0 && msgres.ie_result >= 0");
    return;
  }
  storm_->onPublishTopicResponse(req->ie_name, res.ie_topic);
}

// ---------------------------------------------------------------------------------------------
// Pimpl: connection

StormClient::Pimpl::Pimpl(const SmartPtr<Reactor>& reactor, const std::string& clientident, const std::string& token,
                          const Any& ctx, OnPublish on_publish, OnSet on_set, std::function<void()> on_registered,
                          std::function<void()> on_closed)
    : reactor_ptr_(reactor),
      clientident_(clientident),
      token_(token),
      ctx_(ctx),
      on_publish_(on_publish),
      on_set_(on_set),
      on_registered_(std::move(on_registered)),
      on_closed_(std::move(on_closed)) {
  timer_ = new Timer(reactor, SmartPtr<TaskQueue>(), static_cast<unsigned>(storm_timing().client_check_msec.load()),
                     true);
}

void StormClient::Pimpl::startTimer() {
  SmartPtr<Timer> timer;
  {
    Guard<Mutex> guard(father_lock_);
    timer = timer_;
  }
  if (!timer) return;
  // The function holds the Pimpl until stop cancels the timer.
  SmartPtr<Pimpl> self(this);
  timer->start([self] { self->tick(); }, true);
}

StormClient::Pimpl::~Pimpl() {}

bool StormClient::Pimpl::on_reactor_thread() const {
  const unsigned long tid = reactor_ptr_ ? reactor_ptr_->thread_id() : 0;
  return tid != 0 && tid == static_cast<unsigned long>(qel_thread_id());
}

SmartPtr<StormFatherStream> StormClient::Pimpl::father() {
  Guard<Mutex> guard(father_lock_);
  return father_;
}

int StormClient::Pimpl::connect(const char* ip, uint16_t port) {
  // The father, its Tcp and the libuv handle belong to the reactor: build them there.
  if (!on_reactor_thread()) {
    // A loop that does not run takes no connection, as it takes no task.
    if (!reactor_ptr_ || !reactor_ptr_->isStart()) return -1;
    // A run on the loop, which no number of tasks waiting refuses.
    SmartPtr<Pimpl> self(this);
    std::string host(ip ? ip : "");
    int result = -1;
    const int ret = reactor_detail::runOnLoop(*reactor_ptr_, [self, host, port, &result] {
      result = self->connect(host.c_str(), port);
    });
    return ret != 0 ? ret : result;
  }
  remote_ip_ = ip ? ip : "";
  remote_port_ = port;
  if (remote_port_ == 0 || remote_ip_.empty() || conn_state_.load() != CONN_NONE) {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "remote_port_ > 0 && !remote_ip_.empty() && conn_state_ == CONN_NONE");
    return -1;
  }
  return doConnect();
}

int StormClient::Pimpl::doConnect() {
  SmartPtr<StormFatherStream> stream(new StormFatherStream(this));
  SmartPtr<StormFatherStream> previous;
  {
    Guard<Mutex> guard(father_lock_);
    previous = father_;
    father_ = stream;
  }
  previous = nullptr;
  SmartPtr<Tcp> tcp(new Tcp(reactor_ptr_, client::STORM_TCP_HEAD_ROOM));
  tcp->link(SmartPtr<IStream>(stream.get()));
  conn_state_.store(CONN_CONNECTING);
  const int ret = tcp->connect(remote_ip_.c_str(), remote_port_);
  if (ret < 0) conn_state_.store(CONN_NONE);
  return ret;
}

int StormClient::Pimpl::reconnect() {
  if (remote_port_ == 0 || remote_ip_.empty() || client_id_.load() != 0) {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "remote_port_ > 0 && !remote_ip_.empty() && client_id_ == 0");
    return 0;
  }
  QLG_LOG(0, kFile, __LINE__, "%s:%hu clientident:%s", remote_ip_.c_str(), remote_port_, clientident_.c_str());
  if (conn_state_.load() != CONN_NONE) {
    QLG_LOG(0, kFile, __LINE__, "%s:%hu clientident:%s reconnecting more than once, skip", remote_ip_.c_str(),
            remote_port_, clientident_.c_str());
    return 0;
  }
  SmartPtr<StormFatherStream> f = father();
  if (!f || f->isLive()) return 0;
  return doConnect();
}

void StormClient::Pimpl::tick() {
  SmartPtr<StormFatherStream> f = father();
  if (f) f->handle_timeout(Any(0));
  if (conn_state_.load() == CONN_NONE && !remote_ip_.empty() && remote_port_ != 0) reconnect();
}

bool StormClient::Pimpl::isCurrentFather(const StormFatherStream* stream) {
  Guard<Mutex> guard(father_lock_);
  return father_ && father_.get() == stream;
}

void StormClient::Pimpl::onConnected(StormFatherStream* stream) {
  if (!isCurrentFather(stream)) {
    QLG_LOG(1, kFile, __LINE__, "ignore stale storm open clientident:%s", clientident_.c_str());
    return;
  }
  conn_state_.store(CONN_CONNECTED);
}

void StormClient::Pimpl::onRegisteSucceed(StormFatherStream* stream, int64_t client_id) {
  if (!isCurrentFather(stream)) {
    QLG_LOG(1, kFile, __LINE__, "ignore stale storm regist clientident:%s", clientident_.c_str());
    return;
  }
  client_id_.store(client_id);
  conn_state_.store(CONN_REGISTERED);
  resubscribe_all();
  if (on_registered_) on_registered_();
}

void StormClient::Pimpl::onClosed(StormFatherStream* stream) {
  if (!isCurrentFather(stream)) {
    QLG_LOG(1, kFile, __LINE__, "ignore stale storm close clientident:%s", clientident_.c_str());
    return;
  }
  SmartPtr<Pimpl> self(this);
  conn_state_.store(CONN_NONE);
  client_id_.store(0);
  resetTablesOnClose();
  failAllAcks(STORM_ACK_UNCONFIRMED);
  if (on_closed_) on_closed_();
}

int StormClient::Pimpl::stop() {
  if (reactor_ptr_ && !on_reactor_thread()) {
    // A run on the loop, which no number of tasks waiting refuses, and which runs here, in place,
    // while the loop is stopped: a stop the program asks for always closes. The client holds the
    // reactor, which thus cannot have been released.
    SmartPtr<Pimpl> self(this);
    int result = 0;
    const int ret = reactor_detail::runOnLoop(*reactor_ptr_, [self, &result] { result = self->stopOnReactor(); });
    return ret != 0 ? ret : result;
  }
  if (!reactor_ptr_ || !reactor_ptr_->isStart()) {
    SmartPtr<Timer> timer;
    SmartPtr<StormFatherStream> f;
    {
      Guard<Mutex> guard(father_lock_);
      timer = timer_;
      timer_ = nullptr;
      f = father_;
      father_ = nullptr;
    }
    const bool existed = timer || f;
    if (timer) timer->cancel();
    timer = nullptr;
    if (f) f->detachStorm();
    f = nullptr;
    conn_state_.store(CONN_NONE);
    client_id_.store(0);
    failAllAcks(STORM_ACK_UNCONFIRMED);
    if (!existed) return 0;
    QLG_LOG(4, kFile, __LINE__, "StormClient::stop performed best-effort cleanup after Reactor shutdown");
    return -1;
  }
  return stopOnReactor();
}

int StormClient::Pimpl::stopOnReactor() {
  if (!on_reactor_thread()) QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "reactor_ptr_->thread_id() == qel_thread_id()");
  SmartPtr<Pimpl> self(this);
  SmartPtr<Timer> timer;
  SmartPtr<StormFatherStream> f;
  {
    Guard<Mutex> guard(father_lock_);
    timer = timer_;
    timer_ = nullptr;
    f = father_;
    father_ = nullptr;
  }
  if (timer) timer->cancel();
  timer = nullptr;
  if (f) f->close();
  f = nullptr;
  conn_state_.store(CONN_NONE);
  failAllAcks(STORM_ACK_UNCONFIRMED);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Pimpl: acknowledgements and tables

void StormClient::Pimpl::completeAcks(AckMap& map, const std::string& name, int code) {
  auto it = map.find(name);
  if (it == map.end()) return;
  std::vector<Ack> acks(std::move(it->second));
  map.erase(it);
  for (Ack& ack : acks) ack(code);
}

void StormClient::Pimpl::failAllAcks(int code) {
  AckMap subs;
  AckMap unsubs;
  subs.swap(subscribe_acks_);
  unsubs.swap(unsubscribe_acks_);
  for (auto& entry : subs)
    for (Ack& ack : entry.second) ack(code);
  for (auto& entry : unsubs)
    for (Ack& ack : entry.second) ack(code);
}

void StormClient::Pimpl::resetTablesOnClose() {
  Guard<Mutex> guard(mutex_);
  for (auto& entry : topics_) entry.second = 0;
  for (const std::string& name : cancelled_) purge_.insert(name);
  for (const auto& entry : unsubscribe_acks_) purge_.insert(entry.first);
  cancelled_.clear();
}

void StormClient::Pimpl::clearPurge(const std::string& name) {
  Guard<Mutex> guard(mutex_);
  purge_.erase(name);
}

int64_t StormClient::Pimpl::getTopicId(const std::string& name) {
  Guard<Mutex> guard(mutex_);
  auto it = topics_.find(name);
  return it == topics_.end() ? 0 : it->second;
}

int StormClient::Pimpl::subscribe(const std::string& name, Ack ack) {
  if (!father()) {
    if (ack) ack(STORM_ACK_UNCONFIRMED);
    return -1;
  }
  if (!on_reactor_thread()) {
    SmartPtr<Pimpl> self(this);
    const int ret = reactor_ptr_->delegate(false, "subscribe", [self, name, ack] { self->subscribeOnReactor(name, ack); });
    if (ret != 0 && ack) ack(ret);
    return ret;
  }
  return subscribeOnReactor(name, std::move(ack));
}

int StormClient::Pimpl::subscribeOnReactor(const std::string& name, Ack ack) {
  {
    Guard<Mutex> guard(mutex_);
    topics_.emplace(name, 0);
    cancelled_.erase(name);
    purge_.erase(name);
  }
  completeAcks(unsubscribe_acks_, name, STORM_ACK_UNCONFIRMED);
  if (ack) subscribe_acks_[name].push_back(std::move(ack));
  SmartPtr<StormFatherStream> f = father();
  if (conn_state_.load() != CONN_REGISTERED || !f) return 0;
  const int ret = f->subscribe(std::vector<std::string>{name});
  if (ret < 0) completeAcks(subscribe_acks_, name, ret);
  return ret;
}

int StormClient::Pimpl::unsubscribe(int64_t topic) {
  if (topic == 0) return -1;
  SmartPtr<StormFatherStream> f = father();
  if (!f || conn_state_.load() != CONN_REGISTERED) return -1;
  if (!on_reactor_thread()) {
    SmartPtr<Pimpl> self(this);
    return reactor_ptr_->delegate(false, "unsubscribe", [self, topic] { self->unsubscribe(topic); });
  }
  std::string found;
  bool has = false;
  {
    Guard<Mutex> guard(mutex_);
    for (auto it = topics_.begin(); it != topics_.end(); ++it) {
      if (it->second == topic) {
        found = it->first;
        has = true;
        topics_.erase(it);
        break;
      }
    }
  }
  if (has) completeAcks(subscribe_acks_, found, STORM_ACK_UNCONFIRMED);
  return f->unsubscribe(topic);
}

int StormClient::Pimpl::unsubscribeByName(const std::string& name, Ack ack) {
  if (!on_reactor_thread()) {
    SmartPtr<Pimpl> self(this);
    const int ret = reactor_ptr_ ? reactor_ptr_->delegate(false, "unsubscribeByName",
                                                          [self, name, ack] { self->unsubscribeByNameOnReactor(name, ack); })
                                 : -1;
    if (ret != 0) {
      if (ack) ack(ret);
      return ret;
    }
    return 0;
  }
  return unsubscribeByNameOnReactor(name, std::move(ack));
}

int StormClient::Pimpl::unsubscribeByNameOnReactor(const std::string& name, Ack ack) {
  const bool live = conn_state_.load() == CONN_REGISTERED && father();
  bool found = false;
  int64_t id = 0;
  bool cancelled = false;
  {
    Guard<Mutex> guard(mutex_);
    auto it = topics_.find(name);
    if (it != topics_.end()) {
      found = true;
      id = it->second;
      topics_.erase(it);
    }
    if (found && id == 0 && live) {
      cancelled_.insert(name);
      cancelled = true;
    } else {
      cancelled_.erase(name);
    }
    if (found && !live) purge_.insert(name);
  }
  completeAcks(subscribe_acks_, name, STORM_ACK_UNCONFIRMED);
  if (cancelled) {
    if (ack) unsubscribe_acks_[name].push_back(std::move(ack));
    return 0;
  }
  if (found && id != 0 && live) {
    if (ack) unsubscribe_acks_[name].push_back(std::move(ack));
    return sendUnsubscribe(name, id);
  }
  if (ack) ack(0);
  return 0;
}

int StormClient::Pimpl::sendUnsubscribe(const std::string& name, int64_t id) {
  unsubscribe_acks_[name];
  SmartPtr<StormFatherStream> f = father();
  const int ret = f ? f->unsubscribe(id, name) : -1;
  if (ret < 0) completeAcks(unsubscribe_acks_, name, ret);
  return ret;
}

int StormClient::Pimpl::resubscribe_all() {
  SmartPtr<StormFatherStream> f = father();
  if (!f || conn_state_.load() != CONN_REGISTERED) return -1;
  std::vector<std::string> names;
  {
    Guard<Mutex> guard(mutex_);
    for (const auto& entry : topics_) names.push_back(entry.first);
    for (auto it = purge_.begin(); it != purge_.end();) {
      if (topics_.count(*it)) {
        it = purge_.erase(it);
      } else {
        cancelled_.insert(*it);
        names.push_back(*it);
        ++it;
      }
    }
  }
  if (names.empty()) return 0;
  const int ret = f->subscribe(names);
  if (ret < 0) onSubscribeFailed(names, ret);
  return ret;
}

void StormClient::Pimpl::onSubscribeResponse(const std::vector<std::string>& names, const std::vector<int64_t>& ids) {
  if (names.size() != ids.size()) {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "names.size() == ids.size()");
    return;
  }
  std::vector<std::string> confirmed;
  std::vector<std::pair<std::string, int64_t>> late;
  {
    Guard<Mutex> guard(mutex_);
    for (size_t i = 0; i < names.size(); ++i) {
      if (cancelled_.erase(names[i])) {
        late.emplace_back(names[i], ids[i]);
        continue;
      }
      auto it = topics_.find(names[i]);
      if (it == topics_.end()) continue;
      it->second = ids[i];
      confirmed.push_back(names[i]);
    }
  }
  for (const std::string& name : confirmed) completeAcks(subscribe_acks_, name, 0);
  for (const auto& entry : late) {
    QLG_LOG(1, kFile, __LINE__, "cancelled topic:%s late id:%llx, unsubscribing", entry.first.c_str(),
            static_cast<unsigned long long>(entry.second));
    if (entry.second != 0) {
      if (!father() || conn_state_.load() != CONN_REGISTERED)
        completeAcks(unsubscribe_acks_, entry.first, STORM_ACK_UNCONFIRMED);
      else
        sendUnsubscribe(entry.first, entry.second);
    } else {
      clearPurge(entry.first);
      completeAcks(unsubscribe_acks_, entry.first, 0);
    }
  }
}

void StormClient::Pimpl::onSubscribeFailed(const std::vector<std::string>& names, int code) {
  for (const std::string& name : names) {
    bool was_cancelled;
    {
      Guard<Mutex> guard(mutex_);
      was_cancelled = cancelled_.erase(name) != 0;
    }
    completeAcks(subscribe_acks_, name, code < 0 ? code : STORM_ACK_UNCONFIRMED);
    if (was_cancelled) completeAcks(unsubscribe_acks_, name, 0);
  }
}

void StormClient::Pimpl::onUnsubscribeAck(const std::string& name, int code) {
  if (code >= 0) clearPurge(name);
  completeAcks(unsubscribe_acks_, name, code);
}

void StormClient::Pimpl::onPublishTopicResponse(const std::string& name, int64_t topic) {
  Guard<Mutex> guard(mutex_);
  topics_[name] = topic;
}

// ---------------------------------------------------------------------------------------------
// Pimpl: publishing

namespace {
std::vector<uint8_t> bytes_of(const void* data, size_t length) {
  if (!data || length == 0) return std::vector<uint8_t>();
  const uint8_t* p = static_cast<const uint8_t*>(data);
  return std::vector<uint8_t>(p, p + length);
}
}  // namespace

int StormClient::Pimpl::publish(int64_t topic, const void* data, size_t length, int flag) {
  qdp_storm::MSG_PUBLISH_REQ req;
  req.ie_topic = topic;
  req.ie_publisher = client_id_.load();
  req.ie_flag = flag;
  req.ie_data = bytes_of(data, length);
  RefBlock packet;
  const int ret = qdp_serialize(packet, 0, req, 0, QEL_COMPRESS_NONE, 0);
  if (ret < 0) {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "ret >= 0");
    return ret;
  }
  return publish_up(topic, packet);
}

int StormClient::Pimpl::publish(const std::vector<int64_t>& topics, const void* data, size_t length) {
  qdp_storm::MSG_MULTIPUB_REQ req;
  req.ie_topics = topics;
  // The publisher is named as in the single-topic publish: the broker checks it.
  req.ie_publisher = client_id_.load();
  req.ie_data = bytes_of(data, length);
  RefBlock packet;
  const int ret = qdp_serialize(packet, 0, req, 0, QEL_COMPRESS_NONE, 0);
  if (ret < 0) {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "ret >= 0");
    return ret;
  }
  return publish_up(topics, packet);
}

int StormClient::Pimpl::set(int64_t topic, const std::string& name, int64_t version, int64_t owner, int64_t extra,
                            const void* data, uint32_t length) {
  qdp_storm::MSG_SET_REQ req;
  req.ie_topic = topic;
  req.ie_name = name;
  req.ie_value.ie_version = version;
  req.ie_value.ie_tick = 0;
  req.ie_value.ie_owner = owner;
  req.ie_value.ie_extra = extra;
  req.ie_value.ie_data = bytes_of(data, length);
  RefBlock packet;
  const int ret = qdp_serialize(packet, 0, req, 0, QEL_COMPRESS_NONE, 0);
  if (ret < 0) {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "ret >= 0");
    return ret;
  }
  return publish_up(topic, packet);
}

int StormClient::Pimpl::publish_up(int64_t, RefBlock& packet) { return push_up(packet); }

int StormClient::Pimpl::publish_up(const std::vector<int64_t>&, RefBlock& packet) { return push_up(packet); }

int StormClient::Pimpl::push_up(RefBlock& packet) {
  SmartPtr<StormFatherStream> f = father();
  if (!f || conn_state_.load() != CONN_REGISTERED) return -1;
  if (on_reactor_thread()) return f->push_up(packet);
  RefBlock moved(std::move(packet));
  // A refused hand-over is the caller's to see.
  return reactor_ptr_->delegate(false, "publish_up", [f, moved]() mutable {
    if (f) f->push_up(moved);
  });
}

// ---------------------------------------------------------------------------------------------
// Pimpl: delivery

void StormClient::Pimpl::on_father_publish(const RefBlock& body) {
  qdp_storm::MSG_PUBLISH_REQ msg;
  const int ret = qds_unpack(msg, body.rd_ptr(), static_cast<int>(body.length()), nullptr, true);
  if (ret < 0) {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "ret >= 0");
    QLG_LOG(4, kFile, __LINE__, "%s:%hu MSG_PUBLISH_REQ unpack:0x%x", remote_ip_.c_str(), remote_port_,
            static_cast<unsigned>(ret));
    return;
  }
  const uint32_t length = static_cast<uint32_t>(msg.ie_data.size());
  if (msg.ie_flag & 1) {
    std::string name;
    bool found = false;
    {
      Guard<Mutex> guard(mutex_);
      for (const auto& entry : topics_) {
        if (entry.second != 0 && entry.second == msg.ie_topic) {
          name = entry.first;
          found = true;
          break;
        }
      }
    }
    if (found)
      QLG_LOG(2, kFile, __LINE__, "%s:%hu topic:%s size:%u", remote_ip_.c_str(), remote_port_, name.c_str(), length);
    else
      QLG_LOG(2, kFile, __LINE__, "%s:%hu topicid:%lld size:%u", remote_ip_.c_str(), remote_port_,
              static_cast<long long>(msg.ie_topic), length);
  }
  if (on_publish_)
    on_publish_(ctx_, 1, &msg.ie_topic, msg.ie_publisher, length ? msg.ie_data.data() : nullptr, length);
}

void StormClient::Pimpl::on_father_multipub(const RefBlock& body) {
  qdp_storm::MSG_MULTIPUB_REQ msg;
  const int ret = qds_unpack(msg, body.rd_ptr(), static_cast<int>(body.length()), nullptr, true);
  if (ret < 0) {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "ret >= 0");
    return;
  }
  // Empty lists pass a null pointer and a count of 0: nothing indexes an empty vector.
  if (on_publish_)
    on_publish_(ctx_, static_cast<int>(msg.ie_topics.size()), msg.ie_topics.empty() ? nullptr : msg.ie_topics.data(),
                msg.ie_publisher, msg.ie_data.empty() ? nullptr : msg.ie_data.data(),
                static_cast<uint32_t>(msg.ie_data.size()));
}

void StormClient::Pimpl::on_father_set(const RefBlock& body) {
  qdp_storm::MSG_SET_REQ msg;
  const int ret = qds_unpack(msg, body.rd_ptr(), static_cast<int>(body.length()), nullptr, true);
  if (ret < 0) {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "ret >= 0");
    return;
  }
  if (on_set_)
    on_set_(ctx_, msg.ie_topic, msg.ie_name, msg.ie_value.ie_version, msg.ie_value.ie_tick, msg.ie_value.ie_owner,
            msg.ie_value.ie_extra, msg.ie_value.ie_data);
}

// ---------------------------------------------------------------------------------------------
// StormClient

StormClient::StormClient(const SmartPtr<Reactor>& reactor, const std::string& clientident, const std::string& token,
                         const Any& ctx, OnPublish on_publish, OnSet on_set, std::function<void()> on_registered,
                         std::function<void()> on_closed)
    : pimpl_(new Pimpl(reactor, clientident, token, ctx, on_publish, on_set, std::move(on_registered),
                       std::move(on_closed))) {
  pimpl_->startTimer();
}

StormClient::~StormClient() {
  pimpl_->stop();
  pimpl_ = nullptr;
}

int StormClient::connect(const char* ip, uint16_t port) { return pimpl_->connect(ip, port); }
int StormClient::stop() { return pimpl_->stop(); }
std::string StormClient::getClientIdent() const { return pimpl_->getClientIdent(); }
int64_t StormClient::getClientId() const { return pimpl_->getClientId(); }
int StormClient::subscribe(const std::string& name) { return pimpl_->subscribe(name, Ack()); }
int StormClient::subscribe(const std::string& name, Ack ack) { return pimpl_->subscribe(name, std::move(ack)); }
int64_t StormClient::getTopicId(const std::string& name) { return pimpl_->getTopicId(name); }
int StormClient::unsubscribe(int64_t topic) { return pimpl_->unsubscribe(topic); }
int StormClient::unsubscribe(const std::string& name, Ack ack) {
  return pimpl_->unsubscribeByName(name, std::move(ack));
}
int StormClient::publish(int64_t topic, const void* data, size_t length, int flag) {
  return pimpl_->publish(topic, data, length, flag);
}
int StormClient::publish(const std::vector<int64_t>& topics, const void* data, size_t length) {
  return pimpl_->publish(topics, data, length);
}
int StormClient::set(int64_t topic, const std::string& name, int64_t version, int64_t owner, int64_t extra,
                     const void* data, uint32_t length) {
  return pimpl_->set(topic, name, version, owner, extra, data, length);
}
OKT_QEL_COMPRESS StormClient::default_cps() const { return pimpl_->default_cps(); }
void StormClient::default_cps(OKT_QEL_COMPRESS cps) { pimpl_->default_cps(cps); }

// ---------------------------------------------------------------------------------------------
// StormStreamAdapter

namespace {
void put_be64(uint8_t* p, int64_t v) {
  const uint64_t u = static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(u >> (56 - 8 * i));
}
}  // namespace

StormStreamAdapter::StormStreamAdapter(int64_t topic, const qdp_storm_peer& peer, const SmartPtr<StormClient>& client)
    : topic_(topic), peer_(peer), client_(client) {}

int StormStreamAdapter::write(RefBlock& data, OKT_ISTREAM_WRITEOPT) {
  if (!client_) return QEL_ERR_PREV_NULL;
  const size_t kPrefix = 16;
  RefBlock out;
  uint8_t* p = nullptr;
  if (data.prespace() >= kPrefix) {
    data.rd_ptr(-static_cast<int>(kPrefix));
    // Copy-on-write: a block other holders share is copied before the prefix goes in.
    p = data.rd_ptr_cow();
    out = data;
  } else {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "false");
    static ObjectCounter counter("write");
    out = BlockPool::acquire_dblock(data.length() + kPrefix, counter);
    if (out.space() < data.length() + kPrefix) return QEL_ERR_NOMEM;
    p = out.wr_ptr_cow();
    out.wr_ptr(static_cast<int>(kPrefix));
    if (data.length()) out.copy(data.rd_ptr(), data.length());
  }
  if (!p) return QEL_ERR_NOMEM;
  put_be64(p, peer_.first);
  put_be64(p + 8, peer_.second);
  const int ret = client_->publish(topic_, out.rd_ptr(), out.length(), 0);
  if (ret < 0) QLG_LOG(4, kFile, __LINE__, "ret:0x%x", static_cast<unsigned>(ret));
  return ret;
}

}  // namespace qdp
}  // namespace qel
