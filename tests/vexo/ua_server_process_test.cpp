// The test OPC UA server as the hub tests will meet it, checked with open62541's own client:
// its namespace, the values, statuses and times of its variables, writes, the counter,
// browsing, the subscription refusal mode, the options that slow or stall it and a clean stop.
#include "support/ua_server_process.h"

#include <gtest/gtest.h>
#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <open62541/client_subscriptions.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vexo_test {
namespace {

namespace ua = ua_test;

// Swallows the client library's log lines, so that expected failures, such as the connect after a
// stop, do not clutter the test output.
void drop_log(void*, UA_LogLevel, UA_LogCategory, const char*, va_list) {}
// Clients keep a pointer to this logger for their whole life, hence the namespace scope: it must
// outlive each client built by connect.
UA_Logger quiet_logger = {drop_log, nullptr, nullptr};

struct ClientDeleter {
  void operator()(UA_Client* c) const { UA_Client_delete(c); }
};
using ClientPtr = std::unique_ptr<UA_Client, ClientDeleter>;

// A client connected to url, or null.
ClientPtr connect(const std::string& url) {
  // Zeroed first, because UA_ClientConfig_setDefault fills in what it finds unset. The logger goes
  // in before that call so that the default one is not put in its place.
  UA_ClientConfig config{};
  config.logging = &quiet_logger;
  if (UA_ClientConfig_setDefault(&config) != UA_STATUSCODE_GOOD)
    return nullptr;
  // The client takes over the contents of config here, and the smart pointer owns the client from
  // this line on. A failed connect therefore frees both on return.
  ClientPtr client(UA_Client_newWithConfig(&config));
  if (!client || UA_Client_connect(client.get(), url.c_str()) != UA_STATUSCODE_GOOD)
    return nullptr;
  return client;
}

// The id borrows the characters of its argument instead of copying them, so it is not to be
// cleared and the text must live as long as the id. The constants passed in here do.
UA_NodeId node(const char* id) { return UA_NODEID_STRING(ua::kNs, const_cast<char*>(id)); }

// One Read of the Value attribute with source timestamps, as the hub sends it.
struct ReadResult {
  // Starts as an error, so a result that was never filled in cannot pass for a successful read.
  UA_StatusCode service = UA_STATUSCODE_BADUNEXPECTEDERROR;
  UA_DataValue value;
  // An initialised value is empty: no value, no status and no timestamp. After a failed read
  // scalar_as_double thus sees a null type and gives NaN.
  ReadResult() { UA_DataValue_init(&value); }
  // Frees the deep copy made by read_value. Results are handed around by pointer because a plain
  // copy of the struct would share the same buffers and free them twice.
  ~ReadResult() { UA_DataValue_clear(&value); }
};

// Fills out with the service result and, on success, with the answer for the one node. The out
// value should be a fresh one, since the copy overwrites it without freeing what it held.
void read_value(UA_Client* client, const UA_NodeId& id, ReadResult* out) {
  UA_ReadValueId rvi;
  UA_ReadValueId_init(&rvi);
  rvi.nodeId = id;
  rvi.attributeId = UA_ATTRIBUTEID_VALUE;
  UA_ReadRequest request;
  UA_ReadRequest_init(&request);
  // The request only points at rvi on the stack. It is never cleared, because clearing would try
  // to free that memory.
  request.nodesToRead = &rvi;
  request.nodesToReadSize = 1;
  request.timestampsToReturn = UA_TIMESTAMPSTORETURN_SOURCE;
  UA_ReadResponse response = UA_Client_Service_read(client, request);
  out->service = response.responseHeader.serviceResult;
  if (out->service == UA_STATUSCODE_GOOD && response.resultsSize == 1)
    UA_DataValue_copy(&response.results[0], &out->value);
  // Frees the response with its strings and arrays; out keeps its own deep copy and stays valid.
  UA_ReadResponse_clear(&response);
}

// Brings the numeric types to double so that one comparison serves them all. Other types and an
// empty variant give NaN, which equals nothing, so an EXPECT_EQ on it fails. It does not look at
// the array length: callers that care check for a scalar first.
double scalar_as_double(const UA_Variant& v) {
  if (v.type == &UA_TYPES[UA_TYPES_DOUBLE]) return *static_cast<UA_Double*>(v.data);
  if (v.type == &UA_TYPES[UA_TYPES_FLOAT]) return *static_cast<UA_Float*>(v.data);
  if (v.type == &UA_TYPES[UA_TYPES_INT32]) return *static_cast<UA_Int32*>(v.data);
  if (v.type == &UA_TYPES[UA_TYPES_BOOLEAN]) return *static_cast<UA_Boolean*>(v.data) ? 1 : 0;
  if (v.type == &UA_TYPES[UA_TYPES_UINT64])
    return static_cast<double>(*static_cast<UA_UInt64*>(v.data));
  if (v.type == &UA_TYPES[UA_TYPES_DATETIME])
    return static_cast<double>(*static_cast<UA_DateTime*>(v.data));
  return NAN;
}

// One server process serves the whole suite, while each test gets its own client and thereby its
// own session. Session state such as continuation points starts afresh in each test, but values
// written to variables stay for the tests that follow.
class UaTestServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new UaServerProcess(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the bodies can use client_
    // without checking it. The start is checked here and not in SetUpTestSuite, so each test
    // reports the server's own error.
    ASSERT_TRUE(server_->started()) << server_->error();
    client_ = connect(server_->url());
    ASSERT_TRUE(client_) << server_->url();
  }

