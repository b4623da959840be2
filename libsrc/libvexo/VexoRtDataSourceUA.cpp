// The OPC UA source on open62541. All do* functions run on the source's queue, one at a time;
// the client's data-change and delete callbacks run inside client calls made there.
#include "VexoRtDataSourceUA.h"

#include <errno.h>
#include <float.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <open62541/client_highlevel_async.h>
#include <open62541/client_subscriptions.h>

#include <limits>

#include "qel/qel_log.h"
#include "qel/qel_logger.h"
#include "qel/qel_time.h"

namespace {

const char kFile[] = "libsrc/libvexo/VexoRtDataSourceUA";
const int kTickMsec = 100;
// How often a client whose channel has closed begins a new connection, in time that passed
// (the ticks come late while the workers are busy).
const uint64_t kReconnectMsec = 1000;
const uint32_t kBadNoSubscription = 0x80790000u;
const uint32_t kBadSubscriptionIdInvalid = 0x80280000u;
const uint32_t kBadUnexpectedError = 0x80010000u;
// Quality of every cached value a group read delivers while the session is not activated.
const uint8_t kLostSessionQuality = 0x80;
// How the client library's warning begins when it drops its session inside an answer that says
// the session is gone (BadSessionClosed, BadSessionIdInvalid), and how the one begins that follows
// at once when that answer was an ActivateSession's: the library then cleans up once more itself,
// after the answer, and begins a new session.
const char kSessionDropped[] = "Session no longer valid";
const char kActivationRefused[] = "Session to be activated no longer exists";
// How the client library's debug record of each answer it decodes reads; its argument is the
// answer's type name.
const char kDecoding[] = "Decode a message of type %s";
static_assert(UA_LOGLEVEL <= 200, "the client library hands its debug records to the log bridge");

uint8_t qualityOfStatus(UA_StatusCode status) {
  if (status & 0x80000000u) return 0x80;
  if (status & 0x40000000u) return 0x40;
  return 0xC0;
}

// The status a publish answer of the client library's warning names when it tells that the
// server holds no subscription of this session any more; null for any other message.
const char* subscriptionGoneStatus(const char* msg, va_list args) {
  static const char kReceived[] = "Received ";
  if (strncmp(msg, kReceived, sizeof(kReceived) - 1) != 0) return nullptr;
  char text[256];
  va_list copy;
  va_copy(copy, args);
  vsnprintf(text, sizeof(text), msg, copy);
  va_end(copy);
  if (strstr(text, "BadNoSubscription")) return "BadNoSubscription";
  if (strstr(text, "BadSubscriptionIdInvalid")) return "BadSubscriptionIdInvalid";
  return nullptr;
}

// Whether the client library's debug record says it decodes an answer to a publish request.
bool decodesPublishAnswer(const char* msg, va_list args) {
  if (strcmp(msg, kDecoding) != 0) return false;
  va_list copy;
  va_copy(copy, args);
  const char* type = va_arg(copy, const char*);
  va_end(copy);
  return type && strcmp(type, "PublishResponse") == 0;
}

}  // namespace

// Log bridge: warnings, errors and fatal messages of the client library go to the framework log.
// The client library answers a publish refused for want of the subscription only with a warning
// (and keeps publishing, a hundred refusals a second), says only so that it dropped its session
// inside an answer, and tells of a publish answered (data or a keep-alive) only in its debug
// record of the answer's type: the source learns of all three here.
void VexoRtDataSourceUA::exportLog(void* context, UA_LogLevel level, UA_LogCategory, const char* msg,
                                   va_list args) {
  auto* self = static_cast<VexoRtDataSourceUA*>(context);
  if (level == UA_LOGLEVEL_DEBUG) {
    if (self && msg && decodesPublishAnswer(msg, args)) self->publish_answered_ = true;
    return;
  }
  unsigned qlevel = static_cast<unsigned>(level) / 100 - 1;
  if (qlevel <= 2) return;
  if (self && msg) {
    if (const char* status = subscriptionGoneStatus(msg, args)) self->noteSubscriptionGone(status);
    if (strncmp(msg, kSessionDropped, sizeof(kSessionDropped) - 1) == 0) self->session_dropped_ = true;
    if (strncmp(msg, kActivationRefused, sizeof(kActivationRefused) - 1) == 0) self->session_dropped_ = false;
  }
  qlg_vlog(qlevel, "exportLog", kFile, __LINE__, msg, args);
}

namespace {

void copyText(char* dst, size_t room, const char* src, size_t len) {
  size_t n = len < room - 1 ? len : room - 1;
  memcpy(dst, src, n);
  dst[n] = 0;
}

UA_NodeId stringNode(uint16_t ns, const char* id) {
  return UA_NODEID_STRING(ns, const_cast<char*>(id ? id : ""));
}

// Fills the Read entries of a request; the node ids borrow the given texts.
UA_ReadResponse readNodes(UA_Client* client, const std::vector<std::pair<uint16_t, const char*>>& nodes) {
  std::vector<UA_ReadValueId> ids(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    UA_ReadValueId_init(&ids[i]);
    ids[i].nodeId = stringNode(nodes[i].first, nodes[i].second);
    ids[i].attributeId = UA_ATTRIBUTEID_VALUE;
  }
  UA_ReadRequest request;
  UA_ReadRequest_init(&request);
  request.nodesToRead = ids.data();
  request.nodesToReadSize = ids.size();
  return UA_Client_Service_read(client, request);
}

}  // namespace

// Both conversions work in 128 bits: a server may send any 64-bit DateTime, and near the ends of
// the range the epoch shift alone would leave 64 bits. A result beyond int64 is clamped.
namespace {
int64_t clampToInt64(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}
}  // namespace

int64_t convertUADateTimeToQelTimestamp(int64_t t) {
  return clampToInt64((static_cast<__int128>(t) - 116444736000000000LL) / 10 - 946684800000000LL);
}

int64_t convertQelTimestampToUADateTime(int64_t us) {
  return clampToInt64(static_cast<__int128>(us) * 10 + 125911584000000000LL);
}

bool vexoCacheIsFresh(int64_t last, int64_t now, int span_msec) {
  // A read stamped after now (the wall clock stepped back) is stale: otherwise the cache would
  // answer with it for as long as the step.
  return last != 0 && span_msec > 0 && now >= last && static_cast<int64_t>(span_msec) * 1000 >= now - last;
}

int getTypeIndex(const UA_DataType* type) {
  // The standard types are one array: an address inside it is its own index.
  const uintptr_t first = reinterpret_cast<uintptr_t>(&UA_TYPES[0]);
  const uintptr_t at = reinterpret_cast<uintptr_t>(type);
  if (!type || at < first || at >= first + UA_TYPES_COUNT * sizeof(UA_DataType)) return -1;
  if ((at - first) % sizeof(UA_DataType) != 0) return -1;
  return static_cast<int>((at - first) / sizeof(UA_DataType));
}

_VEXO_DATATYPE mapUADataTypeNodeIdToVexoDataType(uint16_t ns, bool numeric, uint32_t number) {
  if (ns != 0 || !numeric) return VEXO_DATATYPE_OTHER;
  if ((number >= 1 && number <= 11) || (number >= 26 && number <= 28) || number == 50) return VEXO_DATATYPE_NUMBER;
  if (number == 12) return VEXO_DATATYPE_STRING;
  if (number == 13 || number == 294) return VEXO_DATATYPE_DATETIME;
  return VEXO_DATATYPE_OTHER;
}

// ---- life

VexoRtDataSourceUA::VexoRtDataSourceUA(const qel::SmartPtr<qel::Reactor>& reactor,
                                       const qel::SmartPtr<qel::Scheduler>& scheduler, const char* url,
                                       int sample_msec, uint32_t)
    : VexoRtDataSourceBase(scheduler, "VexoRtDataSourceUA"), reactor_(reactor), url_(url ? url : ""),
      client_(nullptr), elapsed_msec_(0), reconnect_checked_ms_(0), handshake_ms_(0), handshake_step_(0),
      session_up_(false), session_dropped_(false), sample_msec_(sample_msec), last_poll_result_(-1), subscription_id_(0),
      lost_subscription_id_(0), subscription_gone_(nullptr), subscription_silent_(false), publish_answered_(false),
      probe_sent_ms_(0), probe_request_id_(0), probe_answered_(false), revised_publish_msec_(0),
      revised_keep_alive_(0), support_subscribe_(false) {}

VexoRtDataSourceUA::~VexoRtDataSourceUA() {
  if (client_.load()) QLG_ASSERT_FAILED("~VexoRtDataSourceUA", kFile, __LINE__, "should call destroy first to cleanup");
}

