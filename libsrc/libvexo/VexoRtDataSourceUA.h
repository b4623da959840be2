// The OPC UA data source: one open62541 client session to one endpoint. Every operation runs as
// a waited task on the source's own queue (browse included), discovery on the reactor; the
// fields below are touched only by those tasks, except client_ and support_subscribe_, which
// the caller's thread reads whole.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "VexoRtData.h"
#include "VexoRtDataInternal.h"
#include "VexoUaReadFirstLoop.h"
#include "qel/qel_reactor.h"
#include "qel/qel_timer.h"

#include <stdarg.h>

#include <open62541/plugin/log.h>
#include <open62541/types.h>

struct UA_Client;

// Kept out of the library's exports: its members carry open62541 types in their signatures, and
// no host reaches the source but through the vexo_ functions.
class __attribute__((visibility("hidden"))) VexoRtDataSourceUA : public VexoRtDataSourceBase {
 public:
  VexoRtDataSourceUA(const qel::SmartPtr<qel::Reactor>& reactor, const qel::SmartPtr<qel::Scheduler>& scheduler,
                     const char* url, int sample_msec, uint32_t reserved);
  virtual ~VexoRtDataSourceUA();

  int init() override;
  void destroy() override;
  int subscribeTags(std::vector<int>& results, std::vector<VexoRtDataTagPtr>& tags_out, const _vexo_tag* tags,
                    size_t n) override;
  VexoRtDataTagPtr subscribeTag(int ns, std::string_view id, _VEXO_DATATYPE type);
  int unsubscribeTag(const VexoRtDataTagPtr& tag) override;
  int readSubscribedRealValues(_vexo_real* out, const std::vector<VexoRtDataTagPtr>& tags) override;
  int readTagValues(std::vector<qel::Any>& values, const _vexo_tag* tags, size_t n) override;
  int writeSubscribedRealValues(int* results, const double* values,
                                const std::vector<VexoRtDataTagPtr>& tags) override;
  int writeRealValues(int* results, const double* values, const _vexo_tag* tags, size_t n) override;
  int readRealValues(_vexo_real* out, const _vexo_tag* tags, size_t n) override;
  bool isSourceValid() override;
  bool isSupportSubscribe() const override { return support_subscribe_.load(std::memory_order_acquire); }
  int browse(_vexo_browse_item* items, uint32_t* count, uint16_t ns, const char* id) override;
  int browseRoot(_vexo_browse_item* items, uint32_t* count) override;

  // Probes opc.tcp://host:port/ on the reactor: 1 found, -1 not found, or the reactor's refusal.
  static int discoveryOverHost(_vexo_source_desc* descs, uint32_t capacity, const char* host, uint16_t port,
                               const qel::SmartPtr<qel::Reactor>& reactor);

  // One OPC UA data value into a cached value: 0, VEXO_ERR_NO_VALUE, VEXO_ERR_UNSUPPORTED_TYPE or -1.
  static int _readTagValueFromUADataValue(qel::Any& out, const UA_DataValue* data_value, uint16_t ns,
                                          const char* id);
  // A real value into a variant: 0, VEXO_ERR_BAD_QUALITY, VEXO_ERR_UNSUPPORTED_TYPE or -1.
  static int _writeTagValueFromUADataValue(UA_Variant* out, const qel::Any& value, uint16_t ns, const char* id);

  // The work of one 100 ms tick; on the source's queue.
  void handleSampleTimer();