  static UaServerProcess* server_;
  ClientPtr client_;
};

UaServerProcess* UaTestServer::server_ = nullptr;

// node builds its ids with the fixed index kNs instead of looking the namespace up, so the other
// tests depend on this index. Indexes 0 and 1 belong to the OPC UA standard and to the server's
// own URI, which makes 2 the first free one.
TEST_F(UaTestServer, ListensOnLoopbackWithItsNamespaceAtIndex2) {
  EXPECT_EQ(server_->url(), "opc.tcp://127.0.0.1:" + std::to_string(server_->port()) + "/");
  UA_String uri = UA_STRING(const_cast<char*>(ua::kNamespaceUri));
  UA_UInt16 index = 0;
  ASSERT_EQ(UA_Client_NamespaceGetIndex(client_.get(), &uri, &index), UA_STATUSCODE_GOOD);
  EXPECT_EQ(index, ua::kNs);
}

// What a single Read answers for each scalar the hub converts.
TEST_F(UaTestServer, ReadsScalarsWithTheirTypesStatusesAndTimes) {
  struct Case {
    const char* id;
    const UA_DataType* type;  // null: no value in the answer
    double value;
    UA_StatusCode status;
    bool fixed_time;
  };
  // The UInt64 row expects 2^64 - 2048, the largest double below 2^64. The largest UInt64 would
  // round up to 2^64 and not match. The uncertain and bad rows still expect their value: a status
  // other than good does not remove it, and just the last row has none.
  const Case cases[] = {
      {ua::kDouble, &UA_TYPES[UA_TYPES_DOUBLE], 21.5, UA_STATUSCODE_GOOD, false},
      {ua::kFloat, &UA_TYPES[UA_TYPES_FLOAT], 1.5, UA_STATUSCODE_GOOD, false},
      {ua::kInt32, &UA_TYPES[UA_TYPES_INT32], -42, UA_STATUSCODE_GOOD, false},
      {ua::kBoolean, &UA_TYPES[UA_TYPES_BOOLEAN], 1, UA_STATUSCODE_GOOD, false},
      {ua::kUInt64, &UA_TYPES[UA_TYPES_UINT64], 18446744073709549568.0, UA_STATUSCODE_GOOD, false},
      {ua::kDateTime, &UA_TYPES[UA_TYPES_DATETIME], double(ua::kFixedTimeTicks), UA_STATUSCODE_GOOD,
       false},
      // UtcTime travels as a DateTime.
      {ua::kUtcTime, &UA_TYPES[UA_TYPES_DATETIME], double(ua::kFixedTimeTicks), UA_STATUSCODE_GOOD,
       false},
      {ua::kReadOnly, &UA_TYPES[UA_TYPES_DOUBLE], 7.25, UA_STATUSCODE_GOOD, false},
      {ua::kFixedTime, &UA_TYPES[UA_TYPES_DOUBLE], 12.5, UA_STATUSCODE_GOOD, true},
      {ua::kUncertain, &UA_TYPES[UA_TYPES_DOUBLE], 3.5, UA_STATUSCODE_UNCERTAININITIALVALUE, true},
      {ua::kBad, &UA_TYPES[UA_TYPES_DOUBLE], 4.5, UA_STATUSCODE_BADSENSORFAILURE, true},
      {ua::kNoValue, nullptr, NAN, UA_STATUSCODE_BADWAITINGFORINITIALDATA, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ReadResult r;
    read_value(client_.get(), node(c.id), &r);
    ASSERT_EQ(r.service, UA_STATUSCODE_GOOD);
    // A good status is normally left out of the encoded answer, so a missing status counts as
    // good.
    EXPECT_EQ(r.value.hasStatus ? r.value.status : UA_STATUSCODE_GOOD, c.status);
    // Without a value there is no type or number to compare, and no source timestamp is demanded
    // either.
    if (!c.type) {
      EXPECT_FALSE(r.value.hasValue);
      continue;
    }
    ASSERT_TRUE(r.value.hasSourceTimestamp);
    if (c.fixed_time) {
      EXPECT_EQ(r.value.sourceTimestamp, ua::kFixedTimeTicks);
    }
    ASSERT_TRUE(r.value.hasValue);
    // Shape and type are asserted before the number is compared, so a changed variable type is
    // reported as such and not as a NaN.
    ASSERT_TRUE(UA_Variant_isScalar(&r.value.value));
    ASSERT_EQ(r.value.value.type, c.type);
    EXPECT_EQ(scalar_as_double(r.value.value), c.value);
  }

  // A timestamp of 0 is a real one, the start of 1601 in OPC UA time, and must arrive as present
  // with value 0, not as absent. It stands apart from the table because fixed_time compares with
  // kFixedTimeTicks.
  ReadResult zero;
  read_value(client_.get(), node(ua::kZeroTime), &zero);
  ASSERT_TRUE(zero.value.hasSourceTimestamp);
  EXPECT_EQ(zero.value.sourceTimestamp, 0);
  EXPECT_EQ(scalar_as_double(zero.value.value), 13.5);
}

TEST_F(UaTestServer, ReadsTextGuidAndArrayValues) {
  ReadResult text, guid, array;
  read_value(client_.get(), node(ua::kString), &text);
  read_value(client_.get(), node(ua::kGuid), &guid);
  read_value(client_.get(), node(ua::kDoubleArray), &array);

  // The type assertion also guards the cast below: a failed read leaves the type null and ends the
  // test here instead of dereferencing missing data.
  ASSERT_EQ(text.value.value.type, &UA_TYPES[UA_TYPES_STRING]);
  UA_String hello = UA_STRING(const_cast<char*>("hello"));
  EXPECT_TRUE(UA_String_equal(static_cast<UA_String*>(text.value.value.data), &hello));

  ASSERT_EQ(guid.value.value.type, &UA_TYPES[UA_TYPES_GUID]);
  UA_Guid expected = UA_GUID(ua::kGuidText);
  EXPECT_TRUE(UA_Guid_equal(static_cast<UA_Guid*>(guid.value.value.data), &expected));

  ASSERT_EQ(array.value.value.type, &UA_TYPES[UA_TYPES_DOUBLE]);
  // A scalar double and an array of doubles have the same type pointer, so the shape needs its own
  // check. The length assertion then makes d[0] and d[2] valid.
  ASSERT_FALSE(UA_Variant_isScalar(&array.value.value));
  ASSERT_EQ(array.value.value.arrayLength, 3u);
  const auto* d = static_cast<const UA_Double*>(array.value.value.data);
  EXPECT_EQ(d[0], 1.5);
  EXPECT_EQ(d[2], 3.5);
}

// The suite shares one server: what this test writes, it puts back.
TEST_F(UaTestServer, WritesWritableVariablesAndRefusesReadOnlyOnes) {
  UA_Double v = 42.25;
  UA_Variant value;
  // The variant borrows v, it does not copy it. A later assignment to v changes what the next
  // write sends, which the restoring step at the end relies on; the time variant borrows t in the
  // same way.
  UA_Variant_setScalar(&value, &v, &UA_TYPES[UA_TYPES_DOUBLE]);
  ASSERT_EQ(UA_Client_writeValueAttribute(client_.get(), node(ua::kFolderTemperature), &value),
            UA_STATUSCODE_GOOD);
  ReadResult back;
  read_value(client_.get(), node(ua::kFolderTemperature), &back);
  EXPECT_EQ(scalar_as_double(back.value.value), 42.25);

  // Date-times go back as DateTime, also into the UtcTime variable.
  UA_DateTime t = ua::kFixedTimeTicks + 10000;
  UA_Variant time;
  UA_Variant_setScalar(&time, &t, &UA_TYPES[UA_TYPES_DATETIME]);
  for (const char* id : {ua::kDateTime, ua::kUtcTime}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(UA_Client_writeValueAttribute(client_.get(), node(id), &time), UA_STATUSCODE_GOOD);
    ReadResult r;
    read_value(client_.get(), node(id), &r);
    EXPECT_EQ(scalar_as_double(r.value.value), double(t));
  }

  // Both targets hold doubles and value is a double, so the refusal comes from the access rights
  // and not from the type.
  EXPECT_EQ(UA_Client_writeValueAttribute(client_.get(), node(ua::kReadOnly), &value),
            UA_STATUSCODE_BADNOTWRITABLE);
  EXPECT_EQ(UA_Client_writeValueAttribute(client_.get(), node(ua::kFixedTime), &value),
            UA_STATUSCODE_BADNOTWRITABLE);
  // A value of another type is refused, not converted.
  EXPECT_EQ(UA_Client_writeValueAttribute(client_.get(), node(ua::kInt32), &value),
            UA_STATUSCODE_BADTYPEMISMATCH);

  // Both variants point at these variables, so assigning here is enough to send the former values.
  // Without it ReadsScalarsWithTheirTypesStatusesAndTimes, which expects kFixedTimeTicks in both
  // time variables, would depend on the test order.
  v = 20.5;
  t = ua::kFixedTimeTicks;
  EXPECT_EQ(UA_Client_writeValueAttribute(client_.get(), node(ua::kFolderTemperature), &value),
            UA_STATUSCODE_GOOD);
  for (const char* id : {ua::kDateTime, ua::kUtcTime})
    EXPECT_EQ(UA_Client_writeValueAttribute(client_.get(), node(id), &time), UA_STATUSCODE_GOOD);
}

TEST_F(UaTestServer, CounterAdvances) {
  ReadResult first;
  read_value(client_.get(), node(ua::kCounter), &first);
  ASSERT_EQ(first.value.value.type, &UA_TYPES[UA_TYPES_INT32]);
  const double start = scalar_as_double(first.value.value);
  double now = start;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls until the counter has gained 3 or ten seconds have passed; starting at 7, it ends at 10
  // or more. A failed read gives NaN, which ends the loop at once and fails the final comparison.
  while (now < start + 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ReadResult r;
    read_value(client_.get(), node(ua::kCounter), &r);
    now = scalar_as_double(r.value.value);
  }
  EXPECT_GE(now, start + 3);
}

struct BrowseResult {
  UA_StatusCode status = UA_STATUSCODE_BADUNEXPECTEDERROR;
  size_t references = 0;
  bool continuation = false;
  // Each flag means that the child was found and has the expected node class; a child of another
  // class leaves it false.
  bool leaf_child = false, numeric_child = false, guid_child = false, method_child = false;
  std::vector<std::string> names;  // display names, in the server's order
};

// Browses one node forward. A max_refs of 0 sets no limit from the client's side. A continuation
// point in the answer is neither followed nor released, so it stays with the session, which
// LimitsEachSessionToFiveContinuationPoints makes use of.
BrowseResult browse(UA_Client* client, const UA_NodeId& id, UA_UInt32 max_refs) {
  UA_BrowseDescription desc;
  UA_BrowseDescription_init(&desc);
  desc.nodeId = id;
  desc.referenceTypeId = UA_NODEID_NUMERIC(0, UA_NS0ID_HIERARCHICALREFERENCES);
  // The concrete references, such as Organizes and HasComponent, are subtypes of the abstract
  // HierarchicalReferences. Without this flag none of them would match.
  desc.includeSubtypes = true;
  desc.browseDirection = UA_BROWSEDIRECTION_FORWARD;
  // The node classes and display names read below are filled in just when the mask asks for them.
  desc.resultMask = UA_BROWSERESULTMASK_ALL;
  UA_BrowseRequest request;
  UA_BrowseRequest_init(&request);
  request.nodesToBrowse = &desc;
  request.nodesToBrowseSize = 1;
  request.requestedMaxReferencesPerNode = max_refs;
  UA_BrowseResponse response = UA_Client_Service_browse(client, request);
  BrowseResult out;
  out.status = response.responseHeader.serviceResult;
  if (out.status == UA_STATUSCODE_GOOD && response.resultsSize == 1) {
    const UA_BrowseResult& r = response.results[0];
    // A browse reports at two levels, for the service call and for the node. Once the call has
    // succeeded, the node's own status takes its place, so callers check a single status.
    out.status = r.statusCode;
    out.references = r.referencesSize;
    out.continuation = r.continuationPoint.length > 0;
    for (size_t i = 0; i < r.referencesSize; ++i) {
      const UA_ExpandedNodeId& target = r.references[i].nodeId;
      UA_String leaf = UA_STRING(const_cast<char*>(ua::kFolderLeaf));
      // The identifier is a union, so its kind must be checked before the string or the number in
      // it is read.
      if (target.nodeId.identifierType == UA_NODEIDTYPE_STRING &&
          UA_String_equal(&target.nodeId.identifier.string, &leaf))
        out.leaf_child = r.references[i].nodeClass == UA_NODECLASS_OBJECT;
      if (target.nodeId.identifierType == UA_NODEIDTYPE_NUMERIC &&
          target.nodeId.identifier.numeric == ua::kFolderNumeric)
        out.numeric_child = r.references[i].nodeClass == UA_NODECLASS_VARIABLE;
      if (target.nodeId.identifierType == UA_NODEIDTYPE_GUID)
        out.guid_child = r.references[i].nodeClass == UA_NODECLASS_OBJECT;
      if (r.references[i].nodeClass == UA_NODECLASS_METHOD)
        out.method_child = true;
      const UA_String& name = r.references[i].displayName.text;
      // The name has a length and no terminating NUL. It is copied because the response is cleared
      // before returning.
      out.names.emplace_back(reinterpret_cast<const char*>(name.data), name.length);
    }
  }
  UA_BrowseResponse_clear(&response);
  return out;
}

TEST_F(UaTestServer, BrowsesTheFolderAndItsLeaf) {
  BrowseResult all = browse(client_.get(), node(ua::kFolder), 0);
  ASSERT_EQ(all.status, UA_STATUSCODE_GOOD);
  EXPECT_EQ(all.references, size_t(ua::kFolderChildren));
  EXPECT_FALSE(all.continuation);
  EXPECT_TRUE(all.leaf_child);
  EXPECT_TRUE(all.numeric_child);
  EXPECT_TRUE(all.guid_child);
  EXPECT_TRUE(all.method_child);

  // A capacity below the child count cuts the answer short with a continuation point.
  BrowseResult cut = browse(client_.get(), node(ua::kFolder), 2);
  ASSERT_EQ(cut.status, UA_STATUSCODE_GOOD);
  EXPECT_EQ(cut.references, 2u);
  EXPECT_TRUE(cut.continuation);

  // The leaf does have a type definition, but that reference is not hierarchical and so does not
  // count here.
  BrowseResult leaf = browse(client_.get(), node(ua::kFolderLeaf), 0);
  EXPECT_EQ(leaf.status, UA_STATUSCODE_GOOD);
  EXPECT_EQ(leaf.references, 0u);
}

TEST_F(UaTestServer, ObjectsFolderHoldsServerPlantAndFolder) {
  BrowseResult root = browse(client_.get(), UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER), 0);
  ASSERT_EQ(root.status, UA_STATUSCODE_GOOD);
  // Comparing whole vectors fixes the order as well as the set of names.
  EXPECT_EQ(root.names, (std::vector<std::string>{"Server", "Plant", "Folder"}));
}