int VexoRtDataSourceUA::init() {
  int ret = 0;
  int r = delegate(true, "init", [this, &ret] { ret = doInit(); });
  return r < 0 ? r : ret;
}

void VexoRtDataSourceUA::destroy() {
  delegate(true, "destroy", [this] { doDestroy(true); });
}

bool VexoRtDataSourceUA::isSourceValid() {
  if (!client_.load(std::memory_order_acquire)) return false;
  bool valid = false;
  delegate(true, "isSourceValid", [this, &valid] { valid = doIsSourceValid(); });
  return valid;
}

int VexoRtDataSourceUA::doInit() {
  UA_Client* client = UA_Client_new();
  if (!client) {
    QLG_WRITE(4, kFile, __LINE__, "Failed to connect to OPC UA server", url_, sample_msec_, false);
    return VEXO_ERR_CONNECT_FAILED;
  }
  UA_ClientConfig* config = UA_Client_getConfig(client);
  UA_ClientConfig_setDefault(config);
  if (config->logging) {
    config->logging->log = exportLog;
    config->logging->context = this;
  }
  config->timeout = sample_msec_ > 0 && sample_msec_ / 2 > 200 ? static_cast<UA_UInt32>(sample_msec_ / 2) : 200;
  config->subscriptionInactivityCallback = _subscriptionInactivityCallback;
  // The ticks drive the client late whenever the workers are busy: its silence check and its
  // request time-outs must come after it has read what arrived meanwhile.
  loop_.reset(new VexoUaReadFirstLoop(config->eventLoop));
  UA_StatusCode status = UA_Client_connect(client, url_.c_str());
  if (status != UA_STATUSCODE_GOOD) {
    QLG_WRITE(4, kFile, __LINE__, "Failed to connect to OPC UA server", url_, sample_msec_,
              support_subscribe_.load());
    UA_Client_disconnect(client);
    UA_Client_delete(client);
    loop_.reset();
    client_.store(nullptr);
    return VEXO_ERR_CONNECT_FAILED;
  }
  client_.store(client, std::memory_order_release);
  session_up_ = true;
  timer_ = new qel::Timer(reactor_, qel::SmartPtr<qel::TaskQueue>(this), kTickMsec, true);
  if (sample_msec_ < 1) {
    support_subscribe_.store(false);
    subscription_id_ = 0;
    QLG_LOG(1, kFile, __LINE__, "OPC UA sync-read mode (sample==0); subscription disabled");
  } else if (createSubscription(4) == 0) {
    support_subscribe_.store(true, std::memory_order_release);
  } else {
    support_subscribe_.store(false);
    subscription_id_ = 0;
    QLG_LOG(3, kFile, __LINE__, "OPC UA subscription disabled; fallback to polling");
  }
  qel::SmartPtr<VexoRtDataSourceUA> self(this);
  int ret = timer_->start([self] { self->handleSampleTimer(); }, true);
  // A source that cannot tick leaves no session, subscription or client behind.
  if (ret < 0) doDestroy(true);
  return ret;
}

void VexoRtDataSourceUA::handleSampleTimer() {
  UA_Client* client = client_.load();
  if (!client) return;
  // The client library reads the server's FIN as a read of no bytes, and takes it for a
  // spurious wake-up when errno, which such a read leaves as it was, still holds EAGAIN or EINTR
  // from an earlier call on this worker (another task's non-blocking call, a polled semaphore):
  // the connection would then stay half-closed with its session shown activated, and nothing
  // sent on it. Pumped with errno clear, the FIN is seen at this tick and the channel closed
  // at the next.
  errno = 0;
  UA_Client_run_iterate(client, 0);
  const uint64_t now_ms = qel_tick();
  session_up_ = doIsSourceValid();
  // Publish answers and the keep-alive watch run inside run_iterate; what they found is acted on
  // here, outside the client library's callbacks.
  if (session_dropped_) beginSessionAnew(client);
  if (probe_sent_ms_ != 0) judgeSilence(client, now_ms);
  if (subscription_silent_) askWhetherServerAnswers(client, now_ms);
  if (subscription_gone_) subscriptionLost(subscription_gone_, true);
  if (now_ms - reconnect_checked_ms_ >= kReconnectMsec) {
    reconnect_checked_ms_ = now_ms;
    reconnectIfClosed(client);
  }
  elapsed_msec_ += kTickMsec;
  int period = sample_msec_ < 1 ? 1000 : sample_msec_;
  if (elapsed_msec_ < period) return;
  elapsed_msec_ = 0;

  // A deletion the server leaves unanswered would be waited on as long again for every further
  // tag, with every caller of this source queued behind: the others wait for the next period.
  bool answered = true;
  for (auto it = tags_.begin(); it != tags_.end() && answered;) {
    if ((*it)->__get_ref_count() == 1) {
      QLG_WRITE(0, kFile, __LINE__, "Removing unreferenced tag", static_cast<int>((*it)->ns_), (*it)->id_);
      auto next = std::next(it);
      answered = releaseTag(it) != UA_STATUSCODE_BADTIMEOUT;
      it = next;
    } else {
      ++it;
    }
  }
  if (answered) retryPendingReleases();

  if (support_subscribe_.load()) {
    if (subscription_id_ == 0) {
      dropLostSubscription();
      if (lost_subscription_id_ == 0) remakeSubscription();
      return;
    }
    for (const auto& tag : tags_)
      if (tag->monitored_item_id_.i64() == 0 && subscribe(tag) == 0) doReadTagValue(tag);
    return;
  }
  if (sample_msec_ >= 1 && !tags_.empty()) last_poll_result_ = doReadTagSetValue(std::vector<VexoRtDataTagPtr>(tags_.begin(), tags_.end()));
}

UA_StatusCode VexoRtDataSourceUA::releaseTag(VexoRtDataTagSet::iterator it) {
  VexoRtDataTagPtr tag = *it;
  const UA_StatusCode status = unsubscribe(tag);
  tags_.erase(it);
  // The client library still names the tag as an item's context: keep it alive until the
  // item is gone.
  if (tag->monitored_item_id_.i64() != 0) pending_release_.push_back(tag);
  return status;
}

void VexoRtDataSourceUA::retryPendingReleases() {
  // Without an activated session every deletion would only wait out a reconnection attempt on
  // this worker, once per tag and period; the tags wait, at the latest until the client goes.
  if (pending_release_.empty() || !doIsSourceValid()) return;
  for (auto it = pending_release_.begin(); it != pending_release_.end();) {
    if (unsubscribe(*it) == UA_STATUSCODE_BADTIMEOUT) return;  // the rest in the next period
    if ((*it)->monitored_item_id_.i64() == 0) it = pending_release_.erase(it);
    else ++it;
  }
}

void VexoRtDataSourceUA::doDestroy(bool clear) {
  QLG_WRITE(0, kFile, __LINE__, "Destroying data source UA", clear);
  if (timer_) {
    timer_->cancel();
    timer_ = nullptr;
  }
  for (const auto& tag : tags_) {
    if (unsubscribe(tag) != UA_STATUSCODE_BADTIMEOUT) continue;
    // The server leaves requests unanswered: every further one (the other items, the
    // subscription, the session's close) would wait as long. With the channel closed nothing
    // more is asked, and deleting the client ends what the server still holds.
    UA_Client_disconnectSecureChannelAsync(client_.load());
  }
  if (clear) {
    for (const auto& tag : tags_)
      if (tag->monitored_item_id_.i64() != 0) pending_release_.push_back(tag);
    tags_.clear();
  }
  UA_Client* client = client_.load();
  if (client) {
    UA_ClientConfig* config = UA_Client_getConfig(client);
    if (config && config->logging) config->logging->log = nullptr;
  }
  if (subscription_id_ != 0) {
    const uint32_t id = subscription_id_;
    QLG_WRITE(0, kFile, __LINE__, "Deleting subscription", static_cast<unsigned long>(id));
    // Cleared first: the client library's delete callback then finds no subscription to lose.
    subscription_id_ = 0;
    if (client && doIsSourceValid()) UA_Client_Subscriptions_deleteSingle(client, id);
  }
  lost_subscription_id_ = 0;  // the client's deletion below ends it
  if (client) {
    client_.store(nullptr, std::memory_order_release);
    UA_Client_delete(client);
    loop_.reset();
  }
  // No client library object names these tags any more.
  for (const auto& tag : pending_release_) tag->monitored_item_id_ = qel::Any(0);
  pending_release_.clear();
}

