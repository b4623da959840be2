// What a qel::qdp::StormClient of a test received: its registrations and closed connections,
// the publications and entries delivered to it and the acknowledgements of its subscriptions.
// Filled on the client's reactor thread, read by the test under m.
#pragma once

#include <stdint.h>

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "qel/qdp_storm.h"
#include "qel/qel_any.h"

namespace vexo_test {

struct StormInbox : public qel::Object {
  using Bytes = std::vector<uint8_t>;

  std::mutex m;
  int registered = 0;
  int closed = 0;
  std::vector<std::pair<std::vector<int64_t>, Bytes>> pubs;
  std::vector<int64_t> publishers;
  std::vector<std::pair<std::string, Bytes>> sets;
  std::vector<std::pair<std::string, int>> acks;

  static int on_publish(const qel::Any& ctx, int count, const int64_t* topics, int64_t publisher,
                        const uint8_t* data, uint32_t length) {
    StormInbox* in = dynamic_cast<StormInbox*>(ctx.object());
    std::lock_guard<std::mutex> lk(in->m);
    in->pubs.emplace_back(std::vector<int64_t>(topics, topics + count), Bytes(data, data + length));
    in->publishers.push_back(publisher);
    return 0;
  }
  static int on_set(const qel::Any& ctx, int64_t, const std::string& name, int64_t, int64_t, int64_t, int64_t,
                    const Bytes& data) {
    StormInbox* in = dynamic_cast<StormInbox*>(ctx.object());
    std::lock_guard<std::mutex> lk(in->m);
    in->sets.emplace_back(name, data);
    return 0;
  }
  qel::qdp::StormClient::Ack ack(const std::string& name) {
    qel::SmartPtr<StormInbox> self(this);
    return [self, name](int code) {
      std::lock_guard<std::mutex> lk(self->m);
      self->acks.emplace_back(name, code);
    };
  }
  template <class F>
  auto locked(F f) -> decltype(f()) {
    std::lock_guard<std::mutex> lk(m);
    return f();
  }
  size_t received() { return locked([this] { return pubs.size(); }); }
  int registrations() { return locked([this] { return registered; }); }
  int closes() { return locked([this] { return closed; }); }
  // A client made with this inbox counts its registrations and closed connections here.
  std::function<void()> on_registered() {
    qel::SmartPtr<StormInbox> self(this);
    return [self] { self->locked([&] { return ++self->registered; }); };
  }
  std::function<void()> on_closed() {
    qel::SmartPtr<StormInbox> self(this);
    return [self] { self->locked([&] { return ++self->closed; }); };
  }
  // The acknowledgements so far.
  std::vector<std::pair<std::string, int>> acks_so_far() { return locked([this] { return acks; }); }
};

}  // namespace vexo_test
