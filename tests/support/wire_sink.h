// WireSink: the node under a stream filter in tests that run a chain without a socket. It keeps
// every byte written down to it, counts close requests (empty writes) and close calls, and
// answers writes like a transport that sends at once (1). Used on one thread.
#pragma once

#include <string>
#include <vector>

#include "qel/qel_handler.h"

namespace vexo_test {

class WireSink : public qel::IStream {
 public:
  int write(qel::RefBlock& data, OKT_ISTREAM_WRITEOPT opt) override {
    (void)opt;
    if (data.empty()) {
      ++close_requests;
      return 0;
    }
    writes.emplace_back(reinterpret_cast<const char*>(data.rd_ptr()), data.length());
    prespaces.push_back(data.prespace());
    return 1;
  }
  void close() override { ++closes; }
  // Every byte written, in order.
  std::string bytes() const {
    std::string all;
    for (const auto& w : writes) all += w;
    return all;
  }

  std::vector<std::string> writes;
  std::vector<size_t> prespaces;
  int close_requests = 0;
  int closes = 0;
};

}  // namespace vexo_test
