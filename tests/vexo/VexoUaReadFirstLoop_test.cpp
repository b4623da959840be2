// An open62541 client on a read-first loop, left alone for longer than its house-keeping period
// and its request time-out (as a busy worker leaves a source's client), then run once: it reads
// the answers that arrived meanwhile before it judges silence or time-outs; what truly went
// unanswered still times out. And a loop freed while its record is still held, then a new loop at
// the same address: the new loop's work is its own.
#include "libvexo/VexoUaReadFirstLoop.h"

#include <gtest/gtest.h>
#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel_async.h>
#include <open62541/client_subscriptions.h>
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/ua_server_process.h"
#include "support/wait_for.h"

namespace {

namespace ua = vexo_test::ua_test;
using vexo_test::UaServerProcess;

void dropLog(void*, UA_LogLevel, UA_LogCategory, const char*, va_list) {}
UA_Logger quiet_logger = {dropLog, nullptr, nullptr};

// What the client reported back: a read's service result, silence reports.
struct Heard {
  bool read_done = false;
  UA_StatusCode read_result = UA_STATUSCODE_GOOD;
  int silent = 0;
};

void readDone(UA_Client*, void* heard, UA_UInt32, UA_ReadResponse* response) {
  static_cast<Heard*>(heard)->read_done = true;
  static_cast<Heard*>(heard)->read_result = response->responseHeader.serviceResult;
}

void silent(UA_Client* client, UA_UInt32, void*) { ++static_cast<Heard*>(UA_Client_getContext(client))->silent; }

// Whether a socket of this process holds bytes nobody has read yet: left alone, the client's
// connection is the only one that receives.
bool bytesWaiting() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return false;
  bool waiting = false;
  while (struct dirent* e = readdir(dir)) {
    const int fd = atoi(e->d_name);
    struct stat st;
    int n = 0;
    if (fd > 2 && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) && ioctl(fd, FIONREAD, &n) == 0 && n > 0) waiting = true;
  }
  closedir(dir);
  return waiting;
}

// Leaves the client alone for span, and until what the server sent waits in the kernel.
void leaveAlone(std::chrono::milliseconds span) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(vexo_test::waitFor(bytesWaiting, 60000)) << "nothing arrived";
  std::this_thread::sleep_until(start + span);
}

// A client of url on a read-first loop, or on the loop as it comes. It connects (and the test
// sets it up) with a patient request time-out, as a loaded machine may need; then 200 ms.
class Client {
 public:
  Client(const std::string& url, bool read_first) {
    UA_ClientConfig config{};
    config.logging = &quiet_logger;
    UA_ClientConfig_setDefault(&config);
    config.timeout = 30000;
    config.clientContext = &heard;
    config.subscriptionInactivityCallback = silent;
    if (read_first) loop_.reset(new VexoUaReadFirstLoop(config.eventLoop));
    client_ = UA_Client_newWithConfig(&config);
    connected_ = client_ && UA_Client_connect(client_, url.c_str()) == UA_STATUSCODE_GOOD;
  }
  void shortenTimeout() { UA_Client_getConfig(client_)->timeout = 200; }
  ~Client() {
    if (client_) UA_Client_delete(client_);
  }
  bool connected() const { return connected_; }
  UA_Client* get() const { return client_; }
  // Sends a Read of a node of the test namespace, answered in readDone.
  bool sendRead(const char* id) {
    UA_ReadValueId item;
    UA_ReadValueId_init(&item);
    item.nodeId = UA_NODEID_STRING(ua::kNs, const_cast<char*>(id));
    item.attributeId = UA_ATTRIBUTEID_VALUE;
    UA_ReadRequest request;
    UA_ReadRequest_init(&request);
    request.nodesToRead = &item;
    request.nodesToReadSize = 1;
    return UA_Client_sendAsyncReadRequest(client_, &request, readDone, &heard, nullptr) == UA_STATUSCODE_GOOD;
  }
  Heard heard;

