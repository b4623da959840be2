// A SOCKS5 proxy's answers (method choice, user/password status, CONNECT reply) through
// qel::SocksStream, in reads cut at sizes taken from the input. Properties: the node above is
// opened at most once, and only after the filter sent its CONNECT request for the configured
// host and port and is out of the chain; it is never opened when the filter closed the proxy
// connection; a proxy that answers with a refusal never gets further than that.
#include <string.h>

#include <string>
#include <vector>

#include "fuzz_target.h"
#include "qel/qel_handler.h"

using qel::Any;
using qel::IStream;
using qel::RefBlock;
using qel::SmartPtr;

namespace {

const char kHost[] = "target.example";
const unsigned short kPort = 0x1F90;

class Top : public IStream {
 public:
  void on_open(bool passive, const _qel_sockaddr_t&) override {
    VEXO_FUZZ_CHECK(!passive);
    ++opens;
  }
  void on_read(RefBlock& data, const Any&) override {
    VEXO_FUZZ_CHECK(opens == 1);  // bytes behind the reply come after on_open
    bytes.append(reinterpret_cast<const char*>(data.rd_ptr()), data.length());
  }
  void on_close() override { ++closes; }
  int opens = 0;
  int closes = 0;
  std::string bytes;
};

// The proxy connection: keeps what the filter sends and whether it closed it.
class Proxy : public IStream {
 public:
  int write(RefBlock& data, OKT_ISTREAM_WRITEOPT) override {
    wire.append(reinterpret_cast<const char*>(data.rd_ptr()), data.length());
    return static_cast<int>(data.length());
  }
  void close() override { ++closes; }
  std::string wire;
  int closes = 0;
};

std::string connectRequest() {
  std::string r = {5, 1, 0, 3, static_cast<char>(strlen(kHost))};
  r += kHost;
  r.push_back(static_cast<char>(kPort >> 8));
  r.push_back(static_cast<char>(kPort & 0xFF));
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexo_fuzz::quietLogs();
  // Byte 0: bit 0 offers user/password, bits 4-6 how many read sizes follow; then the sizes;
  // then the proxy's bytes.
  if (size < 1) return 0;
  const bool withUser = data[0] & 1;
  const size_t ncuts = (data[0] >> 4) & 7;
  if (size < 1 + ncuts) return 0;
  const std::vector<uint8_t> cuts(data + 1, data + 1 + ncuts);
  const uint8_t* p = data + 1 + ncuts;
  const size_t n = size - 1 - ncuts;

  SmartPtr<Proxy> proxy(new Proxy);
  SmartPtr<Top> top(new Top);
  {
    SmartPtr<qel::SocksStream> socks(
        new qel::SocksStream(kHost, kPort, withUser ? "user" : "", withUser ? "secret" : ""));
    proxy->link(SmartPtr<IStream>(socks.get()));
    socks->link(SmartPtr<IStream>(top.get()));
  }
  _qel_sockaddr_t addr;
  memset(&addr, 0, sizeof addr);
  proxy->next()->on_open(false, addr);
  size_t at = 0;
  for (size_t i = 0; at < n && proxy->closes == 0; ++i) {
    size_t step = cuts.empty() ? 0 : cuts[i % cuts.size()];
    if (step == 0 || step > n - at) step = n - at;
    RefBlock b(new qel::DataBlock(step + 8, nullptr, nullptr));
    b.copy(p + at, step);
    // The proxy connection hands its bytes to whatever node is above it now.
    SmartPtr<IStream> above = proxy->next();
    above->on_read(b, Any(int64_t{0}, false));
    at += step;
  }

  VEXO_FUZZ_CHECK(top->opens <= 1);
  if (top->opens == 1) {
    VEXO_FUZZ_CHECK(proxy->closes == 0);
    VEXO_FUZZ_CHECK(proxy->next().get() == top.get());
    const std::string req = connectRequest();
    VEXO_FUZZ_CHECK(proxy->wire.size() >= req.size() &&
                    proxy->wire.compare(proxy->wire.size() - req.size(), req.size(), req) == 0);
  }
  VEXO_FUZZ_CHECK(proxy->wire.find("secret") == std::string::npos || withUser);
  // The filter, when still in the chain, holds the node above and is held by it.
  SmartPtr<IStream> middle = proxy->next();
  for (IStream* node : {static_cast<IStream*>(proxy.get()), middle.get(), static_cast<IStream*>(top.get())}) {
    if (!node) continue;
    node->link(SmartPtr<IStream>());
    node->prev(SmartPtr<IStream>());
  }
  return 0;
}
