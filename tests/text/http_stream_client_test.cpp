// qel::qel_http_client: stated-length, chunked and until-close bodies, several responses on one
// connection, malformed chunks and heads that close the stream, the response copy that travels
// with a body passed up, framing by the request answered (HEAD, 1xx, 204, 304), transfer-coding
// lists (every field line, blanks of space or tab) whose last coding decides and that win over a
// stated length, strict chunk sizes, and a receive buffer that grows with what arrives; in memory,
// and over TCP against a raw loopback server and a scripted python3 server.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "qel/http_stream.h"
#include "qel/qel_handler.h"
#include "support/log_capture.h"
#include "support/loopback_peer.h"
#include "support/peer_process.h"
#include "support/stream_recorder.h"
#include "support/wait_for.h"
#include "support/wire_sink.h"

namespace {

using qel::RefBlock;
using qel::SmartPtr;
using vexo_test::WireSink;

struct Got {
  unsigned status;
  std::string body;
  bool has_length;  // what the response reports of its length
  uint32_t length;
};

class Client : public qel::qel_http_client {
 public:
  void on_http_response(const qel::QEL_HTTP_RESPONSE& response, const RefBlock& body) override {
    std::lock_guard<std::mutex> lk(m_);
    // An empty block has no data to point at.
    std::string text = body.length() ? std::string(reinterpret_cast<const char*>(body.rd_ptr()), body.length()) : "";
    got_.push_back({response.status_, text, response.has_body_length(), response.body_length()});
  }
  void on_http_continue(RefBlock& data) override {
    {
      std::lock_guard<std::mutex> lk(m_);
      pieces_.push_back(data.length());
    }
    qel::qel_http_client::on_http_continue(data);
  }
  void on_http_close() override {
    std::lock_guard<std::mutex> lk(m_);
    ++closed_;
  }
  std::vector<Got> got() {
    std::lock_guard<std::mutex> lk(m_);
    return got_;
  }
  std::vector<size_t> pieces() {
    std::lock_guard<std::mutex> lk(m_);
    return pieces_;
  }
  int closed() {
    std::lock_guard<std::mutex> lk(m_);
    return closed_;
  }
  size_t buffer_capacity() const { return buffer_.capacity(); }

 private:
  std::mutex m_;  // callbacks on the reactor thread, reads on the test thread
  std::vector<Got> got_;
  std::vector<size_t> pieces_;
  int closed_ = 0;
};

// Above the client: keeps the response object that comes with each body.
class Upper : public qel::IStream {
 public:
  void on_read(RefBlock& data, const qel::Any& info) override {
    bodies.emplace_back(reinterpret_cast<const char*>(data.rd_ptr()), data.length());
    responses.push_back(info.is_object() ? dynamic_cast<qel::QEL_HTTP_RESPONSE*>(info.object()) : nullptr);
  }
  std::vector<std::string> bodies;
  std::vector<SmartPtr<qel::QEL_HTTP_RESPONSE>> responses;
};

class ClientInMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = new WireSink;
    client_ = new Client;
    sink_->link(client_.get());
  }
  void TearDown() override {
    client_->link(SmartPtr<qel::IStream>());
    sink_->link(SmartPtr<qel::IStream>());
  }
  void feed(const std::string& bytes) {
    RefBlock b = vexo_test::text_block(bytes);
    client_->on_read(b, qel::Any(0));
  }
  SmartPtr<WireSink> sink_;
  SmartPtr<Client> client_;
};

TEST_F(ClientInMemory, StatedLengthInTwoReadsIsDeliveredOnce) {
  feed("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel");
  EXPECT_TRUE(client_->got().empty());
  feed("lo");
  auto got = client_->got();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(200u, got[0].status);
  EXPECT_EQ("hello", got[0].body);
}

