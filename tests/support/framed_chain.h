// A stream chain for framing-filter tests: a qel::Tcp on a reactor of its own, a filter above it
// and a test node on top, connected to the python3 framing peer (tests/support/peers/
// framing_peer.py). The test thread builds and drives it; chain calls run on the reactor thread.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/qel_handler.h"
#include "support/peer_process.h"
#include "support/stream_recorder.h"
#include "support/wait_for.h"

namespace vexo_test {

class FramedChain {
 public:
  FramedChain() {
    reactor_ = new qel::Reactor("framing-test");
    started_ = reactor_->start(false) == 0;
  }
  ~FramedChain() {
    if (tcp_) on_reactor(reactor_, [this] { tcp_->close(); });
    waitFor([this] { return !tcp_ || tcp_->__get_ref_count() <= 1; });
    tcp_ = nullptr;
    reactor_->stop();
    peer_.stop();
  }

  // Starts the peer for format with the items it sends on connect, then connects tcp -> filter
  // -> top. False (with a test failure) when any step fails.
  bool connect(const std::string& format, const std::vector<std::string>& items,
               const qel::SmartPtr<qel::IStream>& filter, const qel::SmartPtr<qel::IStream>& top) {
    if (!started_) {
      ADD_FAILURE() << "reactor did not start";
      return false;
    }
    std::vector<std::string> argv{python3_path(), peer_script("framing_peer.py"), format};
    argv.insert(argv.end(), items.begin(), items.end());
    if (!peer_.start(argv, "^PORT ([0-9]+)$")) {
      ADD_FAILURE() << peer_.error();
      return false;
    }
    int ret = -1;
    on_reactor(reactor_, [&] {
      tcp_ = new qel::Tcp(reactor_, 16);
      tcp_->link(filter);
      filter->link(top);
      ret = tcp_->connect("127.0.0.1", peer_.port());
    });
    EXPECT_EQ(ret, 0);
    return ret == 0;
  }
  // Writes bytes through top on the reactor thread, in a block with 16 bytes of head room.
  int write(const qel::SmartPtr<qel::IStream>& top, const std::string& bytes) {
    int ret = 0;
    on_reactor(reactor_, [&] {
      qel::RefBlock b(new qel::DataBlock(bytes.size() + 32, nullptr, nullptr));
      b.preserv(16);
      b.copy(bytes.data(), bytes.size());
      ret = top->write(b, qel::IStream::ISTREAM_WRITEOPT_DEFAULT);
    });
    return ret;
  }

  const qel::SmartPtr<qel::Reactor>& reactor() const { return reactor_; }
  PeerProcess& peer() { return peer_; }

 private:
  qel::SmartPtr<qel::Reactor> reactor_;
  qel::SmartPtr<qel::Tcp> tcp_;
  PeerProcess peer_;
  bool started_ = false;
};

// Bytes from hexadecimal text ("7e7e0003").
inline std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Lower-case hexadecimal text of bytes.
inline std::string tohex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace vexo_test