bool VexoRtDataSourceUA::doIsSourceValid() {
  UA_Client* client = client_.load();
  if (!client) return false;
  UA_SecureChannelState channel;
  UA_SessionState session;
  UA_StatusCode connect_status;
  UA_Client_getState(client, &channel, &session, &connect_status);
  return session == UA_SESSIONSTATE_ACTIVATED && connect_status == UA_STATUSCODE_GOOD;
}

UA_Client* VexoRtDataSourceUA::sessionClient() { return doIsSourceValid() ? client_.load() : nullptr; }

void VexoRtDataSourceUA::reconnectIfClosed(UA_Client* client) {
  UA_SecureChannelState channel;
  UA_SessionState session;
  UA_StatusCode connect_status;
  UA_Client_getState(client, &channel, &session, &connect_status);
  const uint64_t now_ms = qel_tick();
  const int step = static_cast<int>(channel) * 16 + static_cast<int>(session);
  if (channel == UA_SECURECHANNELSTATE_CLOSED) {
    // Begins a new connection without waiting for it; the ticks' run_iterate carries it on.
    UA_StatusCode status = UA_Client_connectAsync(client, url_.c_str());
    handshake_ms_ = now_ms;
    handshake_step_ = step;
    QLG_WRITE(0, kFile, __LINE__, "Reconnecting to OPC UA server", url_, static_cast<unsigned long>(status));
    return;
  }
  if ((session == UA_SESSIONSTATE_ACTIVATED && connect_status == UA_STATUSCODE_GOOD) ||
      channel == UA_SECURECHANNELSTATE_CLOSING) {
    handshake_ms_ = 0;
    return;
  }
  // A connection on its way, begun here or by the client library itself after a close. One
  // that a server took and never answers (a hung server, or a hung one that still shares its
  // port with the new one) would be waited on for ever: once no step has been answered for the
  // bound it is closed, and the next check begins anew. Each step waits a tick while the workers
  // are busy, so the whole handshake may well take longer.
  if (handshake_ms_ == 0 || step != handshake_step_) {
    handshake_ms_ = now_ms;
    handshake_step_ = step;
    return;
  }
  const int bound = keepAliveBoundMsec();
  if (now_ms - handshake_ms_ < static_cast<uint64_t>(bound)) return;
  if (3 >= qlg_getlevel())
    qlg_logv(3, "reconnectIfClosed", kFile, __LINE__, "OPC UA connection abandoned, no session within %d ms", bound);
  UA_Client_disconnectSecureChannelAsync(client);
  handshake_ms_ = 0;
}

int VexoRtDataSourceUA::keepAliveBoundMsec() const {
  UA_Client* client = client_.load();
  const int64_t timeout = client ? UA_Client_getConfig(client)->timeout : 0;
  int64_t bound;
  if (revised_publish_msec_ > 0) bound = static_cast<int64_t>(revised_publish_msec_) * revised_keep_alive_;
  else bound = 10LL * (sample_msec_ < 1 ? 1000 : sample_msec_);
  bound += timeout;
  return bound > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(bound);
}

void VexoRtDataSourceUA::beginSessionAnew(UA_Client* client) {
  session_dropped_ = false;
  if (3 >= qlg_getlevel())
    qlg_logv(3, "beginSessionAnew", kFile, __LINE__, "OPC UA session dropped inside an answer, begun anew");
  // Ends the session in the client library once more, outside any answer, with the channel;
  // nothing is asked of the server, whose session is gone. The reconnection check runs at once.
  UA_Client_disconnect(client);
  session_up_ = false;
  handshake_ms_ = 0;
  probe_sent_ms_ = 0;
  reconnect_checked_ms_ = 0;
}

void VexoRtDataSourceUA::askWhetherServerAnswers(UA_Client* client, uint64_t now_ms) {
  subscription_silent_ = false;
  // One question at a time; none without a session to ask on (the connection is being remade).
  if (subscription_id_ == 0 || !session_up_ || probe_sent_ms_ != 0) return;
  UA_ReadValueId item;
  UA_ReadValueId_init(&item);
  item.nodeId = UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER_SERVERSTATUS_STATE);
  item.attributeId = UA_ATTRIBUTEID_VALUE;
  UA_ReadRequest request;
  UA_ReadRequest_init(&request);
  request.requestHeader.timeoutHint = static_cast<UA_UInt32>(keepAliveBoundMsec());
  request.nodesToRead = &item;
  request.nodesToReadSize = 1;
  UA_UInt32 id = 0;
  if (UA_Client_sendAsyncReadRequest(client, &request, _serverAnswered, this, &id) != UA_STATUSCODE_GOOD) return;
  probe_request_id_ = id;
  probe_answered_ = false;
  probe_sent_ms_ = now_ms;
}

void VexoRtDataSourceUA::_serverAnswered(UA_Client*, void* userdata, UA_UInt32 request_id, UA_ReadResponse* response) {
  auto* self = static_cast<VexoRtDataSourceUA*>(userdata);
  if (!self || !response || self->probe_sent_ms_ == 0 || request_id != self->probe_request_id_) return;
  // Whatever the server sent is an answer, a ServiceFault with BadTimeout included. The client
  // library's own verdicts come in a response it made itself, with neither the request's handle
  // nor a time: its time-out of the question leaves the judgement to the tick, and the end of
  // the connection ends the question with it (the reconnection deals with the rest).
  const UA_ResponseHeader& header = response->responseHeader;
  if (header.requestHandle != 0 || header.timestamp != 0) self->probe_answered_ = true;
  else if (header.serviceResult != UA_STATUSCODE_BADTIMEOUT) self->probe_sent_ms_ = 0;
}

void VexoRtDataSourceUA::judgeSilence(UA_Client* client, uint64_t now_ms) {
  if (probe_answered_ && publish_answered_) {
    probe_sent_ms_ = 0;
    return;
  }
  if (now_ms - probe_sent_ms_ >= static_cast<uint64_t>(keepAliveBoundMsec())) subscriptionSilent(client, now_ms);
}

void VexoRtDataSourceUA::subscriptionSilent(UA_Client* client, uint64_t now_ms) {
  const int bound = keepAliveBoundMsec();
  const uint64_t silent_ms = static_cast<uint64_t>(bound) + (now_ms - probe_sent_ms_);
  probe_sent_ms_ = 0;
  if (subscription_id_ == 0 || !session_up_) return;
  if (3 >= qlg_getlevel())
    qlg_logv(3, "subscriptionSilent", kFile, __LINE__, "OPC UA connection closed, subscription:%u silent for %d ms",
             subscription_id_, static_cast<int>(silent_ms));
  // Whatever the connection seems to say, it is taken as dead; a reconnection check begins a new
  // one within a second.
  UA_Client_disconnectSecureChannelAsync(client);
  session_up_ = false;
  handshake_ms_ = 0;
  subscriptionLost("silent past its keep-alive bound", true);
}

// ---- subscriptions

int VexoRtDataSourceUA::createSubscription(unsigned fail_level) {
  UA_CreateSubscriptionRequest request = UA_CreateSubscriptionRequest_default();
  request.requestedPublishingInterval = static_cast<double>(sample_msec_);
  request.requestedLifetimeCount = 10000;
  request.requestedMaxKeepAliveCount = 10;
  request.maxNotificationsPerPublish = 100;
  request.publishingEnabled = true;
  request.priority = 0;
  UA_CreateSubscriptionResponse response =
      UA_Client_Subscriptions_create(client_.load(), request, this, _statusChangeCallback, _deleteSubscriptionCallback);
  if (response.responseHeader.serviceResult != UA_STATUSCODE_GOOD) {
    if (fail_level >= qlg_getlevel())
      qlg_logv(fail_level, "createSubscription", kFile, __LINE__,
               "Failed to create subscription, serviceResult:%s(0x%08X), sample:%dms, revisedPublishingInterval:%f, "
               "revisedLifetimeCount:%u, revisedMaxKeepAliveCount:%u",
               UA_StatusCode_name(response.responseHeader.serviceResult), response.responseHeader.serviceResult,
               sample_msec_, response.revisedPublishingInterval, response.revisedLifetimeCount,
               response.revisedMaxKeepAliveCount);
    subscription_id_ = 0;
    UA_CreateSubscriptionResponse_clear(&response);
    return -1;
  }
  subscription_id_ = response.subscriptionId;
  subscription_gone_ = nullptr;
  subscription_silent_ = false;
  probe_sent_ms_ = 0;
  revised_publish_msec_ = static_cast<int>(response.revisedPublishingInterval);
  revised_keep_alive_ = static_cast<int>(response.revisedMaxKeepAliveCount);
  UA_CreateSubscriptionResponse_clear(&response);
  return 0;
}

