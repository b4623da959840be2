// Test helpers for stream chains: a reactor running on its own thread, and StreamRecorder, the
// application node at the top of a chain that records every upward event for the test thread.
// Events arrive on the reactor thread; the test thread reads them under the recorder's lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "qel/qel_handler.h"
#include "qel/qel_reactor.h"

namespace vexo_test {

// What one on_read saw of the transport's read block.
struct ReadSeen {
  size_t length;
  size_t prespace;
  size_t capacity;
  int64_t info;
};

class StreamRecorder : public qel::IStream {
 public:
  // keep_blocks: hold a copy of every read block (as a layer that waits for more bytes would).
  explicit StreamRecorder(bool keep_blocks = false) : keep_blocks_(keep_blocks) {}

  void on_open(bool passive, const _qel_sockaddr_t& remote) override {
    {
      std::lock_guard<std::mutex> lk(m_);
      ++opens_;
      passive_ = passive;
      remote_ = remote;
    }
    cv_.notify_all();
    qel::IStream::on_open(passive, remote);
  }
  void on_read(qel::RefBlock& data, const qel::Any& info) override {
    {
      std::lock_guard<std::mutex> lk(m_);
      bytes_.append(reinterpret_cast<const char*>(data.rd_ptr()), data.length());
      reads_.push_back(ReadSeen{data.length(), data.prespace(), data.capacity(), info.is_i64() ? info.i64() : -1});
      if (keep_blocks_) kept_.push_back(data);
    }
    cv_.notify_all();
  }
  void on_close() override {
    {
      std::lock_guard<std::mutex> lk(m_);
      ++closes_;
    }
    cv_.notify_all();
    qel::IStream::on_close();
  }

  template <class F>
  auto locked(F f) -> decltype(f()) {
    std::lock_guard<std::mutex> lk(m_);
    return f();
  }

  bool wait_open(int ms = 15000) { return wait(ms, [this] { return opens_ > 0; }); }
  bool wait_closed(int ms = 15000) { return wait(ms, [this] { return closes_ > 0; }); }
  bool wait_bytes(size_t n, int ms = 15000) { return wait(ms, [this, n] { return bytes_.size() >= n; }); }

  int opens() { return locked([this] { return opens_; }); }
  int closes() { return locked([this] { return closes_; }); }
  bool passive() { return locked([this] { return passive_; }); }
  _qel_sockaddr_t remote() { return locked([this] { return remote_; }); }
  std::string bytes() { return locked([this] { return bytes_; }); }
  std::vector<ReadSeen> reads() { return locked([this] { return reads_; }); }
  std::vector<qel::RefBlock> kept() { return locked([this] { return kept_; }); }

 private:
  template <class P>
  bool wait(int ms, P pred) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, std::chrono::milliseconds(ms), pred);
  }

  const bool keep_blocks_;
  std::mutex m_;  // guards everything below
  std::condition_variable cv_;
  int opens_ = 0;
  int closes_ = 0;
  bool passive_ = false;
  _qel_sockaddr_t remote_{};
  std::string bytes_;
  std::vector<ReadSeen> reads_;
  std::vector<qel::RefBlock> kept_;
};

// The node at the bottom of a chain in place of a transport: records every write (its bytes
// and option) and every close, and answers writes with 1. One thread uses it.
class WriteRecorder : public qel::IStream {
 public:
  struct Written {
    std::string bytes;
    int opt;
  };
  int write(qel::RefBlock& data, OKT_ISTREAM_WRITEOPT opt) override {
    std::string bytes;
    if (data.length()) bytes.assign(reinterpret_cast<const char*>(data.rd_ptr()), data.length());
    writes.push_back(Written{bytes, static_cast<int>(opt)});
    return 1;
  }
  void close() override { ++closes; }

  std::vector<Written> writes;
  int closes = 0;
};

// Breaks the strong links between the given nodes of a chain that no transport closes (a test's
// chain of filters alone), so that they can be freed.
inline void unlink_chain(std::initializer_list<qel::IStream*> nodes) {
  for (qel::IStream* n : nodes) {
    if (!n) continue;
    n->link(qel::SmartPtr<qel::IStream>());
    n->prev(qel::SmartPtr<qel::IStream>());
  }
}

// A block holding text.
inline qel::RefBlock text_block(const std::string& text) {
  qel::RefBlock b(new qel::DataBlock(text.size() + 16, nullptr, nullptr));
  b.copy(text.data(), text.size());
  return b;
}

// Runs f on the reactor thread and waits for it.
template <class F>
int on_reactor(const qel::SmartPtr<qel::Reactor>& reactor, F f) {
  return reactor->delegate(true, "test", f);
}

}  // namespace vexo_test
