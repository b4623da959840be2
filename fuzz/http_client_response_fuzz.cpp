// The HTTP client stream on any bytes from a server, answering requests whose methods the first
// input byte picks (bit i set: request i was HEAD, else GET), in one read, one byte per read and
// in pieces of random length: the application gets the same responses with the same bodies and
// the stream fails or not the same way, wherever the reads were cut.
#include <string>
#include <vector>

#include "fuzz_target.h"
#include "http_fuzz_chain.h"
#include "qel/http_stream.h"

namespace {

using qel::RefBlock;
using qel::SmartPtr;

class Client : public qel::qel_http_client {
 public:
  void on_http_response(const qel::QEL_HTTP_RESPONSE& response, const RefBlock& body) override {
    events.push_back(std::to_string(response.status_) + " " + std::to_string(response.version_) + " " +
                     response.reason_ + " " + std::string(reinterpret_cast<const char*>(body.rd_ptr()), body.length()));
  }
  void on_http_close() override { events.push_back("closed"); }
  std::vector<std::string> events;
};

struct Run {
  std::vector<std::string> events;
  int closes;
};

Run run(uint8_t methods, const uint8_t* data, size_t size, const std::vector<size_t>& cuts) {
  SmartPtr<vexo_fuzz::Wire> wire(new vexo_fuzz::Wire);
  SmartPtr<Client> client(new Client);
  wire->link(client.get());
  for (int i = 0; i < 8; ++i)
    client->request("/" + std::to_string(i),
                    (methods >> i & 1) ? qel::QEL_HTTP_REQUEST::METHOD_HEAD : qel::QEL_HTTP_REQUEST::METHOD_GET,
                    nullptr, 0, {});
  size_t done = 0;
  for (size_t n : cuts) {
    RefBlock b = vexo_fuzz::block_of(reinterpret_cast<const char*>(data) + done, n);
    done += n;
    client->on_read(b, qel::Any(0));
  }
  (void)size;
  // The end of the connection delivers a body that runs until it.
  client->on_close();
  Run r{client->events, wire->closes};
  wire->link(SmartPtr<qel::IStream>());
  client->link(SmartPtr<qel::IStream>());
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexo_fuzz::quietLogs();
  if (size < 1 || size > 16384) return 0;
  const uint8_t methods = data[0];
  ++data;
  --size;
  const Run whole = run(methods, data, size, vexo_fuzz::pieces(size, 0));
  const std::vector<uint32_t> seeds = {size <= 256 ? 1u : 0u, vexo_fuzz::cut_seed(data, size)};
  for (uint32_t seed : seeds) {
    const Run cut = run(methods, data, size, vexo_fuzz::pieces(size, seed));
    VEXO_FUZZ_CHECK(cut.events == whole.events);
    VEXO_FUZZ_CHECK(cut.closes == whole.closes);
  }
  return 0;
}