void VexoRtDataSourceUA::noteSubscriptionGone(const char* status) {
  // A refusal that arrives while no subscription is made names none of the source's.
  if (subscription_id_ != 0 && !subscription_gone_) subscription_gone_ = status;
}

void VexoRtDataSourceUA::subscriptionLost(const char* reason, bool held_by_client) {
  subscription_gone_ = nullptr;
  if (subscription_id_ == 0) return;
  const uint32_t id = subscription_id_;
  if (3 >= qlg_getlevel())
    qlg_logv(3, "subscriptionLost", kFile, __LINE__, "OPC UA subscription lost, subscription:%u, reason:%s", id,
             reason);
  subscription_id_ = 0;
  if (held_by_client) {
    lost_subscription_id_ = id;
    dropLostSubscription();
  }
}

void VexoRtDataSourceUA::dropLostSubscription() {
  // The server lost it, the client library did not: dropping it there ends its monitored items,
  // whose delete callbacks free the tags for new ones. Without a session the client library
  // drops it itself when it opens a new one (its delete callback clears the id). A deletion that
  // failed otherwise (a time-out on a busy machine) is retried: until it succeeds every tag still
  // names an item of the lost subscription, and a new one would monitor none of them.
  UA_Client* client = client_.load();
  if (lost_subscription_id_ == 0 || !client || !doIsSourceValid()) return;
  UA_StatusCode status = UA_Client_Subscriptions_deleteSingle(client, lost_subscription_id_);
  if (status == UA_STATUSCODE_GOOD || status == kBadSubscriptionIdInvalid) lost_subscription_id_ = 0;
}

void VexoRtDataSourceUA::remakeSubscription() {
  if (!doIsSourceValid() || createSubscription(1) < 0) return;
  int monitored = 0;
  for (const auto& tag : tags_) {
    if (tag->monitored_item_id_.i64() != 0 || subscribe(tag) != 0) continue;
    ++monitored;
    doReadTagValue(tag);
  }
  if (subscription_id_ == 0) return;  // lost again meanwhile, and logged so
  if (3 >= qlg_getlevel())
    qlg_logv(3, "remakeSubscription", kFile, __LINE__,
             "OPC UA subscription remade, subscription:%u, monitored items:%d of %u", subscription_id_, monitored,
             static_cast<unsigned>(tags_.size()));
}

int VexoRtDataSourceUA::subscribe(const VexoRtDataTagPtr& tag) {
  if (!tag) {
    QLG_ASSERT_FAILED("subscribe", kFile, __LINE__, "tag_ptr");
    return -1;
  }
  // Retried in the periodic work once the session and the subscription are back.
  if (subscription_id_ == 0 || !sessionClient()) return -1;
  UA_MonitoredItemCreateRequest request =
      UA_MonitoredItemCreateRequest_default(stringNode(tag->ns_, tag->id_.c_str()));
  request.requestedParameters.samplingInterval = static_cast<double>(sample_msec_);
  UA_MonitoredItemCreateResult result = UA_Client_MonitoredItems_createDataChange(
      client_.load(), subscription_id_, UA_TIMESTAMPSTORETURN_BOTH, request, tag.get(), _dataChangeCallback,
      _deleteMonitoredItemCallback);
  if (result.statusCode == UA_STATUSCODE_GOOD) {
    tag->monitored_item_id_ = qel::Any(static_cast<int64_t>(result.monitoredItemId), false);
    UA_MonitoredItemCreateResult_clear(&result);
    return 0;
  }
  if (result.statusCode == kBadSubscriptionIdInvalid || result.statusCode == kBadNoSubscription) {
    // Every tag's item would fail alike: one line for the subscription, not one per tag.
    subscriptionLost(UA_StatusCode_name(result.statusCode), true);
    UA_MonitoredItemCreateResult_clear(&result);
    return -1;
  }
  if (4 >= qlg_getlevel())
    qlg_logv(4, "subscribe", kFile, __LINE__,
             "Failed to create monitored item for tag: %d:%s, status:%s(0x%08X), subscription:%u, sample:%dms, "
             "revisedSamplingInterval:%f, revisedQueueSize:%u",
             tag->ns_, tag->id_.c_str(), UA_StatusCode_name(result.statusCode), result.statusCode, subscription_id_,
             sample_msec_, result.revisedSamplingInterval, result.revisedQueueSize);
  UA_MonitoredItemCreateResult_clear(&result);
  return -1;
}

UA_StatusCode VexoRtDataSourceUA::unsubscribe(const VexoRtDataTagPtr& tag) {
  if (!tag) {
    QLG_ASSERT_FAILED("unsubscribe", kFile, __LINE__, "tag_ptr");
    return UA_STATUSCODE_GOOD;
  }
  QLG_WRITE(0, kFile, __LINE__, "Unsubscribe tag", static_cast<int>(tag->ns_), tag->id_);
  int64_t item = tag->monitored_item_id_.i64();
  if (item == 0) return UA_STATUSCODE_GOOD;
  UA_Client* client = client_.load();
  if (client && support_subscribe_.load()) {
    // Without a session, or with the subscription lost, the item stays named until the client
    // library ends it (its delete callback); the tag waits meanwhile (see releaseTag).
    if (subscription_id_ == 0 || !doIsSourceValid()) return UA_STATUSCODE_GOOD;
    UA_StatusCode status =
        UA_Client_MonitoredItems_deleteSingle(client, subscription_id_, static_cast<UA_UInt32>(item));
    if (status == UA_STATUSCODE_GOOD) tag->monitored_item_id_ = qel::Any(0);
    else if (status == kBadNoSubscription || status == kBadSubscriptionIdInvalid)
      subscriptionLost(UA_StatusCode_name(status), true);
    return status;
  }
  tag->monitored_item_id_ = qel::Any(0);
  return UA_STATUSCODE_GOOD;
}

int VexoRtDataSourceUA::subscribeTags(std::vector<int>& results, std::vector<VexoRtDataTagPtr>& tags_out,
                                      const _vexo_tag* tags, size_t n) {
  int ret = 0;
  int r = delegate(true, "subscribeTags", [&] { ret = doSubscribeTags(results, tags_out, tags, n); });
  return r < 0 ? r : ret;
}

VexoRtDataTagPtr VexoRtDataSourceUA::subscribeTag(int ns, std::string_view id, _VEXO_DATATYPE type) {
  VexoRtDataTagPtr tag;
  delegate(true, "subscribeTag", [&] { doSubscribeTag(tag, static_cast<uint16_t>(ns), id, type); });
  return tag;
}

int VexoRtDataSourceUA::unsubscribeTag(const VexoRtDataTagPtr& tag) {
  return delegate(true, "unsubscribeTag", [&] { doUnsubscribeTag(tag); });
}

int VexoRtDataSourceUA::doSubscribeTags(std::vector<int>& results, std::vector<VexoRtDataTagPtr>& tags_out,
                                        const _vexo_tag* tags, size_t n) {
  if (tags_out.empty()) tags_out.resize(n);
  if (results.empty()) results.resize(n);
  if (results.size() != n || tags_out.size() != n || !tags) {
    QLG_ASSERT_FAILED("doSubscribeTags", kFile, __LINE__,
                      "result_vec.size() == tags_size && tag_ptrs.size() == tags_size && tags");
    return -1;
  }
  // A stopped source has no client to subscribe with.
  if (!client_.load()) return VEXO_ERR_NOT_CONNECTED;
  int count = 0;
  for (size_t i = 0; i < n; ++i) {
    const char* id = tags[i].id ? tags[i].id : "";
    results[i] = doSubscribeTag(tags_out[i], tags[i].ns, id, static_cast<_VEXO_DATATYPE>(tags[i].data_type));
    if (results[i] >= 0) {
      ++count;
    } else {
      QLG_WRITE(4, kFile, __LINE__, "Failed to subscribe", static_cast<int>(tags[i].ns), id);
    }
  }
  return count;
}

