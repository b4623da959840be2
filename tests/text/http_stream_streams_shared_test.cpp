// A linked program reaches the HTTP and WebSocket streams through libvexo.so.1's exports.
#include <gtest/gtest.h>

#include "qel/http_stream.h"

namespace {

class Hello : public qel::HttpStream {
 public:
  void on_http_request(const qel::SmartPtr<qel::QEL_HTTP_REQUEST>& request, const qel::RefBlock& body) override {
    (void)request;
    (void)body;
    ++requests;
  }
  int requests = 0;
};

// sizeof(req) counts the closing NUL, so one is taken off: the block holds 18 bytes, a request
// head without fields or body, and that alone is enough to trigger one callback.
TEST(HttpStreamStreamsShared, StreamsAndSettingsAreExported) {
  qel::SmartPtr<Hello> server(new Hello);
  qel::RefBlock b(new qel::DataBlock(64, nullptr, nullptr));
  const char req[] = "GET / HTTP/1.1\r\n\r\n";
  b.copy(req, sizeof(req) - 1);
  server->on_read(b, qel::Any(0));
  EXPECT_EQ(1, server->requests);

  qel::HttpStream::set_max_body_length(1000);
  EXPECT_EQ(1000u, qel::HttpStream::get_max_body_length());
  // The limit is set through a static call, so the 1000 would otherwise stay in force for later
  // users in this process.
  qel::HttpStream::set_max_body_length(8388608);
  EXPECT_EQ("", qel::HttpStream::get_trusted_proxies());

  qel::SmartPtr<qel::WebSocketStream> ws(new qel::WebSocketStream(1));
  qel::SmartPtr<qel::qel_websocket_client> client(new qel::qel_websocket_client("h", "/", 2));
  qel::RefBlock msg(new qel::DataBlock(64, nullptr, nullptr));
  msg.preserv(16);
  msg.copy("x", 1);
  // Nothing in this test connects either stream before the write. The expected code has its top
  // bit set, so as an int it is negative.
  EXPECT_EQ(static_cast<int>(0x81010010u), ws->write(msg, qel::IStream::ISTREAM_WRITEOPT_DEFAULT));
  EXPECT_EQ(static_cast<int>(0x81010010u), client->write(msg, qel::IStream::ISTREAM_WRITEOPT_DEFAULT));
}

}  // namespace