TEST_F(ClientInMemory, TwoResponsesInOneRead) {
  feed("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcHTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"
       "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nxy");
  auto got = client_->got();
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ("abc", got[0].body);
  EXPECT_EQ(404u, got[1].status);
  EXPECT_EQ("", got[1].body);
  EXPECT_EQ(201u, got[2].status);
  EXPECT_EQ("xy", got[2].body);
}

TEST_F(ClientInMemory, ChunksThenAFreshResponse) {
  feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nwiki\r\n3;ext=1\r\npedi\r\n0\r\n\r\n");
  // "pedi" is 4 bytes under a size of 3: the data's CR LF is missing.
  EXPECT_EQ(1, sink_->closes);
  SmartPtr<WireSink> sink(new WireSink);
  SmartPtr<Client> c(new Client);
  sink->link(c.get());
  const std::string first = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nwiki\r\n3;ext=1\r\nped\r\n0\r\n";
  RefBlock a = vexo_test::text_block(first);
  c->on_read(a, qel::Any(0));
  EXPECT_EQ((std::vector<size_t>{4, 3}), c->pieces());
  EXPECT_TRUE(c->got().empty());
  RefBlock b = vexo_test::text_block("Expires: never\r\n\r\nHTTP/1.1 202 Accepted\r\nContent-Length: 2\r\n\r\nok");
  c->on_read(b, qel::Any(0));
  EXPECT_EQ((std::vector<size_t>{4, 3, 0}), c->pieces());
  auto got = c->got();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ("wikiped", got[0].body);
  EXPECT_EQ(202u, got[1].status);
  EXPECT_EQ("ok", got[1].body);
  EXPECT_EQ(0, sink->closes);
  sink->link(SmartPtr<qel::IStream>());
}

TEST_F(ClientInMemory, ChunkedByteByByte) {
  const std::string all = "HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n4\r\nwiki\r\n3\r\nped\r\n0\r\n\r\n";
  for (char ch : all) feed(std::string(1, ch));
  auto got = client_->got();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ("wikiped", got[0].body);
  EXPECT_EQ((std::vector<size_t>{4, 3, 0}), client_->pieces());
}

TEST_F(ClientInMemory, BodyUntilCloseComesWithTheHeadAndAtTheClose) {
  feed("HTTP/1.0 200 OK\r\nServer: x\r\n\r\nfirst ");
  feed("second");
  client_->on_close();
  auto got = client_->got();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ("", got[0].body);
  EXPECT_EQ("first second", got[1].body);
  EXPECT_EQ(1, client_->closed());
}

// Any other transfer coding runs until the close, whatever length is stated beside it.
TEST_F(ClientInMemory, OtherCodingBesideALengthRunsUntilClose) {
  const std::string heads[] = {
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: gzip\r\n\r\n",
  };
  for (const auto& head : heads) {
    SmartPtr<WireSink> sink(new WireSink);
    SmartPtr<Client> client(new Client);
    sink->link(client.get());
    RefBlock b = vexo_test::text_block(head + "abcdef");
    client->on_read(b, qel::Any(0));
    client->on_close();
    auto got = client->got();
    ASSERT_EQ(2u, got.size()) << head;
    EXPECT_EQ("", got[0].body) << head;
    EXPECT_EQ("abcdef", got[1].body) << head;
    EXPECT_EQ(1, client->closed()) << head;
    sink->link(SmartPtr<qel::IStream>());
  }
}