 private:
  std::unique_ptr<VexoUaReadFirstLoop> loop_;
  UA_Client* client_ = nullptr;
  bool connected_ = false;
};

// The client's house-keeping comes once a second; the read's time-out after 200 ms and a
// subscription's silence bound (100 ms x 3 keep-alives + 200 ms) are both past after this.
const auto kLeftAlone = std::chrono::milliseconds(2000);

TEST(ReadFirstLoopTest, AnAnswerThatArrivedWhileTheLoopWaitedIsReadBeforeItsTimeOut) {
  UaServerProcess server;
  ASSERT_TRUE(server.started()) << server.error();
  for (bool read_first : {true, false}) {
    SCOPED_TRACE(read_first ? "read-first loop" : "loop as it comes");
    Client client(server.url(), read_first);
    ASSERT_TRUE(client.connected());
    client.shortenTimeout();
    ASSERT_TRUE(client.sendRead(ua::kDouble));
    leaveAlone(kLeftAlone);
    UA_Client_run_iterate(client.get(), 0);
    ASSERT_TRUE(client.heard.read_done);
    // The loop as it comes times the answered read out: the case the read-first loop exists for.
    EXPECT_EQ(read_first ? UA_STATUSCODE_GOOD : UA_STATUSCODE_BADTIMEOUT, client.heard.read_result)
        << UA_StatusCode_name(client.heard.read_result);
  }
}

TEST(ReadFirstLoopTest, KeepAlivesThatArrivedWhileTheLoopWaitedAreNoSilence) {
  UaServerProcess::Options options;
  options.keep_alive_count = 3;
  UaServerProcess server(options);
  ASSERT_TRUE(server.started()) << server.error();
  for (bool read_first : {true, false}) {
    SCOPED_TRACE(read_first ? "read-first loop" : "loop as it comes");
    Client client(server.url(), read_first);
    ASSERT_TRUE(client.connected());
    UA_CreateSubscriptionRequest request = UA_CreateSubscriptionRequest_default();
    request.requestedPublishingInterval = 100;
    request.requestedMaxKeepAliveCount = 3;
    UA_CreateSubscriptionResponse response =
        UA_Client_Subscriptions_create(client.get(), request, nullptr, nullptr, nullptr);
    ASSERT_EQ(UA_STATUSCODE_GOOD, response.responseHeader.serviceResult);
    ASSERT_EQ(3u, response.revisedMaxKeepAliveCount);
    client.shortenTimeout();
    // Two rounds, each left alone past the bound: keep-alives came every 300 ms meanwhile.
    for (int round = 0; round < 2; ++round) {
      leaveAlone(kLeftAlone);
      UA_Client_run_iterate(client.get(), 0);
    }
    if (read_first) EXPECT_EQ(0, client.heard.silent);
    else EXPECT_GE(client.heard.silent, 1);
  }
}

// What the server truly leaves unanswered still counts: a hung server's read times out, and its
// subscription is reported silent.
TEST(ReadFirstLoopTest, AHungServerStillTimesOutAndFallsSilent) {
  UaServerProcess::Options options;
  options.keep_alive_count = 3;
  UaServerProcess server(options);
  ASSERT_TRUE(server.started()) << server.error();
  Client client(server.url(), true);
  ASSERT_TRUE(client.connected());
  UA_CreateSubscriptionRequest request = UA_CreateSubscriptionRequest_default();
  request.requestedPublishingInterval = 100;
  UA_CreateSubscriptionResponse response =
      UA_Client_Subscriptions_create(client.get(), request, nullptr, nullptr, nullptr);
  ASSERT_EQ(UA_STATUSCODE_GOOD, response.responseHeader.serviceResult);
  client.shortenTimeout();
  ASSERT_EQ(0, kill(server.pid(), SIGSTOP));
  ASSERT_TRUE(client.sendRead(ua::kDouble));
  for (int round = 0; round < 2; ++round) {
    std::this_thread::sleep_for(kLeftAlone);
    UA_Client_run_iterate(client.get(), 0);
  }
  EXPECT_TRUE(client.heard.read_done);
  EXPECT_EQ(UA_STATUSCODE_BADTIMEOUT, client.heard.read_result) << UA_StatusCode_name(client.heard.read_result);
  EXPECT_GE(client.heard.silent, 1);
  ASSERT_EQ(0, kill(server.pid(), SIGKILL));
  EXPECT_EQ(128 + SIGKILL, server.stop());
}

