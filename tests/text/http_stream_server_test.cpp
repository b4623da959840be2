// qel::HttpStream: request extraction (pipelined, split, kept bodies), the refusals and their
// lingering close (ambiguous heads among them), the end of the connection after a last request,
// "100 Continue", responses with and without gzip, X-Forwarded-For trust, and a large answer to a
// slow or stalled reader against the idle rule; over an in-memory chain, and over TCP with curl,
// socat and a raw loopback client.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qel/http_stream.h"
#include "qel/qel_handler.h"
#include "qel/qel_ssl.h"
#include "support/elapsed.h"
#include "support/heap_use.h"
#include "support/log_capture.h"
#include "support/loopback_client.h"
#include "support/peer_conn.h"
#include "support/peer_process.h"
#include "support/stream_recorder.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"
#include "support/wait_for.h"
#include "support/wire_sink.h"

namespace {

using namespace std::string_literals;

using qel::HttpStream;
using qel::RefBlock;
using qel::SmartPtr;
using vexo_test::WireSink;

struct Seen {
  std::string method_url;
  std::string body;
  std::string forwarded;
};

// Answers every request: "/size/N" with N bytes of text, "/keep" keeps the body block, "/raw"
// sends its body with "Force-Raw", "/sink" neither records nor echoes its body (it answers
// "got:"); anything else echoes "got:" and the body.
class App : public HttpStream {
 public:
  void on_http_request(const SmartPtr<qel::QEL_HTTP_REQUEST>& request, const RefBlock& body) override {
    std::string text = request->url_ == "/sink" ? std::string()
                                                : std::string(reinterpret_cast<const char*>(body.rd_ptr()), body.length());
    {
      std::lock_guard<std::mutex> lk(m_);
      seen_.push_back({std::string(qel::QEL_HTTP_REQUEST::method_to_name(request->method_)) + " " + request->url_,
                       text, get_x_forward_for()});
      if (request->url_ == "/keep") kept_.push_back(body);
    }
    field_map fields;
    std::string out = "got:" + text;
    const std::string& url = request->url_;
    if (url.compare(0, 6, "/size/") == 0) {
      out.assign(static_cast<size_t>(atoi(url.c_str() + 6)), 'a');
      for (size_t i = 0; i < out.size(); i += 7) out[i] = 'b';
    } else if (url == "/raw") {
      out.assign(2000, 'r');
      fields["Force-Raw"] = "1";
    } else if (url == "/stated") {
      out.assign(3000, 's');
      fields["Content-Length"] = "3000";
    }
    fields["Content-Type"] = "text/plain";
    write_ack(200, reinterpret_cast<const uint8_t*>(out.data()), out.size(), fields);
    std::lock_guard<std::mutex> lk(m_);
    last_fields_ = fields;
  }
  void on_close() override {
    closed = true;
    HttpStream::on_close();
  }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lk(m_);
    return seen_;
  }
  std::atomic<bool> closed{false};  // the connection below closed
  std::vector<RefBlock> kept() {
    std::lock_guard<std::mutex> lk(m_);
    return kept_;
  }
  field_map last_fields() {
    std::lock_guard<std::mutex> lk(m_);
    return last_fields_;
  }

 private:
  std::mutex m_;  // the hook runs on the reactor thread, the test reads on its own
  std::vector<Seen> seen_;
  std::vector<RefBlock> kept_;
  field_map last_fields_;
};

_qel_sockaddr_t peer_addr(const char* ip) {
  _qel_sockaddr_t a{};
  a.sin.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &a.sin.sin_addr);
  a.sin.sin_port = htons(40001);
  return a;
}

struct Response {
  std::string head;
  std::string body;
};

// Splits the responses in bytes by their Content-Length.
std::vector<Response> responses(const std::string& bytes) {
  std::vector<Response> out;
  size_t i = 0;
  while (i < bytes.size()) {
    size_t end = bytes.find("\r\n\r\n", i);
    if (end == std::string::npos) break;
    Response r;
    r.head = bytes.substr(i, end + 4 - i);
    size_t at = r.head.find("Content-Length: ");
    size_t n = at == std::string::npos ? 0 : std::stoul(r.head.substr(at + 16));
    r.body = bytes.substr(end + 4, n);
    out.push_back(r);
    i = end + 4 + n;
  }
  return out;
}

std::string gunzip(const std::string& data) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 16);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  out.resize(rc == Z_STREAM_END ? zs.total_out : 0);
  inflateEnd(&zs);
  return out;
}

// Restores the process-wide settings a test changed.
class SettingsGuard {
 public:
  ~SettingsGuard() {
    HttpStream::set_max_body_length(8388608);
    HttpStream::set_linger_close(5000, 1048576);
    HttpStream::set_trusted_proxies("");
  }
};

// sink <- App, opened by a peer at 127.0.0.1.
class HttpInMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = new WireSink;
    app_ = new App;
    sink_->link(app_.get());
    app_->on_open(true, peer_addr("127.0.0.1"));
  }
  void TearDown() override {
    SmartPtr<qel::IStream> top = sink_->next();
    sink_->link(SmartPtr<qel::IStream>());
    if (top && top.get() != app_.get()) top->link(SmartPtr<qel::IStream>());
  }
  // A new connection for the next case of a table.
  void fresh() {
    TearDown();
    SetUp();
  }
  // One read of bytes, delivered to whatever sits on the sink (the app, or a linger).
  void feed(const std::string& bytes) {
    RefBlock b = vexo_test::text_block(bytes);
    sink_->next()->on_read(b, qel::Any(static_cast<int64_t>(bytes.size()), false));
  }
  SettingsGuard settings_;
  SmartPtr<WireSink> sink_;
  SmartPtr<App> app_;
};

TEST_F(HttpInMemory, PipelinedRequestsInOneReadAreDeliveredInOrder) {
  feed("GET /a HTTP/1.1\r\nHost: x\r\n\r\nPOST /b HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyzGET /c HTTP/1.1\r\n\r\n");
  auto seen = app_->seen();
  ASSERT_EQ(3u, seen.size());
  EXPECT_EQ("GET /a", seen[0].method_url);
  EXPECT_EQ("", seen[0].body);
  EXPECT_EQ("POST /b", seen[1].method_url);
  EXPECT_EQ("xyz", seen[1].body);
  EXPECT_EQ("GET /c", seen[2].method_url);
  auto out = responses(sink_->bytes());
  ASSERT_EQ(3u, out.size());
  EXPECT_EQ("got:xyz", out[1].body);
  // The connection waits for the next one.
  feed("GET /d HTTP/1.1\r\n\r\n");
  EXPECT_EQ(4u, app_->seen().size());
  EXPECT_EQ(0, sink_->close_requests);
}