// A stated length or chunk size sizes nothing before its bytes come: the receive buffer grows
// with what arrives, and the body is still delivered whole.
TEST_F(ClientInMemory, StatedSizesDoNotSizeTheBufferAhead) {
  const std::string heads[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 4294967295\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7FFE0000\r\n",
  };
  for (const auto& head : heads) {
    SmartPtr<WireSink> sink(new WireSink);
    SmartPtr<Client> client(new Client);
    sink->link(client.get());
    RefBlock b = vexo_test::text_block(head + "abc");
    client->on_read(b, qel::Any(0));
    EXPECT_LT(client->buffer_capacity(), 1u << 20) << head;
    EXPECT_TRUE(client->got().empty());
    sink->link(SmartPtr<qel::IStream>());
  }
  // A body in many reads: delivered once, whole.
  const size_t size = 3 << 20;
  feed("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
  std::string body(size, 'x');
  for (size_t i = 0; i < size; i += 4096) body[i] = static_cast<char>('a' + i / 4096 % 26);
  for (size_t i = 0; i < size; i += 16384) {
    feed(body.substr(i, 16384));
    EXPECT_LE(client_->buffer_capacity(), 2 * (i + 16384) + 65536 + 4096);
  }
  auto got = client_->got();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(body, got[0].body);
}

struct Bad {
  const char* name;
  std::string bytes;
};

class ClientBad : public ClientInMemory, public ::testing::WithParamInterface<Bad> {};

TEST_P(ClientBad, ClosesWithUnpackError) {
  vexo_test::LogCapture log;
  feed(GetParam().bytes);
  EXPECT_EQ(1, sink_->closes);
  EXPECT_TRUE(log.contains("unpack error"));
  EXPECT_FALSE(log.contains("assertion failed"));
  EXPECT_TRUE(client_->got().empty());
  feed("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");  // nothing is parsed after the failure
  EXPECT_TRUE(client_->got().empty());
  client_->on_close();  // the transport's close that follows
  EXPECT_TRUE(client_->got().empty());
}

// What was gathered of a chunked body is no response when the body did not end: neither after a
// refused chunk nor at a close that cut it.
TEST_F(ClientInMemory, UnfinishedChunkedBodyIsNotDeliveredAtTheClose) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nwiki\r\n";
  for (const std::string& rest : {std::string("zz\r\n"), std::string("3\r\npe")}) {
    SmartPtr<WireSink> sink(new WireSink);
    SmartPtr<Client> client(new Client);
    sink->link(client.get());
    RefBlock b = vexo_test::text_block(chunked + rest);
    client->on_read(b, qel::Any(0));
    EXPECT_EQ((std::vector<size_t>{4}), client->pieces()) << rest;
    client->on_close();
    EXPECT_TRUE(client->got().empty()) << rest;
    EXPECT_EQ(1, client->closed()) << rest;
    sink->link(SmartPtr<qel::IStream>());
  }
}