// Each session holds at most five continuation points, so a client that never releases them
// gets a failed sixth cut-short browse.
TEST_F(UaTestServer, LimitsEachSessionToFiveContinuationPoints) {
  // The count starts at zero because SetUp opened a new session; points left by other tests belong
  // to their own sessions.
  for (int i = 0; i < 5; ++i) {
    BrowseResult cut = browse(client_.get(), node(ua::kFolder), 2);
    ASSERT_EQ(cut.status, UA_STATUSCODE_GOOD) << i;
    ASSERT_TRUE(cut.continuation) << i;
  }
  EXPECT_EQ(browse(client_.get(), node(ua::kFolder), 2).status,
            UA_STATUSCODE_BADNOCONTINUATIONPOINTS);
}

TEST_F(UaTestServer, AcceptsSubscriptionsByDefault) {
  UA_CreateSubscriptionResponse response = UA_Client_Subscriptions_create(
      client_.get(), UA_CreateSubscriptionRequest_default(), nullptr, nullptr, nullptr);
  EXPECT_EQ(response.responseHeader.serviceResult, UA_STATUSCODE_GOOD);
  // Removes the subscription from the server the suite shares. The id is read before the response
  // is cleared.
  EXPECT_EQ(UA_Client_Subscriptions_deleteSingle(client_.get(), response.subscriptionId),
            UA_STATUSCODE_GOOD);
  UA_CreateSubscriptionResponse_clear(&response);
}