int VexoRtDataSourceUA::doSubscribeTag(VexoRtDataTagPtr& tag_out, uint16_t ns, std::string_view id,
                                       _VEXO_DATATYPE type) {
  auto found = tags_.find(VexoRtDataTagPtrCompare::Key(ns, id));
  if (found != tags_.end()) {
    tag_out = *found;
    return VEXO_TAG_SHARED;
  }
  VexoRtDataTagPtr tag = newTag(ns, id, type);
  if (!tag) return static_cast<int>(0x81010001u);
  if (support_subscribe_.load()) {
    if (subscribe(tag) == 0) {
      doReadTagValue(tag);
    } else {
      QLG_WRITE(4, kFile, __LINE__, "Failed to subscribe tag, will retry:", static_cast<int>(ns), id);
    }
  } else {
    doReadTagValue(tag);
  }
  if (!tags_.insert(tag).second) return -1;
  tag_out = tag;
  return 0;
}

void VexoRtDataSourceUA::doUnsubscribeTag(const VexoRtDataTagPtr& tag) {
  if (!tag) {
    QLG_ASSERT_FAILED("doUnsubscribeTag", kFile, __LINE__, "tag_ptr");
    return;
  }
  auto it = tags_.find(tag);
  if (it != tags_.end() && it->get() == tag.get()) releaseTag(it);
  else unsubscribe(tag);
}

void VexoRtDataSourceUA::_dataChangeCallback(UA_Client*, uint32_t, void*, uint32_t, void* mon_context,
                                             UA_DataValue* value) {
  auto* tag = static_cast<VexoRtDataTag*>(mon_context);
  if (!tag) {
    QLG_LOG(4, kFile, __LINE__, "Invalid tag context");
    return;
  }
  int ret = _readTagValueFromUADataValue(tag->value_, value, tag->ns_, tag->id_.c_str());
  if (!(ret >= 0)) QLG_ASSERT_FAILED("_dataChangeCallback", kFile, __LINE__, "ret >= 0");
}

void VexoRtDataSourceUA::_deleteSubscriptionCallback(UA_Client*, uint32_t sub_id, void* sub_context) {
  auto* self = static_cast<VexoRtDataSourceUA*>(sub_context);
  if (!self) return;
  if (sub_id == self->lost_subscription_id_) self->lost_subscription_id_ = 0;
  // Called for the source's own deletions too, after it has cleared its id.
  if (sub_id == self->subscription_id_) self->subscriptionLost("ended by the client library", false);
}

void VexoRtDataSourceUA::_subscriptionInactivityCallback(UA_Client*, uint32_t sub_id, void* sub_context) {
  auto* self = static_cast<VexoRtDataSourceUA*>(sub_context);
  if (!self || sub_id != self->subscription_id_) return;
  self->subscription_silent_ = true;
  // A report while the subscription is suspect (a publish answered with BadTimeout, or one at the
  // end of the bound) leaves the judgement on what came since the first.
  if (self->probe_sent_ms_ == 0) self->publish_answered_ = false;
}

void VexoRtDataSourceUA::_statusChangeCallback(UA_Client*, uint32_t sub_id, void* sub_context,
                                               UA_StatusChangeNotification* notification) {
  auto* self = static_cast<VexoRtDataSourceUA*>(sub_context);
  // A server sends one only as it ends the subscription for this session: its lifetime ran out,
  // or another session took it over.
  if (self && sub_id == self->subscription_id_)
    self->noteSubscriptionGone(notification ? UA_StatusCode_name(notification->status) : "status change");
}

void VexoRtDataSourceUA::_deleteMonitoredItemCallback(UA_Client*, uint32_t, void*, uint32_t mon_id,
                                                      void* mon_context) {
  auto* tag = static_cast<VexoRtDataTag*>(mon_context);
  if (!tag) {
    QLG_WRITE(4, kFile, __LINE__, "Invalid tag context", static_cast<unsigned long>(mon_id));
    return;
  }
  QLG_WRITE(0, kFile, __LINE__, static_cast<int>(tag->ns_), tag->id_);
  tag->monitored_item_id_ = qel::Any(0);
}

// ---- value conversion

int VexoRtDataSourceUA::_readTagValueFromUADataValue(qel::Any& out, const UA_DataValue* dv, uint16_t ns,
                                                     const char* id) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (!dv) {
    QLG_ASSERT_FAILED("_readTagValueFromUADataValue", kFile, __LINE__, "data_value != nullptr");
    return -1;
  }
  if (!dv->hasValue) {
    out = qel::Any(nan, static_cast<uint8_t>(1), int64_t(0), static_cast<uint16_t>(0));
    QLG_WRITE(4, kFile, __LINE__, static_cast<int>(ns), id, "no value");
    return VEXO_ERR_NO_VALUE;
  }
  // Without a source timestamp the server's stands in; without either, time 0.
  int64_t ts = 0;
  if (dv->hasSourceTimestamp) ts = convertUADateTimeToQelTimestamp(dv->sourceTimestamp);
  else if (dv->hasServerTimestamp) ts = convertUADateTimeToQelTimestamp(dv->serverTimestamp);
  if (ts < 0) ts = 0;
  const UA_Variant& v = dv->value;
  int index = getTypeIndex(v.type);
  uint16_t subtype = index < 0 ? 0xFFFF : static_cast<uint16_t>(index);
  if (!UA_Variant_isScalar(&v)) {
    out = qel::Any(nan, static_cast<uint8_t>(4), ts, subtype);
    QLG_WRITE(4, kFile, __LINE__, static_cast<int>(ns), id, "Non Scalar value, type:",
              static_cast<const void*>(v.type), static_cast<unsigned long>(dv->status));
    return VEXO_ERR_UNSUPPORTED_TYPE;
  }
  double d;
  const void* p = v.data;
  switch (index) {
    case UA_TYPES_STRING: {
      const UA_String* s = static_cast<const UA_String*>(p);
      out = qel::Any(reinterpret_cast<const char*>(s->data), s->length);
      return 0;
    }
    case UA_TYPES_BOOLEAN: d = *static_cast<const UA_Boolean*>(p) ? 1.0 : 0.0; break;
    case UA_TYPES_SBYTE: d = *static_cast<const UA_SByte*>(p); break;
    case UA_TYPES_BYTE: d = *static_cast<const UA_Byte*>(p); break;
    case UA_TYPES_INT16: d = *static_cast<const UA_Int16*>(p); break;
    case UA_TYPES_UINT16: d = *static_cast<const UA_UInt16*>(p); break;
    case UA_TYPES_INT32: d = *static_cast<const UA_Int32*>(p); break;
    case UA_TYPES_UINT32: d = *static_cast<const UA_UInt32*>(p); break;
    case UA_TYPES_INT64: d = static_cast<double>(*static_cast<const UA_Int64*>(p)); break;
    case UA_TYPES_UINT64: d = static_cast<double>(*static_cast<const UA_UInt64*>(p)); break;
    case UA_TYPES_FLOAT: d = *static_cast<const UA_Float*>(p); break;
    case UA_TYPES_DOUBLE: d = *static_cast<const UA_Double*>(p); break;
    case UA_TYPES_DATETIME:
    case UA_TYPES_UTCTIME:
      d = static_cast<double>(convertUADateTimeToQelTimestamp(*static_cast<const UA_DateTime*>(p)));
      break;
    default:
      out = qel::Any(nan, static_cast<uint8_t>(4), ts, subtype);
      QLG_WRITE(4, kFile, __LINE__, static_cast<int>(ns), id, "Unsupported data type", index);
      return VEXO_ERR_UNSUPPORTED_TYPE;
  }
  uint8_t quality = qualityOfStatus(dv->hasStatus ? dv->status : UA_STATUSCODE_GOOD);
  if (quality == 0x80) QLG_WRITE(4, kFile, __LINE__, static_cast<int>(ns), id, "status is bad");
  out = qel::Any(d, quality, ts, subtype);
  return 0;
}