std::vector<Bad> bad_inputs() {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  return {
      {"NotHex", chunked + "zz\r\nabc\r\n"},
      {"EmptySizeLine", chunked + "\r\n"},
      {"Overflow", chunked + "FFFFFFFFFFFFFFFFFFFFFFFF\r\n"},
      {"Above2GiB", chunked + "80000000\r\n"},
      {"LoneLf", chunked + "3\nabc\r\n"},
      {"NoLineEndIn8K", chunked + std::string(8200, '1')},
      {"DataNotEndedByCrLf", chunked + "3\r\nabcXY"},
      {"BadFieldLine", "HTTP/1.1 200 OK\r\n: x\r\n\r\n"},
      {"BadContentLength", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n"},
      {"HeadAbove8191", "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(8200, 'p')},
      // A chunk size is hexadecimal digits only, then nothing or extensions after ';'.
      {"SizeWithHexPrefix", chunked + "0x4\r\nwiki\r\n0\r\n\r\n"},
      {"SizeWithSign", chunked + "+4\r\nwiki\r\n0\r\n\r\n"},
      {"BlankBeforeSize", chunked + " 4\r\nwiki\r\n0\r\n\r\n"},
      {"BlankAfterSizeWithoutExtension", chunked + "4 \r\nwiki\r\n0\r\n\r\n"},
      {"OtherTextAfterSize", chunked + "4x\r\nwiki\r\n0\r\n\r\n"},
      {"ControlByteInExtension", chunked + "4;a\x01\r\nwiki\r\n0\r\n\r\n"},
      {"TransferEncodingNamesNoCoding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: ,\r\n\r\nabc"},
  };
}

INSTANTIATE_TEST_SUITE_P(Responses, ClientBad, ::testing::ValuesIn(bad_inputs()),
                         [](const ::testing::TestParamInfo<Bad>& i) { return std::string(i.param.name); });

TEST_F(ClientInMemory, BodyPassedUpCarriesACountedCopyOfItsResponse) {
  SmartPtr<Upper> up(new Upper);
  client_->link(up.get());
  feed("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nX-Id: one\r\n\r\nabcHTTP/1.1 203 Non-Authoritative Information\r\n"
       "Content-Length: 2\r\nX-Id: two\r\n\r\nde");
  ASSERT_EQ(2u, up->bodies.size());
  EXPECT_EQ("abc", up->bodies[0]);
  EXPECT_EQ("de", up->bodies[1]);
  ASSERT_TRUE(up->responses[0]);
  ASSERT_TRUE(up->responses[1]);
  EXPECT_EQ("one", up->responses[0]->exparam("X-Id"));
  EXPECT_EQ(203u, up->responses[1]->status_);
  EXPECT_EQ("two", up->responses[1]->exparam("X-Id"));
  // Only the stream above holds each copy: released with it, never leaked.
  EXPECT_EQ(1, up->responses[0]->__get_ref_count());
  EXPECT_EQ(1, up->responses[1]->__get_ref_count());
  client_->link(SmartPtr<qel::IStream>());
}

TEST_F(ClientInMemory, RequestIsBuiltAndWritten) {
  const std::string body = "a=1";
  EXPECT_EQ(1, client_->request("/form", qel::QEL_HTTP_REQUEST::METHOD_POST,
                                reinterpret_cast<const uint8_t*>(body.data()), body.size(),
                                {{"host", "localhost"}, {"content-type", "text/plain"}}));
  ASSERT_EQ(1u, sink_->writes.size());
  EXPECT_EQ("POST /form HTTP/1.1\r\nAccept: */*\r\nContent-Length: 3\r\nContent-Type: text/plain\r\nHost: localhost\r\n\r\na=1",
            sink_->writes[0]);
  EXPECT_EQ(static_cast<int>(0x81010006u), client_->request("/x\r\nEvil: 1", qel::QEL_HTTP_REQUEST::METHOD_GET,
                                                             nullptr, 0, {}));
  EXPECT_EQ(1u, sink_->writes.size());
}

TEST(ClientOverTcp, TwoRequestsOnOneConnection) {
  SmartPtr<qel::Reactor> reactor(new qel::Reactor("http-client-test"));
  ASSERT_EQ(0, reactor->start(false));
  vexo_test::LoopbackPeer server;
  SmartPtr<qel::Tcp> tcp;
  SmartPtr<Client> client(new Client);
  SmartPtr<vexo_test::StreamRecorder> top;
  vexo_test::on_reactor(reactor, [&] {
    tcp = new qel::Tcp(reactor, 16);
    tcp->link(client.get());
    tcp->connect("127.0.0.1", server.port());
  });
  ASSERT_TRUE(server.accept());
  std::string in;
  vexo_test::on_reactor(reactor, [&] { client->request("/one", qel::QEL_HTTP_REQUEST::METHOD_GET, nullptr, 0, {}); });
  ASSERT_TRUE(server.read_at_least(1, &in));
  ASSERT_TRUE(server.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\none\r\n0\r\n\r\n"));
  ASSERT_TRUE(vexo_test::waitFor([&] { return client->got().size() == 1; }));
  vexo_test::on_reactor(reactor, [&] { client->request("/two", qel::QEL_HTTP_REQUEST::METHOD_GET, nullptr, 0, {}); });
  ASSERT_TRUE(server.read_at_least(in.size() + 1, &in));
  EXPECT_NE(std::string::npos, in.find("GET /two HTTP/1.1\r\n"));
  ASSERT_TRUE(server.send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntwo"));
  ASSERT_TRUE(vexo_test::waitFor([&] { return client->got().size() == 2; }));
  EXPECT_EQ("one", client->got()[0].body);
  EXPECT_EQ("two", client->got()[1].body);
  server.close_conn();
  ASSERT_TRUE(vexo_test::waitFor([&] { return client->closed() == 1; }));
  reactor->stop();
}

// ---- framing by the request answered ----

using Method = qel::QEL_HTTP_REQUEST::METHOD_E;

// What becomes of the first response and the one queued behind it.
enum class Outcome {
  kBoth,        // the first with its body, then the next one whole
  kUntilClose,  // the first's body runs to the close: its head at once (empty body), then at the
                // close everything after the head, the next response's bytes included
  kRefused,     // nothing is delivered: the stream closes with "unpack error"
};

const int64_t kAnyLength = -2;  // the reported length is not looked at

struct Framing {
  const char* name;
  Method method;      // of the first request
  std::string reply;  // the answer to it, with every interim answer before it
  unsigned status;    // as delivered
  std::string body;   // kUntilClose: the bytes after the head, without the next response
  Outcome outcome = Outcome::kBoth;
  int64_t length = kAnyLength;  // the first response's reported length; -1 none
};

void PrintTo(const Framing& f, std::ostream* os) { *os << f.name; }

// The second response, queued right behind the first: it is delivered whole only when the first
// took exactly its own bytes.
const char kNext[] = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext";

// A chunked body of 22 bytes on the wire that carries "wikiped".
const std::string kChunked = "4\r\nwiki\r\n3\r\nped\r\n0\r\n\r\n";

std::vector<Framing> framings() {
  return {
      {"HeadWithLength", Method::METHOD_HEAD, "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n", 200, ""},
      {"HeadWithChunked", Method::METHOD_HEAD, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 200, ""},
      {"HeadWithoutLength", Method::METHOD_HEAD, "HTTP/1.1 404 Not Found\r\n\r\n", 404, ""},
      {"NoContentWithLength", Method::METHOD_GET, "HTTP/1.1 204 No Content\r\nContent-Length: 11\r\n\r\n", 204, ""},
      {"NotModifiedWithLength", Method::METHOD_GET, "HTTP/1.1 304 Not Modified\r\nContent-Length: 11\r\n\r\n", 304,
       ""},
      {"NotModifiedWithoutLength", Method::METHOD_GET, "HTTP/1.1 304 Not Modified\r\n\r\n", 304, ""},
      {"Continue", Method::METHOD_POST,
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", 201, "ok"},
      {"ProcessingAndEarlyHints", Method::METHOD_GET,
       "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc",
       200, "abc"},
      {"InterimWithLength", Method::METHOD_GET,
       "HTTP/1.1 100 Continue\r\nContent-Length: 5\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", 200,
       "abc"},
      {"GetKeepsItsBody", Method::METHOD_GET, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello",
       Outcome::kBoth, 5},
      // The chunks frame the body whatever length is stated beside them, in either order: 9 ends
      // inside the chunks, 64 takes the chunks and the next response exactly, 100 waits past both.
      {"ChunkedBeforeShorterLength", Method::METHOD_GET,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 9\r\n\r\n" + kChunked, 200, "wikiped",
       Outcome::kBoth, -1},
      {"ShorterLengthBeforeChunked", Method::METHOD_GET,
       "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nTransfer-Encoding: chunked\r\n\r\n" + kChunked, 200, "wikiped",
       Outcome::kBoth, -1},
      {"ChunkedBeforeLongerLength", Method::METHOD_GET,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 64\r\n\r\n" + kChunked, 200,
       "wikiped", Outcome::kBoth, -1},
      {"LongerLengthBeforeChunked", Method::METHOD_GET,
       "HTTP/1.1 200 OK\r\nContent-Length: 64\r\nTransfer-Encoding: chunked\r\n\r\n" + kChunked, 200,
       "wikiped", Outcome::kBoth, -1},
      {"ChunkedBeforeLengthPastBoth", Method::METHOD_GET,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 100\r\n\r\n" + kChunked, 200,
       "wikiped", Outcome::kBoth, -1},
      {"LengthPastBothBeforeChunked", Method::METHOD_GET,
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n" + kChunked, 200,
       "wikiped", Outcome::kBoth, -1},
      // Every "Transfer-Encoding" line is one list; its last coding decides, and blanks around a
      // value are spaces or tabs.
      {"GzipThenChunkedInOneField", Method::METHOD_GET,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + kChunked, 200, "wikiped", Outcome::kBoth, -1},
      {"GzipThenChunkedInTwoFields", Method::METHOD_GET,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + kChunked, 200,
       "wikiped", Outcome::kBoth, -1},
      {"TabBeforeChunked", Method::METHOD_GET, "HTTP/1.1 200 OK\r\nTransfer-Encoding:\tchunked\r\n\r\n" + kChunked,
       200, "wikiped", Outcome::kBoth, -1},
      {"TabAfterChunked", Method::METHOD_GET, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\t\r\n\r\n" + kChunked,
       200, "wikiped", Outcome::kBoth, -1},
      {"ChunkExtensionsAfterBlanks", Method::METHOD_GET,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4 ;a=1\r\nwiki\r\n3\t; b\r\nped\r\n0;c\r\n\r\n", 200,
       "wikiped", Outcome::kBoth, -1},
      {"ChunkedThenGzipInTwoFields", Method::METHOD_GET,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n" + kChunked, 200, kChunked,
       Outcome::kUntilClose, -1},
      {"GzipBeforeLength", Method::METHOD_GET,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc", 200, "abc",
       Outcome::kUntilClose, -1},
      // A size read from its prefix ("0x4" as 0) would end the body and take the chunk for
      // trailers.
      {"ChunkSizeWithHexPrefix", Method::METHOD_GET,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0x4\r\nwiki\r\n0\r\n\r\n", 0, "", Outcome::kRefused},
  };
}

// Python string escapes for a command-line argument.
std::string escaped(const std::string& bytes) {
  std::string out;
  for (char c : bytes) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

class ClientFraming : public ::testing::TestWithParam<Framing> {
 protected:
  // The responses delivered once every byte arrived and, for a body until the close, the
  // connection closed.
  void expect_outcome(Client& client) {
    const Framing& f = GetParam();
    auto got = client.got();
    if (f.outcome == Outcome::kRefused) {
      EXPECT_TRUE(got.empty());
      return;
    }
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(f.status, got[0].status);
    if (f.outcome == Outcome::kBoth) {
      EXPECT_EQ(f.body, got[0].body);
      EXPECT_EQ(200u, got[1].status);
      EXPECT_EQ("next", got[1].body);
    } else {
      EXPECT_EQ("", got[0].body);
      EXPECT_EQ(f.status, got[1].status);
      EXPECT_EQ(f.body + kNext, got[1].body);
    }
    if (f.length != kAnyLength) {
      EXPECT_EQ(f.length >= 0, got[0].has_length);
      if (f.length >= 0) {
        EXPECT_EQ(static_cast<uint32_t>(f.length), got[0].length);
      }
    }
  }
  // The bytes a body until the close has brought so far.
  static size_t continued(Client& client) {
    size_t n = 0;
    for (size_t piece : client.pieces()) n += piece;
    return n;
  }
};

TEST_P(ClientFraming, AgainstAScriptedServer) {
  vexo_test::LogCapture log;
  vexo_test::PeerProcess server;
  ASSERT_TRUE(server.start({vexo_test::python3_path(), vexo_test::peer_script("http_script_peer.py"), "2",
                            escaped(GetParam().reply + kNext)},
                           "^PORT (\\d+)$"))
      << server.error();
  SmartPtr<qel::Reactor> reactor(new qel::Reactor("http-client-framing"));
  ASSERT_EQ(0, reactor->start(false));
  SmartPtr<qel::Tcp> tcp;
  SmartPtr<Client> client(new Client);
  vexo_test::on_reactor(reactor, [&] {
    tcp = new qel::Tcp(reactor, 16);
    tcp->link(client.get());
    tcp->connect("127.0.0.1", server.port());
    client->request("/first", GetParam().method, nullptr, 0, {{"Host", "localhost"}});
    client->request("/next", Method::METHOD_GET, nullptr, 0, {{"Host", "localhost"}});
  });
  const Framing& f = GetParam();
  if (f.outcome == Outcome::kBoth) {
    ASSERT_TRUE(vexo_test::waitFor([&] { return client->got().size() >= 2; }));
    expect_outcome(*client);
    EXPECT_EQ(0, client->closed());
    EXPECT_FALSE(log.contains("unpack error"));
  } else if (f.outcome == Outcome::kUntilClose) {
    const size_t all = f.body.size() + strlen(kNext);
    ASSERT_TRUE(vexo_test::waitFor([&] { return continued(*client) >= all; }));
    EXPECT_EQ(1u, client->got().size()) << "the body runs on until the close";
    EXPECT_FALSE(log.contains("unpack error"));
  } else {
    // The client refuses the response and closes the connection itself.
    ASSERT_TRUE(vexo_test::waitFor([&] { return client->closed() == 1; }));
    EXPECT_TRUE(log.contains("unpack error"));
  }
  vexo_test::on_reactor(reactor, [&] { tcp->close(); });
  ASSERT_TRUE(vexo_test::waitFor([&] { return client->closed() == 1; }));
  expect_outcome(*client);
  EXPECT_FALSE(log.contains("assertion failed"));
  reactor->stop();
}

TEST_P(ClientFraming, ByteByByteInMemory) {
  vexo_test::LogCapture log;
  SmartPtr<WireSink> sink(new WireSink);
  SmartPtr<Client> client(new Client);
  sink->link(client.get());
  client->request("/first", GetParam().method, nullptr, 0, {});
  client->request("/next", Method::METHOD_GET, nullptr, 0, {});
  for (char c : GetParam().reply + kNext) {
    RefBlock b = vexo_test::text_block(std::string(1, c));
    client->on_read(b, qel::Any(0));
  }
  const Outcome outcome = GetParam().outcome;
  EXPECT_EQ(outcome == Outcome::kRefused ? 1 : 0, sink->closes);
  EXPECT_EQ(outcome == Outcome::kRefused, log.contains("unpack error"));
  if (outcome != Outcome::kBoth) client->on_close();  // the transport's close
  expect_outcome(*client);
  EXPECT_FALSE(log.contains("assertion failed"));
  sink->link(SmartPtr<qel::IStream>());
}

INSTANTIATE_TEST_SUITE_P(Responses, ClientFraming, ::testing::ValuesIn(framings()),
                         [](const ::testing::TestParamInfo<Framing>& i) { return std::string(i.param.name); });

// The parser's refusal of ambiguous lines holds for responses: the client closes.
TEST_F(ClientInMemory, AmbiguousResponseHeadClosesWithUnpackError) {
  const char* heads[] = {
      "HTTP/1.1 200 OK\r\nX-Note: a\r\n b\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length : 0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding\t: chunked\r\n\r\n",
      "HTTP/1.1 200 OK\r\nX-Junk\r\nContent-Length: 0\r\n\r\n",
  };
  for (const char* head : heads) {
    vexo_test::LogCapture log;
    SmartPtr<WireSink> sink(new WireSink);
    SmartPtr<Client> client(new Client);
    sink->link(client.get());
    RefBlock b = vexo_test::text_block(head);
    client->on_read(b, qel::Any(0));
    EXPECT_EQ(1, sink->closes) << head;
    EXPECT_TRUE(log.contains("unpack error")) << head;
    EXPECT_TRUE(client->got().empty()) << head;
    sink->link(SmartPtr<qel::IStream>());
  }
}

}  // namespace
