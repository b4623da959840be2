// The HTTP server stream on any bytes from a client, in one read, one byte per read and in
// pieces of random length: the application sees the same requests with the same bodies, and the
// client gets the same answers (but for "100 Continue", which depends on whether body bytes came
// with the head) and the same end of the connection unless a refusal's linger was still
// swallowing when the input ended.
#include <string>
#include <vector>

#include "fuzz_target.h"
#include "http_fuzz_chain.h"
#include "qel/http_stream.h"

namespace {

using qel::RefBlock;
using qel::SmartPtr;

// Answers every request with its own description, so that the answers tell the requests apart.
class App : public qel::HttpStream {
 public:
  void on_http_request(const SmartPtr<qel::QEL_HTTP_REQUEST>& request, const RefBlock& body) override {
    std::string seen = std::to_string(request->method_) + " " + request->url_ + " " +
                       std::to_string(request->version_) + " " +
                       std::string(reinterpret_cast<const char*>(body.rd_ptr()), body.length());
    events.push_back(seen);
    field_map fields;
    write_ack(200, reinterpret_cast<const uint8_t*>(seen.data()), seen.size(), fields);
  }
  std::vector<std::string> events;
};

struct Run {
  std::vector<std::string> events;
  std::string answers;  // what the client got, without "Date" lines and "100 Continue"
  int close_requests;
  bool refused;
};

void erase_all(std::string& text, const std::string& what) {
  for (size_t at; (at = text.find(what)) != std::string::npos;) text.erase(at, what.size());
}

std::string comparable(std::string bytes) {
  erase_all(bytes, "HTTP/1.1 100 Continue\r\n\r\n");
  for (size_t at; (at = bytes.find("\r\nDate: ")) != std::string::npos;) {
    size_t end = bytes.find("\r\n", at + 2);
    bytes.erase(at, end - at);
  }
  return bytes;
}

Run run(const uint8_t* data, const std::vector<size_t>& cuts) {
  SmartPtr<vexo_fuzz::Wire> wire(new vexo_fuzz::Wire);
  SmartPtr<App> app(new App);
  wire->link(app.get());
  size_t done = 0;
  for (size_t n : cuts) {
    RefBlock b = vexo_fuzz::block_of(reinterpret_cast<const char*>(data) + done, n);
    done += n;
    // A refusal puts its linger between the wire and the app: reads go to whatever is on top.
    SmartPtr<qel::IStream> top = wire->next();
    if (!top) break;
    top->on_read(b, qel::Any(static_cast<int64_t>(n), false));
  }
  Run r{app->events, comparable(wire->bytes), wire->close_requests,
        wire->next().get() != app.get() || wire->bytes.find(" bad request\r\n") != std::string::npos ||
            wire->bytes.find(" payload too large\r\n") != std::string::npos ||
            wire->bytes.find(" not implemented\r\n") != std::string::npos};
  SmartPtr<qel::IStream> top = wire->next();
  wire->link(SmartPtr<qel::IStream>());
  if (top && top.get() != app.get()) top->link(SmartPtr<qel::IStream>());
  app->link(SmartPtr<qel::IStream>());
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexo_fuzz::quietLogs();
  if (size == 0 || size > 16384) return 0;
  // Small limits reach the refusals with small inputs; no timer is armed without a reactor.
  static const bool once = (qel::HttpStream::set_max_body_length(4096), qel::HttpStream::set_linger_close(0, 64), true);
  (void)once;
  const Run whole = run(data, vexo_fuzz::pieces(size, 0));
  const std::vector<uint32_t> seeds = {size <= 256 ? 1u : 0u, vexo_fuzz::cut_seed(data, size)};
  for (uint32_t seed : seeds) {
    const Run cut = run(data, vexo_fuzz::pieces(size, seed));
    VEXO_FUZZ_CHECK(cut.events == whole.events);
    VEXO_FUZZ_CHECK(cut.answers == whole.answers);
    VEXO_FUZZ_CHECK(cut.refused == whole.refused);
    if (!whole.refused) VEXO_FUZZ_CHECK(cut.close_requests == whole.close_requests);
  }
  return 0;
}