int VexoRtDataSourceUA::_writeTagValueFromUADataValue(UA_Variant* out, const qel::Any& value, uint16_t, const char*) {
  if (!out) {
    QLG_ASSERT_FAILED("_writeTagValueFromUADataValue", kFile, __LINE__, "variant_value != nullptr");
    return -1;
  }
  if (!value.is_vexo() || (const_cast<qel::Any&>(value).get_vexo_quality() & 0xC0) != 0xC0) return VEXO_ERR_BAD_QUALITY;
  qel::Any& v = const_cast<qel::Any&>(value);
  int index = v.subtype_indicate();
  if ((index > UA_TYPES_DATETIME && index != UA_TYPES_UTCTIME) || index == UA_TYPES_GUID || index == UA_TYPES_STRING)
    return VEXO_ERR_UNSUPPORTED_TYPE;
  double d = v.get_vexo_value();
  const UA_DataType* type = &UA_TYPES[index];
  auto put = [out, type](const void* x) { return UA_Variant_setScalarCopy(out, x, type) == UA_STATUSCODE_GOOD ? 0 : -1; };
  // Integer targets take the double truncated toward zero; NaN, infinities and doubles outside
  // the target's range are refused rather than converted.
  auto in_range = [d](double lo, double hi) { return isfinite(d) && d > lo - 1.0 && d < hi + 1.0; };
  switch (index) {
    case UA_TYPES_BOOLEAN: { UA_Boolean x = d != 0; return put(&x); }
    case UA_TYPES_SBYTE: { if (!in_range(-128, 127)) return -1; UA_SByte x = static_cast<UA_SByte>(d); return put(&x); }
    case UA_TYPES_BYTE: { if (!in_range(0, 255)) return -1; UA_Byte x = static_cast<UA_Byte>(d); return put(&x); }
    case UA_TYPES_INT16: { if (!in_range(-32768, 32767)) return -1; UA_Int16 x = static_cast<UA_Int16>(d); return put(&x); }
    case UA_TYPES_UINT16: { if (!in_range(0, 65535)) return -1; UA_UInt16 x = static_cast<UA_UInt16>(d); return put(&x); }
    case UA_TYPES_INT32: {
      if (!in_range(-2147483648.0, 2147483647.0)) return -1;
      UA_Int32 x = static_cast<UA_Int32>(d);
      return put(&x);
    }
    case UA_TYPES_UINT32: { if (!in_range(0, 4294967295.0)) return -1; UA_UInt32 x = static_cast<UA_UInt32>(d); return put(&x); }
    case UA_TYPES_INT64: {
      if (!isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return -1;
      UA_Int64 x = static_cast<UA_Int64>(d);
      return put(&x);
    }
    case UA_TYPES_UINT64: {
      if (!isfinite(d) || d <= -1.0 || d >= 18446744073709551616.0) return -1;
      UA_UInt64 x = static_cast<UA_UInt64>(d);
      return put(&x);
    }
    case UA_TYPES_FLOAT: {
      if (isfinite(d) && (d > FLT_MAX || d < -FLT_MAX)) return -1;
      UA_Float x = static_cast<UA_Float>(d);
      return put(&x);
    }
    case UA_TYPES_DOUBLE: return put(&d);
    default: {  // DateTime and UtcTime, from framework microseconds
      if (!isfinite(d) || d < -9.0e17 || d > 9.0e17) return -1;
      UA_DateTime x = convertQelTimestampToUADateTime(static_cast<int64_t>(d));
      return put(&x);
    }
  }
}

// ---- reads

int VexoRtDataSourceUA::doReadTagSetValue(const std::vector<VexoRtDataTagPtr>& tags) {
  if (tags.empty()) {
    QLG_ASSERT_FAILED("doReadTagSetValue", kFile, __LINE__, "!tag_set.empty()");
    return -1;
  }
  UA_Client* client = sessionClient();
  if (!client) return VEXO_ERR_NOT_CONNECTED;
  std::vector<std::pair<uint16_t, const char*>> nodes;
  nodes.reserve(tags.size());
  for (const auto& t : tags) nodes.emplace_back(t->ns_, t->id_.c_str());
  UA_ReadResponse response = readNodes(client, nodes);
  if (response.responseHeader.serviceResult != UA_STATUSCODE_GOOD) {
    QLG_LOG(4, kFile, __LINE__, "Batch read failed for all tags");
    UA_ReadResponse_clear(&response);
    return -1;
  }
  int64_t now = qel_timestamp_now();
  int count = 0;
  for (size_t i = 0; i < response.resultsSize && i < tags.size(); ++i) {
    VexoRtDataTag* tag = tags[i].get();
    int ret = _readTagValueFromUADataValue(tag->value_, &response.results[i], tag->ns_, tag->id_.c_str());
    tag->last_read_us_ = now;
    if (ret >= 0) ++count;
    else QLG_WRITE(4, kFile, __LINE__, "Failed to read value", static_cast<int>(tag->ns_), tag->id_, hex_t<int>(ret));
  }
  UA_ReadResponse_clear(&response);
  return count;
}

int VexoRtDataSourceUA::doReadTagValue(const VexoRtDataTagPtr& tag) {
  int n = doReadTagSetValue(std::vector<VexoRtDataTagPtr>{tag});
  return n == 0 ? -1 : n;
}

int VexoRtDataSourceUA::readTagValues(std::vector<qel::Any>& values, const _vexo_tag* tags, size_t n) {
  int ret = -1;
  int r = delegate(true, "readTagValues", [&] { ret = doReadTagValues(values, tags, n); });
  return r < 0 ? -1 : ret;
}

int VexoRtDataSourceUA::doReadTagValues(std::vector<qel::Any>& values, const _vexo_tag* tags, size_t n) {
  if (values.size() != n || !tags || n == 0) {
    QLG_ASSERT_FAILED("doReadTagValues", kFile, __LINE__, "values.size() == tags_size && tags_ptr && tags_size > 0");
    return -1;
  }
  UA_Client* client = sessionClient();
  if (!client) return -1;
  std::vector<std::pair<uint16_t, const char*>> nodes;
  nodes.reserve(n);
  for (size_t i = 0; i < n; ++i) nodes.emplace_back(tags[i].ns, tags[i].id ? tags[i].id : "");
  UA_ReadResponse response = readNodes(client, nodes);
  if (response.responseHeader.serviceResult != UA_STATUSCODE_GOOD) {
    QLG_LOG(4, kFile, __LINE__, "Batch read failed for all tags");
    UA_ReadResponse_clear(&response);
    return -1;
  }
  int count = 0;
  for (size_t i = 0; i < response.resultsSize && i < n; ++i) {
    int ret = _readTagValueFromUADataValue(values[i], &response.results[i], nodes[i].first, nodes[i].second);
    if (ret >= 0) ++count;
    else QLG_LOG(4, kFile, __LINE__, "Failed to read value for tag: %hu:%s ret: %d", nodes[i].first, nodes[i].second, ret);
  }
  UA_ReadResponse_clear(&response);
  return count;
}

int VexoRtDataSourceUA::readRealValues(_vexo_real* out, const _vexo_tag* tags, size_t n) {
  int ret = -1;
  int r = delegate(true, "readRealValues", [&] { ret = doReadRealValues(out, tags, n); });
  return r < 0 ? -1 : ret;
}

int VexoRtDataSourceUA::doReadRealValues(_vexo_real* out, const _vexo_tag* tags, size_t n) {
  if (!out || !tags || n == 0) {
    QLG_ASSERT_FAILED("doReadRealValues", kFile, __LINE__, "values && tags_ptr && tags_size > 0");
    return -1;
  }
  for (size_t i = 0; i < n; ++i) {
    out[i].value = bad_value_;
    out[i].time_quality = vexo_make_time_quality(1, 0);
  }
  UA_Client* client = sessionClient();
  if (!client) return -1;
  std::vector<std::pair<uint16_t, const char*>> nodes;
  nodes.reserve(n);
  for (size_t i = 0; i < n; ++i) nodes.emplace_back(tags[i].ns, tags[i].id ? tags[i].id : "");
  UA_ReadResponse response = readNodes(client, nodes);
  if (response.responseHeader.serviceResult != UA_STATUSCODE_GOOD) {
    QLG_LOG(4, kFile, __LINE__, "Batch read failed for all tags");
    UA_ReadResponse_clear(&response);
    return -1;
  }
  int count = 0;
  for (size_t i = 0; i < response.resultsSize && i < n; ++i) {
    qel::Any value(0);
    int ret = _readTagValueFromUADataValue(value, &response.results[i], nodes[i].first, nodes[i].second);
    if (ret < 0) {
      QLG_LOG(4, kFile, __LINE__, "Failed to read value for tag: %hu:%s ret: %d", nodes[i].first, nodes[i].second, ret);
      out[i].value = bad_value_;
      out[i].time_quality = vexo_make_time_quality(0x82, 0);
    } else if (value.is_vexo()) {
      out[i].value = value.get_vexo_value();
      out[i].time_quality = value.get_vexo_time_quality();
      ++count;
    } else {
      out[i].value = bad_value_;
      out[i].time_quality = vexo_make_time_quality(4, 0);
    }
  }
  UA_ReadResponse_clear(&response);
  return count;
}

int VexoRtDataSourceUA::readSubscribedRealValues(_vexo_real* out, const std::vector<VexoRtDataTagPtr>& tags) {
  int ret = -1;
  int r = delegate(true, "readSubscribedRealValues", [&] { ret = doReadSubscribedRealValues(out, tags); });
  return r < 0 ? r : ret;
}

int VexoRtDataSourceUA::doReadSubscribedRealValues(_vexo_real* out, const std::vector<VexoRtDataTagPtr>& tags) {
  const bool subscription_mode = support_subscribe_.load();
  if (sample_msec_ < 1) {
    int64_t now = qel_timestamp_now();
    std::vector<VexoRtDataTagPtr> stale;
    int span = syncCacheSpanMsec();
    for (const auto& t : tags)
      if (t && !vexoCacheIsFresh(t->last_read_us_, now, span)) stale.push_back(t);
    if (!stale.empty()) {
      last_poll_result_ = doReadTagSetValue(stale);
      if (last_poll_result_ < 0) return last_poll_result_;
    }
  } else if (!subscription_mode && last_poll_result_ < 0) {
    return last_poll_result_;
  }
  // Without an activated session, or without the subscription that fed it, the cache only holds
  // what the server said before: a frozen value must not pass as good, so every cached value goes
  // out as bad (0x80), value and time kept. A tag without a monitored item keeps its NaN with
  // quality 3.
  const bool session_lost =
      !doIsSourceValid() || (subscription_mode && (subscription_id_ == 0 || subscription_gone_ != nullptr));
  int good = 0;
  for (size_t i = 0; i < tags.size(); ++i) {
    VexoRtDataTag* tag = tags[i].get();
    if (!tag) continue;
    if (subscription_mode && tag->monitored_item_id_.i64() == 0) {
      out[i].value = bad_value_;
      int64_t ms = tag->value_.is_vexo() ? tag->value_.get_vexo_timestamp() / 1000 : 0;
      out[i].time_quality = vexo_make_time_quality(3, ms);
      continue;
    }
    if (!tag->value_.is_vexo()) {
      out[i].value = 0.0;
      out[i].time_quality = session_lost ? vexo_make_time_quality(kLostSessionQuality, 0) : 0;
      continue;
    }
    out[i].value = tag->value_.get_vexo_value();
    out[i].time_quality = tag->value_.get_vexo_time_quality();
    if (session_lost) {
      out[i].time_quality = (out[i].time_quality & 0xFFFFFFFFFFFFull) |
                            (static_cast<uint64_t>(kLostSessionQuality) << 48);
      continue;
    }
    if (tag->getQualityHigh() == 0xC0) ++good;
  }
  return good;
}

// ---- writes

int VexoRtDataSourceUA::writeEntries(int* results, const double* values, std::vector<qel::Any>& reals,
                                     const std::vector<std::pair<uint16_t, const char*>>& nodes) {
  UA_Client* client = sessionClient();
  const size_t n = nodes.size();
  // An entry whose value cannot be converted stays out of the Write (an empty variant could
  // erase the value on a permissive server) and keeps the result -1.
  std::vector<UA_WriteValue> entries;
  std::vector<size_t> position;
  entries.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    results[i] = -1;
    UA_WriteValue entry;
    UA_WriteValue_init(&entry);
    entry.nodeId = stringNode(nodes[i].first, nodes[i].second);
    entry.attributeId = UA_ATTRIBUTEID_VALUE;
    entry.value.hasValue = true;
    UA_Variant_init(&entry.value.value);
    if (_writeTagValueFromUADataValue(&entry.value.value, reals[i], nodes[i].first, nodes[i].second) != 0) {
      UA_Variant_clear(&entry.value.value);
      QLG_WRITE(4, kFile, __LINE__, static_cast<int>(nodes[i].first), nodes[i].second, "value not convertible",
                values[i]);
      continue;
    }
    entries.push_back(entry);
    position.push_back(i);
  }
  if (entries.empty()) {
    QLG_LOG(4, kFile, __LINE__, "No valid values to write");
    return 0;
  }
  if (!client) {
    for (auto& e : entries) UA_Variant_clear(&e.value.value);
    return VEXO_ERR_NOT_CONNECTED;
  }
  UA_WriteRequest request;
  UA_WriteRequest_init(&request);
  request.nodesToWrite = entries.data();
  request.nodesToWriteSize = entries.size();
  UA_WriteResponse response = UA_Client_Service_write(client, request);
  int count = 0;
  if (response.responseHeader.serviceResult == UA_STATUSCODE_GOOD) {
    for (size_t k = 0; k < entries.size(); ++k) {
      size_t i = position[k];
      UA_StatusCode status = k < response.resultsSize ? response.results[k] : kBadUnexpectedError;
      if (k < response.resultsSize && status == UA_STATUSCODE_GOOD) {
        results[i] = 0;
        ++count;
        QLG_WRITE(0, kFile, __LINE__, static_cast<int>(nodes[i].first), nodes[i].second, "Succeed to write value",
                  values[i], static_cast<unsigned long>(status));
      } else if (4 >= qlg_getlevel()) {
        qlg_logv(4, "writeEntries", kFile, __LINE__, "Failed to write value for tag: %d:%s, value:%f, status:%s(0x%08X)",
                 nodes[i].first, nodes[i].second, values[i], UA_StatusCode_name(status), status);
      }
    }
  } else {
    if (4 >= qlg_getlevel())
      qlg_logv(4, "writeEntries", kFile, __LINE__, "Batch write failed for all tags, serviceResult:%s(0x%08X)",
               UA_StatusCode_name(response.responseHeader.serviceResult), response.responseHeader.serviceResult);
    count = -1;
  }
  UA_WriteResponse_clear(&response);
  for (auto& e : entries) UA_Variant_clear(&e.value.value);
  return count;
}