TEST_F(HttpInMemory, ByteByByteHeadAndBodyAreDeliveredOnceAtTheLastByte) {
  const std::string req = "PUT /p HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789";
  for (size_t i = 0; i + 1 < req.size(); ++i) feed(req.substr(i, 1));
  EXPECT_TRUE(app_->seen().empty());
  feed(req.substr(req.size() - 1));
  auto seen = app_->seen();
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ("0123456789", seen[0].body);
}

TEST_F(HttpInMemory, KeptBodyIsNeverParsedAgain) {
  // The body looks like a request: were it left in the buffer it would be delivered as one.
  const std::string body = "GET /evil HTTP/1.1\r\n\r\n";
  feed("POST /keep HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  feed("GET /next HTTP/1.1\r\n\r\n");
  auto seen = app_->seen();
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ("POST /keep", seen[0].method_url);
  EXPECT_EQ("GET /next", seen[1].method_url);
  auto kept = app_->kept();
  ASSERT_EQ(1u, kept.size());
  EXPECT_EQ(body, std::string(reinterpret_cast<const char*>(kept[0].rd_ptr()), kept[0].length()));
}

TEST_F(HttpInMemory, DataAfterAnUnreplacedEmptyRequestGoesToTheContinuationHook) {
  // The base class replaces every request, so a second request is parsed as such.
  feed("GET /one HTTP/1.1\r\n\r\n");
  feed("GET /two HTTP/1.1\r\n\r\n");
  EXPECT_EQ(2u, app_->seen().size());
}

struct Refusal {
  const char* name;
  std::string bytes;
  std::string first_line;
  bool lingers;  // false: nothing more was announced, the refusal closes at once
};

class HttpRefusal : public HttpInMemory, public ::testing::WithParamInterface<Refusal> {};

TEST_P(HttpRefusal, AnswersClosesAndLingers) {
  feed(GetParam().bytes);
  EXPECT_TRUE(app_->seen().empty());
  const std::string out = sink_->bytes();
  EXPECT_EQ(0u, out.find(GetParam().first_line + "\r\n")) << out;
  EXPECT_NE(std::string::npos, out.find("\r\nConnection: close\r\n"));
  EXPECT_NE(std::string::npos, out.find("\r\nContent-Length: 0\r\n"));
  EXPECT_NE(std::string::npos, out.find("\r\nDate: "));
  if (!GetParam().lingers) {
    EXPECT_EQ(1, sink_->close_requests);
    return;
  }
  // A linger now swallows what the client still sends; the app sees none of it.
  SmartPtr<qel::IStream> above = sink_->next();
  ASSERT_TRUE(above.get() != app_.get());
  EXPECT_EQ(app_.get(), above->next().get());
  EXPECT_EQ(above.get(), app_->prev().get());
  feed("GET /after HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(app_->seen().empty());
  EXPECT_EQ(0, sink_->close_requests);
}

std::vector<Refusal> refusals() {
  return {
      {"TransferEncoding", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 501 not implemented", true},
      // A length beside the chunks frames nothing: the bytes it would leave over are no request.
      {"TransferEncodingAfterLength",
       "POST / HTTP/1.1\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n",
       "HTTP/1.1 501 not implemented", true},
      {"TransferEncodingBeforeLength",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n",
       "HTTP/1.1 501 not implemented", true},
      {"ContentLengthNotDigits", "POST / HTTP/1.1\r\nContent-Length: 12a\r\n\r\n", "HTTP/1.1 400 bad request", true},
      {"ContentLengthSigned", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400 bad request", true},
      {"ContentLengthOverflow", "POST / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n",
       "HTTP/1.1 400 bad request", true},
      {"ContentLengthRepeatedOther", "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
       "HTTP/1.1 400 bad request", true},
      {"BadFieldLine", "GET / HTTP/1.1\r\n: nameless\r\n\r\n", "HTTP/1.1 400 bad request", true},
      {"UnfinishedHeadPast8191", "GET /" + std::string(8200, 'u'), "HTTP/1.1 400 bad request", true},
      {"FinishedHeadPast8191", "GET / HTTP/1.1\r\nX-Pad: " + std::string(8200, 'p') + "\r\n\r\n",
       "HTTP/1.1 400 bad request", false},
      {"BodyOverLimit", "POST / HTTP/1.1\r\nContent-Length: 8388609\r\n\r\n", "HTTP/1.1 413 payload too large", true},
      {"Http10KeepsItsVersion", "POST / HTTP/1.0\r\nContent-Length: x\r\n\r\n", "HTTP/1.0 400 bad request", true},
  };
}

INSTANTIATE_TEST_SUITE_P(Requests, HttpRefusal, ::testing::ValuesIn(refusals()),
                         [](const ::testing::TestParamInfo<Refusal>& i) { return std::string(i.param.name); });

TEST_F(HttpInMemory, RepeatedEqualContentLengthIsAccepted) {
  feed("POST /r HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc");
  ASSERT_EQ(1u, app_->seen().size());
  EXPECT_EQ("abc", app_->seen()[0].body);
}

TEST_F(HttpInMemory, OversizedBodyIsRefusedBeforeItArrivesAndLogged) {
  vexo_test::LogCapture log;
  feed("POST /big HTTP/1.1\r\nContent-Length: 8388609\r\n\r\n");
  EXPECT_TRUE(log.contains("http body 8388609 exceeds limit 8388608, refusing"));
}

TEST_F(HttpInMemory, LingerSwallowsTheAnnouncedRestThenCloses) {
  HttpStream::set_max_body_length(50);
  feed("POST /x HTTP/1.1\r\nContent-Length: 120\r\n\r\n" + std::string(20, 'b'));
  EXPECT_EQ(0u, sink_->bytes().find("HTTP/1.1 413 payload too large\r\n"));
  feed(std::string(99, 'b'));
  EXPECT_EQ(0, sink_->close_requests);
  feed(std::string(1, 'b'));
  EXPECT_EQ(1, sink_->close_requests);
  feed(std::string(10, 'b'));  // after the end: ignored
  EXPECT_EQ(1, sink_->close_requests);
}

TEST_F(HttpInMemory, ZeroBudgetClosesAtOnce) {
  HttpStream::set_linger_close(0, 0);
  feed("GET / HTTP/1.1\r\n: x\r\n\r\n");
  EXPECT_EQ(0u, sink_->bytes().find("HTTP/1.1 400 bad request\r\n"));
  EXPECT_EQ(1, sink_->close_requests);
  EXPECT_EQ(app_.get(), sink_->next().get());
}

TEST_F(HttpInMemory, GzipAbove1024WhenAcceptedWithTheCompressedLength) {
  struct Case {
    std::string url;
    bool accept;
    bool gzip;
  } cases[] = {{"/size/1025", true, true},  {"/size/1024", true, false}, {"/size/5000", false, false},
               {"/raw", true, false},       {"/stated", true, true},     {"/size/100000", true, true}};
  for (const auto& c : cases) {
    sink_->writes.clear();
    feed("GET " + c.url + " HTTP/1.1\r\n" + (c.accept ? "Accept-Encoding: deflate, gzip\r\n" : "") + "\r\n");
    auto out = responses(sink_->bytes());
    ASSERT_EQ(1u, out.size()) << c.url;
    const bool gz = out[0].head.find("\r\nContent-Encoding: gzip\r\n") != std::string::npos;
    EXPECT_EQ(c.gzip, gz) << c.url;
    EXPECT_EQ(c.gzip, app_->last_fields().count("Content-Encoding") == 1) << c.url;
    // The stated length is the length of the bytes sent.
    EXPECT_EQ(sink_->bytes().size(), out[0].head.size() + out[0].body.size()) << c.url;
    std::string body = gz ? gunzip(out[0].body) : out[0].body;
    size_t want = c.url == "/raw" ? 2000 : c.url == "/stated" ? 3000 : std::stoul(c.url.substr(6));
    EXPECT_EQ(want, body.size()) << c.url;
  }
}

TEST_F(HttpInMemory, ForwardedForOnlyFromATrustedProxy) {
  const std::string req = "GET / HTTP/1.1\r\nX-Forwarded-For: 203.0.113.9\r\n\r\n";
  feed(req);
  HttpStream::set_trusted_proxies("10.0.0.1, 127.0.0.1");
  EXPECT_EQ("10.0.0.1,127.0.0.1", HttpStream::get_trusted_proxies());
  feed(req);
  feed("GET / HTTP/1.1\r\n\r\n");
  auto seen = app_->seen();
  ASSERT_EQ(3u, seen.size());
  EXPECT_EQ("127.0.0.1", seen[0].forwarded);
  EXPECT_EQ("203.0.113.9", seen[1].forwarded);
  EXPECT_EQ("127.0.0.1", seen[2].forwarded);
}

// "100 Continue" goes out once the head is accepted and while the body is still to come; never
// for HTTP/1.0, for a body already here, or ahead of a refusal.
TEST_F(HttpInMemory, ExpectContinueIsAnsweredOnceBeforeTheBody) {
  const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;
    std::string body;
    bool interim;
    std::string final_line;
  } cases[] = {
      {"waiting body", "POST /e HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", "hello", true,
       "HTTP/1.1 200 OK"},
      {"case and list", "POST /e HTTP/1.1\r\nexpect: foo, 100-Continue\r\nContent-Length: 5\r\n\r\n", "hello",
       true, "HTTP/1.1 200 OK"},
      {"no expectation", "POST /e HTTP/1.1\r\nContent-Length: 5\r\n\r\n", "hello", false, "HTTP/1.1 200 OK"},
      {"HTTP/1.0 ignores it", "POST /e HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", "hello",
       false, "HTTP/1.1 200 OK"},
      {"no body", "GET /e HTTP/1.1\r\nExpect: 100-continue\r\n\r\n", "", false, "HTTP/1.1 200 OK"},
      {"over the limit", "POST /e HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 8388609\r\n\r\n", "",
       false, "HTTP/1.1 413 payload too large"},
  };
  for (const auto& c : cases) {
    fresh();
    feed(c.head);
    EXPECT_EQ(c.interim ? kContinue : "", sink_->bytes().substr(0, c.interim ? kContinue.size() : 0)) << c.name;
    if (c.interim) {
      EXPECT_EQ(kContinue, sink_->bytes()) << c.name;  // nothing else yet
      feed(c.body.substr(0, 2));
      EXPECT_EQ(kContinue, sink_->bytes()) << c.name;  // once per request
      feed(c.body.substr(2));
    } else if (!c.body.empty()) {
      feed(c.body);
    }
    std::string out = sink_->bytes().substr(c.interim ? kContinue.size() : 0);
    EXPECT_EQ(0u, out.find(c.final_line + "\r\n")) << c.name << ": " << out;
    if (c.final_line == "HTTP/1.1 200 OK") {
      ASSERT_EQ(1u, app_->seen().size()) << c.name;
      EXPECT_EQ(c.body, app_->seen()[0].body) << c.name;
    }
  }
  // A body that came with the head, whole or in part, needs no invitation.
  fresh();
  feed("POST /e HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhe");
  feed("llo");
  EXPECT_EQ(0u, sink_->bytes().find("HTTP/1.1 200 OK\r\n"));
  fresh();
  feed("POST /e HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(0u, sink_->bytes().find("HTTP/1.1 200 OK\r\n"));
}

// A request that ends the connection is the last one taken: its answer says so and is followed
// by a close request; requests pipelined behind it are never delivered.
TEST_F(HttpInMemory, ConnectionEndsAfterTheAnswerToALastRequest) {
  struct Case {
    const char* name;
    std::string head;
    bool last;
  } cases[] = {
      {"close", "GET /a HTTP/1.1\r\nConnection: close\r\n\r\n", true},
      {"close in a list", "GET /a HTTP/1.1\r\nConnection: TE, Close\r\n\r\n", true},
      {"HTTP/1.0", "GET /a HTTP/1.0\r\n\r\n", true},
      {"HTTP/1.0 keep-alive", "GET /a HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", false},
      {"HTTP/1.0 keep-alive and close", "GET /a HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", true},
      {"HTTP/1.1", "GET /a HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    fresh();
    feed(c.head + "GET /b HTTP/1.1\r\n\r\n");
    auto seen = app_->seen();
    auto out = responses(sink_->bytes());
    if (c.last) {
      ASSERT_EQ(1u, seen.size()) << c.name;
      ASSERT_EQ(1u, out.size()) << c.name;
      EXPECT_NE(std::string::npos, out[0].head.find("\r\nConnection: close\r\n")) << c.name;
      EXPECT_EQ(1, sink_->close_requests) << c.name;
      feed("GET /c HTTP/1.1\r\n\r\n");
      EXPECT_EQ(1u, app_->seen().size()) << c.name;
    } else {
      ASSERT_EQ(2u, seen.size()) << c.name;
      ASSERT_EQ(2u, out.size()) << c.name;
      EXPECT_EQ(std::string::npos, out[0].head.find("Connection:")) << c.name;
      EXPECT_EQ(0, sink_->close_requests) << c.name;
    }
  }
}

// An answer given after the hook returned still ends the connection it was asked to end.
TEST_F(HttpInMemory, LaterAnswerToALastRequestEndsTheConnection) {
  class Later : public HttpStream {
   public:
    void on_http_request(const SmartPtr<qel::QEL_HTTP_REQUEST>&, const RefBlock&) override { ++requests; }
    int requests = 0;
  };
  SmartPtr<WireSink> sink(new WireSink);
  SmartPtr<Later> later(new Later);
  sink->link(later.get());
  RefBlock b = vexo_test::text_block("GET /a HTTP/1.0\r\n\r\nGET /b HTTP/1.0\r\n\r\n");
  later->on_read(b, qel::Any(0));
  EXPECT_EQ(1, later->requests);
  EXPECT_EQ(0, sink->close_requests);
  HttpStream::field_map fields;
  later->write_ack(200, reinterpret_cast<const uint8_t*>("ok"), 2, fields);
  EXPECT_EQ(0u, sink->bytes().find("HTTP/1.1 200 OK\r\n"));
  EXPECT_NE(std::string::npos, sink->bytes().find("\r\nConnection: close\r\n"));
  EXPECT_EQ(1, sink->close_requests);
  sink->link(SmartPtr<qel::IStream>());
}

TEST_F(HttpInMemory, BaseHookOnlyLogsItsAssertion) {
  vexo_test::LogCapture log;
  SmartPtr<WireSink> sink(new WireSink);
  SmartPtr<HttpStream> plain(new HttpStream);
  sink->link(plain.get());
  RefBlock b = vexo_test::text_block("GET / HTTP/1.1\r\n\r\n");
  plain->on_read(b, qel::Any(0));
  EXPECT_TRUE(log.contains("assertion failed for 'not implement'"));
  EXPECT_TRUE(sink->writes.empty());
  sink->link(SmartPtr<qel::IStream>());
}

// ---- over TCP ----

// An App on every connection accepted at 127.0.0.1, on a reactor of its own, over TCP or TLS.
class AppServer {
 protected:
  void start_server(const char* name, bool tls) {
    reactor_ = new qel::Reactor(name);
    ASSERT_EQ(0, reactor_->start(false));
    vexo_test::on_reactor(reactor_, [this, tls] {
      acceptor_ = new qel::Acceptor(reactor_, [this, tls]() -> qel::Tcp* {
        qel::Tcp* tcp = new qel::Tcp(reactor_, 16);
        SmartPtr<qel::IStream> below(tcp);
        if (tls) {
          const vexo_test::TestCertificates& certs = vexo_test::TestCertificates::get();
          SmartPtr<qel::IStream> ssl(new qel_ssl(true, nullptr, nullptr, certs.path("server.pem").c_str(),
                                                 certs.path("server.key").c_str()));
          below->link(ssl);
          below = ssl;
        }
        SmartPtr<App> app(new App);
        below->link(app.get());
        std::lock_guard<std::mutex> lk(m_);
        apps_.push_back(app);
        return tcp;
      });
      acceptor_->listen("127.0.0.1", 0, nullptr);
    });
    port_ = acceptor_->port();
    ASSERT_NE(0, port_);
  }
  void stop_server() {
    if (!reactor_) return;
    if (acceptor_) vexo_test::on_reactor(reactor_, [this] { acceptor_->close(); });
    acceptor_ = nullptr;
    // A connection the client left ends with the client's close, or at the latest when its
    // lingering close runs out; a loop stopped before would leave it open.
    EXPECT_TRUE(vexo_test::waitFor([this] {
      std::lock_guard<std::mutex> lk(m_);
      for (const auto& app : apps_)
        if (!app->closed.load()) return false;
      return true;
    }));
    reactor_->stop();
    std::lock_guard<std::mutex> lk(m_);
    apps_.clear();
  }
  size_t accepted() {
    std::lock_guard<std::mutex> lk(m_);
    return apps_.size();
  }
  SmartPtr<App> app(size_t i) {
    std::lock_guard<std::mutex> lk(m_);
    return apps_.at(i);
  }
  std::vector<SmartPtr<App>> apps() {
    std::lock_guard<std::mutex> lk(m_);
    return apps_;
  }

  SmartPtr<qel::Reactor> reactor_;
  SmartPtr<qel::Acceptor> acceptor_;
  uint16_t port_ = 0;
  std::mutex m_;  // guards apps_
  std::vector<SmartPtr<App>> apps_;
};

class HttpOverTcp : public ::testing::Test, protected AppServer {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start_server("http-test", false)); }
  void TearDown() override { stop_server(); }
  // Sends bytes on a fresh connection; the answer up to the server's close, and the time to it.
  std::string exchange_to_close(const std::string& bytes, int* ms, const std::string& more = "") {
    vexo_test::LoopbackClient c;
    EXPECT_TRUE(c.connect(port_));
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.send(bytes));
    std::string out;
    EXPECT_TRUE(c.read_until("\r\n\r\n", &out));
    if (!more.empty()) {
      EXPECT_TRUE(c.send(more));
    }
    EXPECT_TRUE(c.read_to_eof(&out, 20000));
    *ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    return out;
  }

  SettingsGuard settings_;
};

TEST_F(HttpOverTcp, CurlKeepsTheConnectionAndUploads) {
  vexo_test::TempDir dir;
  const std::string file = dir.path() + "/upload.bin";
  std::string upload(70000, 'u');
  for (size_t i = 0; i < upload.size(); i += 13) upload[i] = static_cast<char>('a' + i % 26);
  std::ofstream(file, std::ios::binary) << upload;
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  vexo_test::PeerProcess curl;
  ASSERT_TRUE(curl.start({"curl", "-sS", "-w", "\\n%{http_code} %{num_connects}\\n", base + "/first", "--next", "-sS",
                          "--data-binary", "@" + file, "-w", "\\n%{http_code} %{num_connects}\\n", base + "/second"}))
      << curl.error();
  ASSERT_EQ(0, curl.wait_exit(20000));
  auto lines = curl.lines();
  ASSERT_EQ(4u, lines.size());
  EXPECT_EQ("got:", lines[0]);
  EXPECT_EQ("200 1", lines[1]);
  EXPECT_EQ(std::string("got:") + upload, lines[2]);
  EXPECT_EQ("200 0", lines[3]);  // no new connection: kept alive
  EXPECT_EQ(1u, accepted());
  auto seen = app(0)->seen();
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ("POST /second", seen[1].method_url);
  EXPECT_EQ(upload, seen[1].body);
}

TEST_F(HttpOverTcp, CurlUnpacksGzipAndGetsRawBodiesAsSent) {
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  struct Case {
    std::string url;
    std::string encoding;
    size_t size;
  } cases[] = {{"/size/1025", "gzip", 1025}, {"/size/1024", "", 1024}, {"/raw", "", 2000}};
  for (const auto& c : cases) {
    vexo_test::PeerProcess curl;
    ASSERT_TRUE(curl.start({"curl", "-sS", "--compressed", "-o", "/dev/null", "-w",
                            "%{http_code} %{size_download} %{content_type}\\n", "-D", "-", base + c.url}))
        << curl.error();
    ASSERT_EQ(0, curl.wait_exit(20000));
    bool gzip = false;
    std::string summary;
    for (const auto& l : curl.lines()) {
      if (l.find("Content-Encoding: gzip") == 0) gzip = true;
      if (l.find("200 ") == 0) summary = l;
    }
    EXPECT_EQ(!c.encoding.empty(), gzip) << c.url;
    // size_download counts the bytes on the wire: below the raw size only when compressed.
    size_t wire = std::stoul(summary.substr(4));
    if (gzip) {
      EXPECT_LT(wire, c.size);
    } else {
      EXPECT_EQ(c.size, wire);
    }
  }
}

TEST_F(HttpOverTcp, LingerEndsByTimer) {
  HttpStream::set_linger_close(300, 1048576);
  int ms = 0;
  std::string out = exchange_to_close("GET /" + std::string(8300, 'x'), &ms);
  EXPECT_EQ(0u, out.find("HTTP/1.1 400 bad request\r\n"));
  EXPECT_GE(ms, 250);
}

TEST_F(HttpOverTcp, LingerEndsByBudget) {
  HttpStream::set_max_body_length(50);
  HttpStream::set_linger_close(60000, 1048576);
  int ms = 0;
  std::string out =
      exchange_to_close("POST /x HTTP/1.1\r\nContent-Length: 120\r\n\r\n" + std::string(20, 'b'), &ms, std::string(100, 'b'));
  EXPECT_EQ(0u, out.find("HTTP/1.1 413 payload too large\r\n"));
  EXPECT_LT(ms, 20000);
}

TEST_F(HttpOverTcp, LingerEndsWhenThePeerCloses) {
  HttpStream::set_linger_close(0, 1048576);
  vexo_test::LoopbackClient c;
  ASSERT_TRUE(c.connect(port_));
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\n: bad\r\n\r\n"));
  std::string out;
  ASSERT_TRUE(c.read_until("\r\n\r\n", &out));
  EXPECT_EQ(0u, out.find("HTTP/1.1 400 bad request\r\n"));
  c.shutdown_write();
  EXPECT_TRUE(c.read_to_eof(&out));
}

TEST_F(HttpOverTcp, PipelinedRequestsInOneWrite) {
  vexo_test::LoopbackClient c;
  ASSERT_TRUE(c.connect(port_));
  ASSERT_TRUE(c.send("POST /1 HTTP/1.1\r\nContent-Length: 2\r\n\r\nabPOST /2 HTTP/1.1\r\nContent-Length: 3\r\n\r\ncde"));
  std::string out;
  ASSERT_TRUE(c.read_until("got:cde", &out));
  auto rs = responses(out);
  ASSERT_EQ(2u, rs.size());
  EXPECT_EQ("got:ab", rs[0].body);
  EXPECT_EQ("got:cde", rs[1].body);
}

// How the small requests after a large upload reach the server: in one send, one per send (each
// after the answer to the one before), or in sends that end one byte into the next request.
enum class Arrival { kOneSend, kOnePerSend, kEndingInTheNextHead };

struct AfterUpload {
  const char* name;
  Arrival arrival;
};

void PrintTo(const AfterUpload& c, std::ostream* os) { *os << c.name; }

class HttpAfterUpload : public HttpOverTcp, public ::testing::WithParamInterface<AfterUpload> {
 protected:
  // Reads until n more answers than counted came (each body "got:").
  bool answers(vexo_test::LoopbackClient& c, size_t n) {
    while (count_ + n > count_of_answers()) {
      if (!c.read_at_least(out_.size() + 1, &out_)) return false;
    }
    count_ += n;
    return true;
  }
  size_t count_of_answers() const {
    size_t n = 0;
    for (size_t at = out_.find("got:"); at != std::string::npos; at = out_.find("got:", at + 4)) ++n;
    return n;
  }
  std::string out_;
  size_t count_ = 0;
};

// However the requests after a large upload arrive, once they are answered the connection holds
// no block above REUSE_MAX in its buffer or its transport's read block, not the upload's.
TEST_P(HttpAfterUpload, SmallRequestsLeaveNoLargeBlockOnTheConnection) {
  const AfterUpload& c = GetParam();
  vexo_test::LoopbackClient client;
  ASSERT_TRUE(client.connect(port_));
  const std::string small = "GET /sink HTTP/1.1\r\nHost: x\r\n\r\n";
  // The connection's blocks exist before the weighing starts.
  ASSERT_TRUE(client.send(small));
  ASSERT_TRUE(answers(client, 1));
  const size_t kUpload = 4u << 20;
  const std::string upload =
      "POST /sink HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kUpload) + "\r\n\r\n" + std::string(kUpload, 'u');
  const int kSmall = 24;
  std::string smalls;
  for (int i = 0; i < kSmall; ++i) smalls += small;
  const size_t before = vexo_test::heap_held({reactor_.get()});

  switch (c.arrival) {
    case Arrival::kOneSend:
      ASSERT_TRUE(client.send(upload));
      ASSERT_TRUE(answers(client, 1));
      ASSERT_TRUE(client.send(smalls));
      ASSERT_TRUE(answers(client, kSmall));
      break;
    case Arrival::kOnePerSend:
      ASSERT_TRUE(client.send(upload));
      ASSERT_TRUE(answers(client, 1));
      for (int i = 0; i < kSmall; ++i) {
        ASSERT_TRUE(client.send(small));
        ASSERT_TRUE(answers(client, 1));
      }
      break;
    case Arrival::kEndingInTheNextHead:
      // The last request stays one byte short.
      ASSERT_TRUE(client.send(upload + small.substr(0, 1)));
      ASSERT_TRUE(answers(client, 1));
      for (int i = 0; i + 1 < kSmall; ++i) {
        ASSERT_TRUE(client.send(small.substr(1) + small.substr(0, 1)));
        ASSERT_TRUE(answers(client, 1));
      }
      break;
  }
  const long held = static_cast<long>(vexo_test::heap_held({reactor_.get()})) - static_cast<long>(before);
  // The buffer and the read block, REUSE_MAX each, and the heap's own bookkeeping.
  const long kSlack = 256 << 10;
  EXPECT_LE(held, static_cast<long>(2 * HttpStream::REUSE_MAX) + kSlack);
  // The last request completed, or one more: still answered.
  const bool ending = c.arrival == Arrival::kEndingInTheNextHead;
  ASSERT_TRUE(client.send(ending ? small.substr(1) : small));
  ASSERT_TRUE(answers(client, 1)) << "the connection is no longer served";
  EXPECT_EQ(app(0)->seen().size(), static_cast<size_t>(kSmall) + (ending ? 2 : 3));
}

INSTANTIATE_TEST_SUITE_P(Arrivals, HttpAfterUpload,
                         ::testing::Values(AfterUpload{"SmallRequestsInOneSend", Arrival::kOneSend},
                                           AfterUpload{"SmallRequestsOnePerSend", Arrival::kOnePerSend},
                                           AfterUpload{"SendsEndingInTheNextHead", Arrival::kEndingInTheNextHead}),
                         [](const ::testing::TestParamInfo<AfterUpload>& info) { return std::string(info.param.name); });

// Heads another parser could read differently: each is refused with 400 and the connection
// closes, and neither the carrying request nor the one hidden in its body reaches the app.
TEST_F(HttpOverTcp, AmbiguousHeadsAreRefusedAndNothingIsSmuggled) {
  HttpStream::set_linger_close(0, 1048576);
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nA: b\r\n\r\n";
  const std::string length = "Content-Length: " + std::to_string(smuggled.size()) + "\r\n";
  struct Case {
    const char* name;
    std::string lines;
  } cases[] = {
      {"folded line", "X-Note: a\r\n b\r\n" + length},
      {"folded by a tab", "X-Note: a\r\n\tb\r\n" + length},
      {"line without a colon", "X-Junk\r\n" + length},
      {"space before the colon", "Content-Length : 5\r\n" + length},
      {"tab before the colon", "Transfer-Encoding\t: chunked\r\n" + length},
      {"space in a name", "Content Length: 5\r\n" + length},
      {"control byte in a name", "X-\x01Note: a\r\n" + length},
      {"NUL in a value", "X-Note: a\0b\r\n"s + length},
      {"DEL in a value", "X-Note: a\x7f\r\n" + length},
      {"lone LF in a value", "X-Note: a\nb\r\n" + length},
      {"lone CR in a value", "X-Note: a\rb\r\n" + length},
  };
  size_t connections = 0;
  for (const auto& c : cases) {
    vexo_test::LoopbackClient client;
    ASSERT_TRUE(client.connect(port_));
    ASSERT_TRUE(client.send("POST /p1 HTTP/1.1\r\nHost: x\r\n" + c.lines + "\r\n" + smuggled));
    std::string out;
    ASSERT_TRUE(client.read_until("\r\n\r\n", &out)) << c.name;
    client.shutdown_write();
    ASSERT_TRUE(client.read_to_eof(&out)) << c.name;
    EXPECT_EQ(0u, out.find("HTTP/1.1 400 bad request\r\n")) << c.name << ": " << out;
    EXPECT_EQ(1u, responses(out).size()) << c.name << ": " << out;
    ++connections;
    ASSERT_TRUE(vexo_test::waitFor([&] { return accepted() == connections; }));
    EXPECT_TRUE(app(connections - 1)->seen().empty()) << c.name;
  }
}

// The folded request from a plain client: one 400, then the end of the connection.
TEST_F(HttpOverTcp, SocatFoldedRequestGetsOneRefusal) {
  HttpStream::set_linger_close(0, 1048576);
  vexo_test::TempDir dir;
  const std::string file = dir.file("request.bin");
  std::ofstream(file, std::ios::binary) << "POST /p1 HTTP/1.1\r\nHost: x\r\nX-Note: a\r\n b\r\nContent-Length: 32\r\n\r\n"
                                           "GET /smuggled HTTP/1.1\r\nA: b\r\n\r\n";
  vexo_test::PeerProcess socat;
  ASSERT_TRUE(socat.start({"socat", "-t", "20", "OPEN:" + file + ",rdonly!!STDOUT",
                           "TCP:127.0.0.1:" + std::to_string(port_)}))
      << socat.error();
  ASSERT_EQ(0, socat.wait_exit(20000));
  auto lines = socat.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(0u, lines[0].find("HTTP/1.1 400 bad request"));
  size_t status_lines = 0;
  for (const auto& l : lines)
    if (l.compare(0, 5, "HTTP/") == 0) ++status_lines;
  EXPECT_EQ(1u, status_lines);
  ASSERT_EQ(1u, accepted());
  EXPECT_TRUE(app(0)->seen().empty());
}

TEST_F(HttpOverTcp, CurlHttp10GetsOneAnswerPerConnection) {
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  vexo_test::PeerProcess curl;
  ASSERT_TRUE(curl.start({"curl", "-sS", "--http1.0", "-w", "\n%{http_code} %{num_connects}\n", base + "/first",
                          base + "/second"}))
      << curl.error();
  ASSERT_EQ(0, curl.wait_exit(20000));
  auto lines = curl.lines();
  ASSERT_EQ(4u, lines.size());
  EXPECT_EQ("200 1", lines[1]);
  EXPECT_EQ("200 1", lines[3]);  // the server ended the first connection
  ASSERT_EQ(2u, accepted());
  EXPECT_EQ(1u, app(0)->seen().size());
  EXPECT_EQ(1u, app(1)->seen().size());
}

TEST_F(HttpOverTcp, ConnectionCloseEndsAfterTheResponse) {
  vexo_test::LoopbackClient c;
  ASSERT_TRUE(c.connect(port_));
  ASSERT_TRUE(c.send("POST /a HTTP/1.1\r\nConnection: close\r\nContent-Length: 2\r\n\r\nabGET /b HTTP/1.1\r\n\r\n"));
  std::string out;
  ASSERT_TRUE(c.read_to_eof(&out));  // without the client ending its side
  auto rs = responses(out);
  ASSERT_EQ(1u, rs.size()) << out;
  EXPECT_EQ("got:ab", rs[0].body);
  EXPECT_NE(std::string::npos, rs[0].head.find("\r\nConnection: close\r\n"));
  ASSERT_EQ(1u, app(0)->seen().size());
  EXPECT_EQ("POST /a", app(0)->seen()[0].method_url);
}

TEST_F(HttpOverTcp, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
  vexo_test::LoopbackClient c;
  ASSERT_TRUE(c.connect(port_));
  ASSERT_TRUE(c.send("PUT /e HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  std::string out;
  // The body is sent only once the invitation is in: without it this read fails.
  ASSERT_TRUE(c.read_until("\r\n\r\n", &out));
  EXPECT_EQ("HTTP/1.1 100 Continue\r\n\r\n", out);
  ASSERT_TRUE(c.send("hello"));
  ASSERT_TRUE(c.read_until("got:hello", &out));
  EXPECT_EQ(0u, out.find("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"));
}

TEST_F(HttpOverTcp, CurlUploadWithExpectContinue) {
  vexo_test::TempDir dir;
  const std::string file = dir.file("upload.bin");
  std::string upload(3 << 20, 'u');
  for (size_t i = 0; i < upload.size(); i += 4099) upload[i] = static_cast<char>('a' + i % 26);
  std::ofstream(file, std::ios::binary) << upload;
  vexo_test::PeerProcess curl;
  // The trace goes to stdout: it shows what came in and went out, in order.
  ASSERT_TRUE(curl.start({"curl", "-sS", "--trace-ascii", "-", "-H", "Expect: 100-continue", "--data-binary",
                          "@" + file, "-o", "/dev/null", "-w", "RESULT %{http_code} %{size_upload} %{size_download}\n",
                          "http://127.0.0.1:" + std::to_string(port_) + "/size/2"}))
      << curl.error();
  ASSERT_EQ(0, curl.wait_exit(30000));
  auto lines = curl.lines();
  int continue_at = -1, first_send = -1;
  std::string result;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (continue_at < 0 && lines[i].find("HTTP/1.1 100 Continue") != std::string::npos) continue_at = static_cast<int>(i);
    if (first_send < 0 && lines[i].find("=> Send data") == 0) first_send = static_cast<int>(i);
    if (lines[i].compare(0, 7, "RESULT ") == 0) result = lines[i];
  }
  ASSERT_GE(continue_at, 0);
  ASSERT_GE(first_send, 0);
  EXPECT_LT(continue_at, first_send);
  EXPECT_EQ("RESULT 200 " + std::to_string(upload.size()) + " 2", result);
  ASSERT_EQ(1u, accepted());
  ASSERT_EQ(1u, app(0)->seen().size());
  EXPECT_EQ(upload, app(0)->seen()[0].body);
}

// ---- a large answer to a slow reader, with the idle period shortened ----

// The idle period of the connections accepted while it lives.
class ShortIdle {
 public:
  explicit ShortIdle(uint32_t ms) { qel::tcp_detail::setIdleTimeoutMs(ms); }
  ~ShortIdle() { qel::tcp_detail::setIdleTimeoutMs(0); }
};

struct SlowReader {
  const char* name;
  size_t take_per_step;  // bytes the client takes every 100 ms; 0: it takes nothing
};

void PrintTo(const SlowReader& r, std::ostream* os) { *os << r.name; }

class HttpSlowReaderTest : public ::testing::TestWithParam<SlowReader>, protected AppServer {
 protected:
  static constexpr uint32_t kIdleMs = 1500;
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start_server("http-slow-reader", false)); }
  void TearDown() override { stop_server(); }

  ShortIdle idle_{kIdleMs};
};

// One GET answered with a body that leaves in one write. A client that takes a little of it every
// 100 ms, for about four idle periods, gets all of it: what it takes from the waiting write is
// its sign of life. A client that takes nothing is still closed within two periods of its request
// while the answer waits.
TEST_P(HttpSlowReaderTest, SteadyReaderGetsTheWholeAnswerAndAStalledOneIsClosed) {
  const SlowReader r = GetParam();
  const size_t kBody = 7u << 19;  // 3.5 MiB: 5.6 s at 64 KiB per 100 ms
  // Small buffers at both ends, so that the answer waits in the server's write, not in the kernel.
  const int fd = vexo_test::connect_with_receive_buffer(port_, 32 * 1024);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(vexo_test::waitFor([&] { return accepted() == 1; }));
  SmartPtr<App> server = app(0);
  vexo_test::on_reactor(reactor_, [&] {
    int sndbuf = 32 * 1024;
    uv_send_buffer_size(server->transport()->handle(), &sndbuf);
  });
  const std::string request = "GET /size/" + std::to_string(kBody) + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ASSERT_EQ(static_cast<ssize_t>(request.size()), ::send(fd, request.data(), request.size(), MSG_NOSIGNAL));
  const vexo_test::Clock::time_point sent = vexo_test::Clock::now();

  if (r.take_per_step == 0) {
    // The client's kernel may still let a few bytes in after the request (as its window opens
    // by a little): the peer's last sign of life is the last time the waiting write shrank.
    size_t unsent = 0;
    vexo_test::Clock::time_point last_taken = sent;
    ASSERT_TRUE(vexo_test::waitFor([&] {
      if (server->closed.load()) return true;
      size_t now_unsent = 0;
      vexo_test::on_reactor(reactor_, [&] {
        if (qel::Socket* tcp = server->transport())
          now_unsent = uv_stream_get_write_queue_size(reinterpret_cast<const uv_stream_t*>(tcp->handle()));
      });
      if (now_unsent != unsent) last_taken = vexo_test::Clock::now();
      unsent = now_unsent;
      return false;
    }, 30000)) << "a stalled reader is kept";
    const vexo_test::Clock::time_point closed = vexo_test::Clock::now();
    EXPECT_GT(unsent, 0u) << "the answer never waited on the client";
    const long since_taken = vexo_test::ms_between(last_taken, closed);
    const long since_request = vexo_test::ms_between(sent, closed);
    EXPECT_GE(since_request, static_cast<long>(kIdleMs)) << "closed before an idle period passed";
    // Closed by the first tick that saw nothing taken since the one before, which the idle timer's
    // steps put at one to two periods after the last bytes taken (the third tick would come at
    // three); the margin covers a loaded machine's late ticks and this loop's polls.
    EXPECT_LT(since_taken, static_cast<long>(kIdleMs * 2 + kIdleMs * 4 / 5))
        << "kept past two idle periods; closed " << since_request << " ms after the request";
    ::close(fd);
    return;
  }

  std::string got;
  size_t want = std::string::npos;  // head and body, once the head is in
  bool ended = false;
  const vexo_test::Clock::time_point give_up = sent + std::chrono::seconds(90);
  vexo_test::Clock::time_point step = sent;
  while (!ended && got.size() < want && vexo_test::Clock::now() < give_up) {
    size_t took = 0;
    while (took < r.take_per_step) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) break;
      char buf[65536];
      const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, r.take_per_step - took), MSG_DONTWAIT);
      if (n <= 0) {
        ended = n == 0 || (errno != EAGAIN && errno != EINTR);
        break;
      }
      got.append(buf, static_cast<size_t>(n));
      took += static_cast<size_t>(n);
    }
    const size_t head_end = got.find("\r\n\r\n");
    if (want == std::string::npos && head_end != std::string::npos) want = head_end + 4 + kBody;
    step += std::chrono::milliseconds(100);
    std::this_thread::sleep_until(step);
  }
  const long ms = vexo_test::ms_between(sent, vexo_test::Clock::now());
  ::close(fd);
  auto rs = responses(got);
  ASSERT_EQ(1u, rs.size()) << "got " << got.size() << " bytes in " << ms << " ms";
  EXPECT_EQ(0u, rs[0].head.find("HTTP/1.1 200 OK\r\n"));
  std::string body(kBody, 'a');
  for (size_t i = 0; i < body.size(); i += 7) body[i] = 'b';
  EXPECT_TRUE(rs[0].body == body) << "got " << rs[0].body.size() << " of " << kBody << " body bytes in " << ms
                                  << " ms; the server closed: " << server->closed.load();
  // The transfer lasted the issue's ratio of idle periods or more.
  EXPECT_GE(ms, static_cast<long>(kIdleMs * 29 / 10));
}