TEST(UaTestServerProcess, RefusesSubscriptionsInItsRefusalModeButStillServesReads) {
  UaServerProcess server(UaServerProcess::Mode::kRefuseSubscriptions);
  ASSERT_TRUE(server.started()) << server.error();
  ClientPtr client = connect(server.url());
  ASSERT_TRUE(client);
  UA_CreateSubscriptionResponse response = UA_Client_Subscriptions_create(
      client.get(), UA_CreateSubscriptionRequest_default(), nullptr, nullptr, nullptr);
  // The zero publishing interval the server insists on cannot be scheduled.
  EXPECT_EQ(response.responseHeader.serviceResult, UA_STATUSCODE_BADINTERNALERROR);
  UA_CreateSubscriptionResponse_clear(&response);

  // Uses the client that was just refused, which shows that its session survives the refusal.
  ReadResult r;
  read_value(client.get(), node(ua::kDouble), &r);
  EXPECT_EQ(scalar_as_double(r.value.value), 21.5);
}

// A slow node, a granted keep-alive count and stalls: each takes effect (the stalls as the
// longest of reads spread over more than a second).
TEST(UaTestServerProcess, SlowsItsSlowNodeGrantsItsKeepAliveCountAndStalls) {
  UaServerProcess::Options options;
  options.slow_read_ms = 300;
  options.keep_alive_count = 20;
  options.stall_ms = 300;
  UaServerProcess server(options);
  ASSERT_TRUE(server.started()) << server.error();
  ClientPtr client = connect(server.url());
  ASSERT_TRUE(client);
  // The measured time includes the round trip and the machine's load, so the checks below set
  // lower bounds and no upper ones.
  auto timed_read = [&](const char* id, ReadResult* r) {
    const auto start = std::chrono::steady_clock::now();
    read_value(client.get(), node(id), r);
    return std::chrono::steady_clock::now() - start;
  };
  {
    ReadResult r;
    EXPECT_GE(timed_read(ua::kSlow, &r), std::chrono::milliseconds(300));
    EXPECT_EQ(scalar_as_double(r.value.value), 5.5);
  }
  std::chrono::steady_clock::duration longest{};
  // Fifteen pauses of 100 ms spread the reads over at least 1.5 seconds. The reads must also
  // succeed: a stall delays an answer but does not fail it.
  for (int i = 0; i < 15; ++i) {
    ReadResult r;
    longest = std::max(longest, timed_read(ua::kDouble, &r));
    EXPECT_EQ(r.service, UA_STATUSCODE_GOOD);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // A read sent partway through a stall sees just the rest of it: 100 ms into a 300 ms stall, 200
  // ms remain. Hence the bound of half the stall.
  EXPECT_GE(longest, std::chrono::milliseconds(150));
  UA_CreateSubscriptionRequest request = UA_CreateSubscriptionRequest_default();
  // Asks for a count other than the configured 20, so that a server merely echoing the request
  // would fail.
  request.requestedMaxKeepAliveCount = 10;
  UA_CreateSubscriptionResponse response =
      UA_Client_Subscriptions_create(client.get(), request, nullptr, nullptr, nullptr);
  EXPECT_EQ(response.responseHeader.serviceResult, UA_STATUSCODE_GOOD);
  EXPECT_EQ(response.revisedMaxKeepAliveCount, 20u);
  UA_CreateSubscriptionResponse_clear(&response);
}

TEST(UaTestServerProcess, StopsCleanlyOnSigtermAndClosesItsPort) {
  UaServerProcess server;
  ASSERT_TRUE(server.started()) << server.error();
  const std::string url = server.url();
  // The temporary client is gone at the end of this statement, so no session is open when the
  // server is told to stop.
  ASSERT_TRUE(connect(url));
  EXPECT_EQ(server.stop(), 0);
  EXPECT_FALSE(server.started());
  // A second stop finds no running process and answers -1, which keeps it apart from the exit code
  // 0 of a clean stop.
  EXPECT_EQ(server.stop(), -1);
  EXPECT_FALSE(connect(url));
}

TEST(UaTestServerProcess, TwoServersGetTwoPorts) {
  // Both servers must be alive at the same time, as a port given up by the first could otherwise
  // go to the second.
  UaServerProcess a, b;
  ASSERT_TRUE(a.started() && b.started()) << a.error() << b.error();
  EXPECT_NE(a.port(), b.port());
}

}  // namespace
}  // namespace vexo_test