int VexoRtDataSourceUA::writeSubscribedRealValues(int* results, const double* values,
                                                  const std::vector<VexoRtDataTagPtr>& tags) {
  int ret = -1;
  int r = delegate(true, "writeSubscribedRealValues", [&] { ret = doWriteSubscribedRealValues(results, values, tags); });
  return r < 0 ? -1 : ret;
}

int VexoRtDataSourceUA::doWriteSubscribedRealValues(int* results, const double* values,
                                                    const std::vector<VexoRtDataTagPtr>& tags) {
  if (!results || !values || tags.empty()) {
    QLG_ASSERT_FAILED("doWriteSubscribedRealValues", kFile, __LINE__, "results && values && tags.size() > 0");
    return -1;
  }
  if (!client_.load()) return VEXO_ERR_NOT_CONNECTED;
  // A tag whose OPC UA type is not known yet (never read with a value) learns it first, as a
  // direct write does; a tag that still has none is not written.
  std::vector<VexoRtDataTagPtr> unknown;
  auto type_known = [](VexoRtDataTag* t) {
    if (!t->value_.is_vexo()) return false;
    uint8_t q = t->value_.get_vexo_quality();
    return q != 0 && q != 1;
  };
  for (const auto& t : tags)
    if (!type_known(t.get())) unknown.push_back(t);
  if (!unknown.empty()) doReadTagSetValue(unknown);

  int64_t now = qel_timestamp_now();
  std::vector<size_t> positions;
  std::vector<qel::Any> reals;
  std::vector<std::pair<uint16_t, const char*>> nodes;
  std::vector<double> sent_values;
  for (size_t i = 0; i < tags.size(); ++i) {
    results[i] = -1;
    VexoRtDataTag* t = tags[i].get();
    if (!type_known(t)) continue;
    positions.push_back(i);
    reals.emplace_back(values[i], static_cast<uint8_t>(0xC0), now, t->value_.subtype_indicate());
    nodes.emplace_back(t->ns_, t->id_.c_str());
    sent_values.push_back(values[i]);
  }
  int count = 0;
  if (!nodes.empty()) {
    std::vector<int> sent_results(nodes.size(), -1);
    count = writeEntries(sent_results.data(), sent_values.data(), reals, nodes);
    for (size_t k = 0; k < positions.size(); ++k) results[positions[k]] = sent_results[k];
  } else {
    QLG_LOG(4, kFile, __LINE__, "No valid values to write");
  }
  for (const auto& t : tags) t->last_read_us_ = 0;
  if (support_subscribe_.load()) doReadTagSetValue(tags);
  return count;
}

int VexoRtDataSourceUA::writeRealValues(int* results, const double* values, const _vexo_tag* tags, size_t n) {
  int ret = -1;
  int r = delegate(true, "writeRealValues", [&] { ret = doWriteRealValues(results, values, tags, n); });
  return r < 0 ? -1 : ret;
}