// An event loop whose memory the test places: a stand-in for what the allocator hands a client
// made on another worker right after another client freed its loop. Its timer is the test: run
// calls every cyclic callback once, as if all were due.
class PlacedLoop {
 public:
  // A fresh loop in the place, as a new client would find it.
  void make() {
    memset(loop_, 0, sizeof(loop_));  // a fresh loop, never started
    get()->run = run;
    get()->addCyclicCallback = addCyclic;
    get()->free = release;
    cyclic_.clear();
    freed_ = false;
  }
  UA_EventLoop* get() { return reinterpret_cast<UA_EventLoop*>(loop_); }
  bool freed() const { return freed_; }

 private:
  static PlacedLoop* of(UA_EventLoop* loop) { return reinterpret_cast<PlacedLoop*>(loop); }
  static UA_StatusCode run(UA_EventLoop* loop, UA_UInt32) {
    for (const auto& c : of(loop)->cyclic_) c.first(c.second.first, c.second.second);
    return UA_STATUSCODE_GOOD;
  }
  static UA_StatusCode addCyclic(UA_EventLoop* loop, UA_Callback callback, void* application, void* data, UA_Double,
                                 UA_DateTime*, UA_TimerPolicy, UA_UInt64* id) {
    of(loop)->cyclic_.push_back({callback, {application, data}});
    if (id) *id = of(loop)->cyclic_.size();
    return UA_STATUSCODE_GOOD;
  }
  static UA_StatusCode release(UA_EventLoop* loop) {
    of(loop)->freed_ = true;
    return UA_STATUSCODE_GOOD;
  }

  alignas(UA_EventLoop) unsigned char loop_[sizeof(UA_EventLoop)];  // first: the loop's address is the object's
  std::vector<std::pair<UA_Callback, std::pair<void*, void*>>> cyclic_;
  bool freed_ = false;
};

void countCall(void* calls, void*) { ++*static_cast<int*>(calls); }

// A client is deleted (its loop freed) while its source still holds the loop's record, and a
// client made meanwhile on the other worker gets a loop at the freed address: the new client's
// house-keeping is its loop's own, called when that loop runs, and the old record, let go
// afterwards, takes nothing with it.
TEST(ReadFirstLoopTest, ANewLoopAtAFreedLoopsAddressRunsItsOwnWork) {
  PlacedLoop place;
  place.make();
  auto first = std::make_unique<VexoUaReadFirstLoop>(place.get());
  ASSERT_EQ(UA_STATUSCODE_GOOD, place.get()->free(place.get()));
  ASSERT_TRUE(place.freed());
  place.make();
  VexoUaReadFirstLoop second(place.get());
  int calls = 0;
  UA_UInt64 id = 0;
  ASSERT_EQ(UA_STATUSCODE_GOOD, place.get()->addCyclicCallback(place.get(), countCall, &calls, nullptr, 1000.0,
                                                               nullptr, UA_TIMER_HANDLE_CYCLEMISS_WITH_CURRENTTIME,
                                                               &id));
  first.reset();
  ASSERT_EQ(UA_STATUSCODE_GOOD, place.get()->run(place.get(), 0));
  EXPECT_EQ(1, calls) << "the new loop's cyclic work did not run";
  ASSERT_EQ(UA_STATUSCODE_GOOD, place.get()->free(place.get()));
}

}  // namespace