 private:
  int doInit();
  void doDestroy(bool clear);
  bool doIsSourceValid();
  // The client while its session is activated, else null. Without a session every service call
  // would wait out a reconnection attempt (the client's time-out) on this queue, and each caller
  // queued behind it that long again; the tick's run_iterate reconnects meanwhile.
  UA_Client* sessionClient();
  // Once a second: a client whose channel has closed begins a new connection; one whose
  // connection has taken no step towards a session within the keep-alive bound is closed to
  // begin anew.
  void reconnectIfClosed(UA_Client* client);
  // How long a subscription may stay silent before the source asks its server, how long the
  // server then has to answer, and how long a connection may wait for the next step of its
  // handshake: the revised publishing interval times the revised keep-alive count plus the
  // request time-out; without a subscription, ten periods plus the request time-out.
  int keepAliveBoundMsec() const;
  // The client library dropped its session inside the answer to a request that said the session
  // was gone (a server that closes its sessions as it stops answers every waiting publish so).
  // When that answer was a publish, the library counts it off its outstanding publishes after it
  // set them to none with the session: the count wraps round, and the client never asks for a
  // publish again, on this session or any later one, so every subscription made afterwards stays
  // silent. The source disconnects the client, which ends the session in the library again,
  // outside any answer, and sets the count right; it reconnects at once.
  void beginSessionAnew(UA_Client* client);
  // The client library heard nothing of the subscription for its keep-alive bound, judged after
  // it read what arrived. Keep-alives may come late from a healthy server, so the subscription is
  // only suspect: the source asks the server a question (a Read), and the server has the bound
  // again to answer it, the subscription to deliver.
  void askWhetherServerAnswers(UA_Client* client, uint64_t now_ms);
  // A suspect subscription is cleared once the server has answered the question and a publish
  // answer has come since the silence was reported. Still short of either the bound after the
  // question, it is silent: a server that hangs answers nothing, and one that holds the publish
  // requests (or a client whose requests it lost) answers the question but delivers nothing.
  void judgeSilence(UA_Client* client, uint64_t now_ms);
  // The silence is confirmed while the session looked activated: a server that hangs sends no
  // FIN, and a FIN can go unseen. The connection is closed, which also ends the publish requests
  // the client library still counts as waiting (the reconnection follows and sends new ones), and
  // the subscription counted as lost.
  void subscriptionSilent(UA_Client* client, uint64_t now_ms);
  // Creates the source's subscription; a failure is logged at fail_level. 0 or -1.
  int createSubscription(unsigned fail_level);
  // Inside a client call: the server says the subscription is gone (status: a static text). The
  // tick drops it; reads meanwhile treat it as lost.
  void noteSubscriptionGone(const char* status);
  // The subscription is gone (the server or the client library says so): forget its id, once;
  // the periodic work remakes it. held_by_client: the client library may still hold it.
  void subscriptionLost(const char* reason, bool held_by_client);
  // Deletes the lost subscription in the client library, once the session is activated.
  void dropLostSubscription();
  // A new subscription with the same parameters and a monitored item for every tag without one,
  // once the session is activated.
  void remakeSubscription();
  int subscribe(const VexoRtDataTagPtr& tag);
  // Deletes the tag's monitored item: the deletion's status, good when none was asked for.
  UA_StatusCode unsubscribe(const VexoRtDataTagPtr& tag);
  // Drops a tag from the set; one whose monitored item is still alive waits in pending_release_.
  // The deletion's status.
  UA_StatusCode releaseTag(VexoRtDataTagSet::iterator it);
  void retryPendingReleases();
  int doSubscribeTags(std::vector<int>& results, std::vector<VexoRtDataTagPtr>& tags_out, const _vexo_tag* tags,
                      size_t n);
  int doSubscribeTag(VexoRtDataTagPtr& tag_out, uint16_t ns, std::string_view id, _VEXO_DATATYPE type);
  void doUnsubscribeTag(const VexoRtDataTagPtr& tag);
  int doReadTagSetValue(const std::vector<VexoRtDataTagPtr>& tags);
  int doReadTagValue(const VexoRtDataTagPtr& tag);
  int doReadTagValues(std::vector<qel::Any>& values, const _vexo_tag* tags, size_t n);
  int doReadRealValues(_vexo_real* out, const _vexo_tag* tags, size_t n);
  int doReadSubscribedRealValues(_vexo_real* out, const std::vector<VexoRtDataTagPtr>& tags);
  int doWriteSubscribedRealValues(int* results, const double* values, const std::vector<VexoRtDataTagPtr>& tags);
  int doWriteRealValues(int* results, const double* values, const _vexo_tag* tags, size_t n);
  // One Write of prepared entries; fills results, returns the count written or -1.
  int writeEntries(int* results, const double* values, std::vector<qel::Any>& reals,
                   const std::vector<std::pair<uint16_t, const char*>>& nodes);
  int doBrowse(_vexo_browse_item* items, uint32_t* count, uint16_t ns, const char* id);