INSTANTIATE_TEST_SUITE_P(Readers, HttpSlowReaderTest,
                         ::testing::Values(SlowReader{"Steady", 64u << 10}, SlowReader{"Stalled", 0}),
                         [](const ::testing::TestParamInfo<SlowReader>& info) { return std::string(info.param.name); });

// ---- the end of a connection after "Connection: close", over TCP and TLS ----

struct CloseTransport {
  const char* name;
  int tls;  // 0 plain, else the only TLS version the client offers
};

void PrintTo(const CloseTransport& t, std::ostream* os) { *os << t.name; }

class HttpConnectionCloseTest : public ::testing::TestWithParam<CloseTransport>, protected AppServer {
 protected:
  void SetUp() override {
    const int tls = GetParam().tls;
    if (tls) {
      ASSERT_TRUE(vexo_test::TestCertificates::get().ok());
    }
    ASSERT_NO_FATAL_FAILURE(start_server("http-close-test", tls != 0));
  }
  void TearDown() override { stop_server(); }
};

// A large answer to a request that ends the connection, with the client's next request sent
// behind it while the answer still flows: the whole answer arrives, then a clean end (a
// close_notify under TLS) instead of a reset that would cut it. The request behind it is never
// answered.
TEST_P(HttpConnectionCloseTest, LargeAnswerArrivesWholeWithARequestPipelinedBehindIt) {
  const size_t kBody = 4u << 20;
  vexo_test::PeerConn client(vexo_test::connect_loopback(port_));
  ASSERT_GE(client.fd(), 0);
  if (GetParam().tls) {
    ASSERT_TRUE(client.tls_connect(GetParam().tls)) << client.error();
  }
  ASSERT_TRUE(client.send("GET /size/" + std::to_string(kBody) +
                          " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  std::string out;
  ASSERT_TRUE(client.read_at_least(1, &out)) << client.error();
  ASSERT_TRUE(client.send("GET /size/10 HTTP/1.1\r\nHost: localhost\r\n\r\n")) << client.error();
  const vexo_test::PeerConn::End end = client.read_to_end(&out, 30000);
  EXPECT_STREQ(vexo_test::PeerConn::end_name(end), "clean") << client.error();
  auto rs = responses(out);
  ASSERT_EQ(1u, rs.size());
  EXPECT_EQ(0u, rs[0].head.find("HTTP/1.1 200 OK\r\n"));
  EXPECT_NE(std::string::npos, rs[0].head.find("\r\nConnection: close\r\n"));
  std::string want(kBody, 'a');
  for (size_t i = 0; i < want.size(); i += 7) want[i] = 'b';
  EXPECT_TRUE(rs[0].body == want) << "got " << rs[0].body.size() << " of " << kBody << " body bytes";
  EXPECT_EQ(rs[0].head.size() + kBody, out.size()) << "bytes behind the answer";
  ASSERT_EQ(1u, apps().size());
  EXPECT_EQ(1u, apps()[0]->seen().size());
}

INSTANTIATE_TEST_SUITE_P(Transports, HttpConnectionCloseTest,
                         ::testing::Values(CloseTransport{"Tcp", 0}, CloseTransport{"Tls12", TLS1_2_VERSION},
                                           CloseTransport{"Tls13", TLS1_3_VERSION}),
                         [](const ::testing::TestParamInfo<CloseTransport>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