int VexoRtDataSourceUA::doWriteRealValues(int* results, const double* values, const _vexo_tag* tags, size_t n) {
  if (!results || !values || !tags || n == 0) {
    QLG_ASSERT_FAILED("doWriteRealValues", kFile, __LINE__, "results && values && tags_ptr && tags_size > 0");
    return -1;
  }
  std::vector<qel::Any> reals(n, qel::Any(0));
  int ret = doReadTagValues(reals, tags, n);
  if (ret < 0) {
    QLG_WRITE(4, kFile, __LINE__, "Failed to read tags for type info", ret, static_cast<unsigned long>(n));
    return VEXO_ERR_TYPE_READ_FAILED;
  }
  int64_t now = qel_timestamp_now();
  std::vector<std::pair<uint16_t, const char*>> nodes;
  for (size_t i = 0; i < n; ++i) {
    reals[i] = qel::Any(values[i], static_cast<uint8_t>(0xC0), now, reals[i].subtype_indicate());
    nodes.emplace_back(tags[i].ns, tags[i].id ? tags[i].id : "");
  }
  return writeEntries(results, values, reals, nodes);
}

// ---- browsing and discovery

int VexoRtDataSourceUA::browse(_vexo_browse_item* items, uint32_t* count, uint16_t ns, const char* id) {
  int ret = -1;
  int r = delegate(true, "browse", [&] { ret = doBrowse(items, count, ns, id); });
  return r < 0 ? r : ret;
}

int VexoRtDataSourceUA::browseRoot(_vexo_browse_item* items, uint32_t* count) { return browse(items, count, 0, nullptr); }

int VexoRtDataSourceUA::doBrowse(_vexo_browse_item* items, uint32_t* count, uint16_t ns, const char* id) {
  if (!count) return static_cast<int>(0x8101000Eu);
  UA_Client* client = client_.load();
  if (!client || !doIsSourceValid()) return VEXO_ERR_NOT_CONNECTED;
  UA_BrowseRequest request;
  UA_BrowseRequest_init(&request);
  request.requestedMaxReferencesPerNode = items ? *count : 10000;
  request.nodesToBrowse = UA_BrowseDescription_new();
  request.nodesToBrowseSize = 1;
  UA_NodeId node = id && *id ? stringNode(ns, id) : UA_NODEID_NUMERIC(ns, 85);
  UA_NodeId_copy(&node, &request.nodesToBrowse[0].nodeId);
  request.nodesToBrowse[0].referenceTypeId = UA_NODEID_NUMERIC(0, UA_NS0ID_HIERARCHICALREFERENCES);
  request.nodesToBrowse[0].includeSubtypes = true;
  request.nodesToBrowse[0].browseDirection = UA_BROWSEDIRECTION_FORWARD;
  request.nodesToBrowse[0].nodeClassMask = 0;
  request.nodesToBrowse[0].resultMask = UA_BROWSERESULTMASK_ALL;
  UA_BrowseResponse response = UA_Client_Service_browse(client, request);
  uint32_t found = 0;
  if (response.responseHeader.serviceResult == UA_STATUSCODE_GOOD && response.resultsSize > 0 &&
      response.results[0].statusCode == UA_STATUSCODE_GOOD && response.results[0].references) {
    const UA_BrowseResult& result = response.results[0];
    size_t n = result.referencesSize;
    if (!items) {
      found = static_cast<uint32_t>(n);
    } else {
      size_t take = n < *count ? n : *count;
      for (size_t k = 0; k < take; ++k) {
        const UA_ReferenceDescription& ref = result.references[k];
        _vexo_browse_item& item = items[found++];
        memset(&item, 0, sizeof(item));
        const UA_NodeId& target = ref.nodeId.nodeId;
        item.ns = target.namespaceIndex;
        if (target.identifierType == UA_NODEIDTYPE_STRING)
          copyText(item.id, sizeof(item.id), reinterpret_cast<const char*>(target.identifier.string.data),
                   target.identifier.string.length);
        else if (target.identifierType == UA_NODEIDTYPE_NUMERIC)
          snprintf(item.id, sizeof(item.id), "%u", target.identifier.numeric);
        copyText(item.name, sizeof(item.name), reinterpret_cast<const char*>(ref.displayName.text.data),
                 ref.displayName.text.length);
        switch (ref.nodeClass) {
          case UA_NODECLASS_OBJECT: item.node_kind = 1; break;
          case UA_NODECLASS_VARIABLE: item.node_kind = 2; break;
          case UA_NODECLASS_METHOD: item.node_kind = 3; break;
          case UA_NODECLASS_OBJECTTYPE: item.node_kind = 4; break;
          case UA_NODECLASS_VARIABLETYPE: item.node_kind = 5; break;
          case UA_NODECLASS_REFERENCETYPE: item.node_kind = 7; break;
          case UA_NODECLASS_DATATYPE: item.node_kind = 6; break;
          case UA_NODECLASS_VIEW: item.node_kind = 8; break;
          default: item.node_kind = 0; break;
        }
        if (ref.nodeClass == UA_NODECLASS_VARIABLE) {
          item.data_type = 0;
          UA_NodeId data_type;
          UA_NodeId_init(&data_type);
          if (UA_Client_readDataTypeAttribute(client, target, &data_type) == UA_STATUSCODE_GOOD)
            item.data_type = mapUADataTypeNodeIdToVexoDataType(data_type.namespaceIndex,
                                                               data_type.identifierType == UA_NODEIDTYPE_NUMERIC,
                                                               data_type.identifier.numeric);
          UA_NodeId_clear(&data_type);
          UA_Byte access = 0;
          if (UA_Client_readAccessLevelAttribute(client, target, &access) == UA_STATUSCODE_GOOD) {
            item.readable = access & 1;
            item.writable = (access >> 1) & 1;
          }
        }
        item.is_object = ref.nodeClass == UA_NODECLASS_OBJECT ? 1 : 0;
      }
    }
  } else {
    UA_StatusCode status =
        response.resultsSize > 0 ? response.results[0].statusCode : response.responseHeader.serviceResult;
    if (4 >= qlg_getlevel())
      qlg_logv(4, "doBrowse", kFile, __LINE__, "Browse failed for node: %hu:%s status:0x%x", ns,
               id && *id ? id : "null", status);
  }
  // One call gives at most the capacity: the server's continuation point is released at once,
  // since servers keep only a few per session.
  if (response.resultsSize > 0 && response.results[0].continuationPoint.length > 0) {
    UA_BrowseNextRequest next;
    UA_BrowseNextRequest_init(&next);
    next.releaseContinuationPoints = true;
    next.continuationPoints = &response.results[0].continuationPoint;
    next.continuationPointsSize = 1;
    UA_BrowseNextResponse released = UA_Client_Service_browseNext(client, next);
    UA_BrowseNextResponse_clear(&released);
  }
  UA_BrowseRequest_clear(&request);
  UA_BrowseResponse_clear(&response);
  *count = found;
  return found < 1 ? VEXO_ERR_NO_VALUE : static_cast<int>(found);
}

int VexoRtDataSourceUA::discoveryOverHost(_vexo_source_desc* descs, uint32_t capacity, const char* host,
                                          uint16_t port, const qel::SmartPtr<qel::Reactor>& reactor) {
  if (!reactor) {
    QLG_LOG(4, kFile, __LINE__, "discoveryOverHost: reactor is null");
    return -1;
  }
  int ret = -1;
  int r = reactor->delegate(true, "discoveryOverHost", [&] {
    UA_Client* client = UA_Client_new();
    if (!client) {
      QLG_LOG(4, kFile, __LINE__, "Failed to create UA_Client.");
      return;
    }
    UA_ClientConfig* config = UA_Client_getConfig(client);
    UA_ClientConfig_setDefault(config);
    if (config->logging) config->logging->log = nullptr;
    // Freed with the client, before this goes.
    VexoUaReadFirstLoop loop(config->eventLoop);
    char url[1024];
    snprintf(url, sizeof(url), "opc.tcp://%s:%hu/", host && *host ? host : "localhost", port ? port : 4840);
    UA_StatusCode status = UA_Client_connect(client, url);
    if (status != UA_STATUSCODE_GOOD) {
      QLG_LOG(0, kFile, __LINE__, "Failed to connect to endpoint:%s, status:%s", url, UA_StatusCode_name(status));
      UA_Client_delete(client);
      return;
    }
    if (descs && capacity != 0) {
      descs[0].type = VEXO_RTSOURCE_OPCUA;
      copyText(descs[0].schema, sizeof(descs[0].schema), url, strlen(url));
      copyText(descs[0].name, sizeof(descs[0].name), url, strlen(url));
    }
    UA_Client_disconnect(client);
    UA_Client_delete(client);
    ret = 1;
  });
  return r < 0 ? r : ret;
}