  static void exportLog(void* context, UA_LogLevel level, UA_LogCategory category, const char* msg,
                        va_list args);
  static void _subscriptionInactivityCallback(UA_Client* client, uint32_t sub_id, void* sub_context);
  static void _serverAnswered(UA_Client* client, void* userdata, UA_UInt32 request_id, UA_ReadResponse* response);
  static void _statusChangeCallback(UA_Client* client, uint32_t sub_id, void* sub_context,
                                    UA_StatusChangeNotification* notification);
  static void _dataChangeCallback(UA_Client* client, uint32_t sub_id, void* sub_context, uint32_t mon_id,
                                  void* mon_context, UA_DataValue* value);
  static void _deleteSubscriptionCallback(UA_Client* client, uint32_t sub_id, void* sub_context);
  static void _deleteMonitoredItemCallback(UA_Client* client, uint32_t sub_id, void* sub_context,
                                           uint32_t mon_id, void* mon_context);

  qel::SmartPtr<qel::Reactor> reactor_;
  std::string url_;
  std::atomic<UA_Client*> client_;
  std::unique_ptr<VexoUaReadFirstLoop> loop_;  // the client's event loop, while the client lives
  int elapsed_msec_;
  uint64_t reconnect_checked_ms_;  // qel_tick() of the last reconnection check
  uint64_t handshake_ms_;  // qel_tick() when a reconnection check saw the opening connection at its step; 0 when none
  int handshake_step_;  // that step: the channel and session states
  bool session_up_;  // the session was activated at the end of the last tick
  bool session_dropped_;  // the client library dropped its session inside an answer; the tick begins anew
  int sample_msec_;
  qel::SmartPtr<qel::Timer> timer_;
  int last_poll_result_;
  uint32_t subscription_id_;  // 0 before start, after stop and while a lost one is not remade
  uint32_t lost_subscription_id_;  // lost, but still held by the client library; 0 when none
  const char* subscription_gone_;  // the status that ended subscription_id_ at the server, or null
  bool subscription_silent_;  // the client library reported subscription_id_ silent; the tick asks the server
  bool publish_answered_;  // a publish answer came since the client library last reported a silence
  uint64_t probe_sent_ms_;  // qel_tick() when that question went out; 0 while the subscription is not suspect
  UA_UInt32 probe_request_id_;  // its request id
  bool probe_answered_;  // the server answered it
  int revised_publish_msec_;  // the server's publishing interval of the subscription; 0 before one
  int revised_keep_alive_;  // and its keep-alive count
  std::atomic<bool> support_subscribe_;
  VexoRtDataTagSet tags_;
  std::vector<VexoRtDataTagPtr> pending_release_;  // left the set, monitored item not yet deleted
};

// Time bases: OPC UA DateTime (100 ns since 1601) and framework microseconds since 2000.
int64_t convertUADateTimeToQelTimestamp(int64_t ua_datetime);
int64_t convertQelTimestampToUADateTime(int64_t us);
// Whether a value read at last_us is still fresh at now_us for a span of span_msec.
bool vexoCacheIsFresh(int64_t last_read_us, int64_t now_us, int span_msec);
// The position of a data type in the client library's table of built-in types, or -1.
int getTypeIndex(const UA_DataType* type);
// The library data type of a DataType node id.
_VEXO_DATATYPE mapUADataTypeNodeIdToVexoDataType(uint16_t ns, bool numeric, uint32_t number);
