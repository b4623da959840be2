// Shared pieces of the qvm tests: the process's stub set up once on a scheduler and a reactor
// thread (initStub cannot be undone), an echo machine type, and qdp packet helpers for raw
// socket peers that write and read exact packets.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "qel/qdp_base.h"
#include "qel/qdp_stream.h"
#include "qel/qel_mbpool.h"
#include "qel/qel_reactor.h"
#include "qel/qel_task.h"
#include "qel/qvm.h"
#include "qel/qvm_rpc.h"
#include "support/wait_for.h"

namespace qvm_test {

using qel::RefBlock;
using qel::SmartPtr;

inline qel::qvm::VirtualMachineStub* stub() { return qel::qvm::VirtualMachineStub::instance(); }

// The process's scheduler and reactor, started once; initStub with hostDir (once per process).
struct Runtime {
  SmartPtr<qel::Scheduler> scheduler;
  SmartPtr<qel::Reactor> reactor;
  int init_result = 0;
};

inline Runtime& runtime() {
  static Runtime rt;
  return rt;
}

// Starts the scheduler (4 workers) and the reactor thread; idempotent.
inline void start_threads() {
  Runtime& rt = runtime();
  if (rt.reactor) return;
  rt.scheduler = new qel::Scheduler();
  rt.scheduler->active(4);
  rt.reactor = new qel::Reactor("qvm_test");
  rt.reactor->start(false);
  vexo_test::waitFor([&] { return rt.reactor->thread_id() != 0; });
}

inline int init_stub(const std::string& host_dir = "") {
  start_threads();
  runtime().init_result = stub()->initStub(runtime().scheduler, runtime().reactor, host_dir);
  return runtime().init_result;
}

// Ends the listeners, the reactor thread and the workers before the process exits (the stub
// keeps its references; nothing runs any more).
inline void stop_threads() {
  Runtime& rt = runtime();
  if (!rt.reactor) return;
  stub()->stopAllServants();
  rt.reactor->stop();
  rt.scheduler->stop();
}

// Runs f on the reactor thread and waits for it.
inline void on_reactor(const std::function<void()>& f) { runtime().reactor->delegate(true, "qvm_test", f); }

inline RefBlock text_block(const std::string& s, size_t head_room = 0) {
  static qel::ObjectCounter counter("qvm_test");
  RefBlock b = qel::BlockPool::acquire_dblock(s.size() + head_room + 16, counter);
  if (head_room) b.preserv(head_room);
  if (!s.empty()) b.copy(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  return b;
}

inline std::string block_text(const RefBlock& b) {
  return b.length() ? std::string(reinterpret_cast<const char*>(b.rd_ptr()), b.length()) : std::string();
}

// Echo machine: method "fail" returns -5 (no reply), "hold" keeps the reply for the test, "drop"
// lets go of the reply unanswered, anything else answers (code, body). Counts starts, stops and
// calls.
class EchoMachine : public qel::qvm::Machine {
 public:
  EchoMachine(const std::string& name, const SmartPtr<qel::qvm::VirtualMachineStub>& s)
      : qel::qvm::Machine(name, s) {}
  int start() override {
    ++starts;
    return 0;
  }
  void stop() override { ++stops; }
  int call_dblock(long code, const std::string& method, RefBlock& body, int, const qel::qvm::ReplyFn& reply) override {
    ++calls;
    if (method == "fail" || method == "svc.fail") return -5;
    if (method == "hold") {
      std::lock_guard<std::mutex> lk(m);
      held.push_back(reply);
      return 0;
    }
    if (method == "drop") return 0;
    reply(static_cast<int>(code), std::move(body));
    return 0;
  }
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::atomic<int> calls{0};
  std::mutex m;
  std::vector<qel::qvm::ReplyFn> held;
};

// Boots an echo machine of type "echo" under name.
inline SmartPtr<EchoMachine> boot_echo(const std::string& name) {
  qdp_base::qvm_t vm;
  vm.vmtype = "echo";
  vm.vmname = name;
  return SmartPtr<EchoMachine>::__dynamic_cast(stub()->boot(vm, RefBlock()));
}

// ---- packets ----

// A whole packet: msgid, seq and body bytes behind a head; the body is compressed with
// compression when it shrinks (qdp_serialize_dblock's rule).
inline std::string make_packet(uint16_t msgid, uint32_t seq, const std::string& body,
                               OKT_QEL_COMPRESS compression = QEL_COMPRESS_NONE) {
  static qel::ObjectCounter counter("qvm_test_packet");
  RefBlock b = qel::BlockPool::acquire_dblock(body.size() + 64, counter);
  uint8_t* p = b.wr_ptr_cow();
  memset(p, 0, qel::qdp::QDP_HEADLEN);
  if (!body.empty()) memcpy(p + qel::qdp::QDP_HEADLEN, body.data(), body.size());
  b.wr_ptr(static_cast<int>(qel::qdp::QDP_HEADLEN + body.size()));
  qel::qdp::qdp_serialize_dblock(b, msgid, seq, compression, static_cast<uint32_t>(body.size()), 0, 0);
  return block_text(b);
}

template <class T>
std::string encode(const T& rec) {
  const int n = qel::qdp::qds_pack(nullptr, 0, rec, nullptr, true);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) qel::qdp::qds_pack(reinterpret_cast<uint8_t*>(&out[0]), n, rec, nullptr, true);
  return out;
}

template <class T>
bool decode(T& rec, const std::string& body) {
  return qel::qdp::qds_unpack(rec, reinterpret_cast<const uint8_t*>(body.data()), static_cast<int>(body.size()),
                              nullptr, true) >= 0;
}

template <class T>
std::string record_packet(const T& rec, uint32_t seq, OKT_QEL_COMPRESS compression = QEL_COMPRESS_NONE) {
  return make_packet(qel::qdp::qdp_msgid<T>::value, seq, encode(rec), compression);
}

inline qdp_base::MSG_NONE_REQ control(std::vector<std::pair<std::string, std::string>> items) {
  qdp_base::MSG_NONE_REQ msg;
  for (auto& it : items) {
    qdp_base::nspair_t p;
    p.name = it.first;
    p.value = it.second;
    msg.items.push_back(p);
  }
  return msg;
}

inline std::vector<std::pair<std::string, std::string>> items_of(const qdp_base::MSG_NONE_REQ& msg) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& it : msg.items) out.emplace_back(it.name, it.value);
  return out;
}

struct Packet {
  qel::qdp::qdp_head head;
  std::string raw;   // the whole packet as received
  std::string body;  // the body as sent (compressed bodies stay compressed)
};

// Reads the next whole packet from a raw peer (LoopbackPeer or LoopbackClient); buf keeps
// bytes of later packets.
template <class Peer>
bool next_packet(Peer& peer, std::string& buf, Packet* out, int timeout_ms = 15000) {
  if (!peer.read_at_least(qel::qdp::QDP_HEADLEN, &buf, timeout_ms)) return false;
  qel::qdp::qdp_head head;
  if (qel::qdp::qdp_unpack(head, reinterpret_cast<const uint8_t*>(buf.data()), static_cast<int>(buf.size()), 0) < 0)
    return false;
  const size_t total = qel::qdp::QDP_HEADLEN + static_cast<size_t>(head.length);
  if (!peer.read_at_least(total, &buf, timeout_ms)) return false;
  out->head = head;
  out->raw = buf.substr(0, total);
  out->body = buf.substr(qel::qdp::QDP_HEADLEN, total - qel::qdp::QDP_HEADLEN);
  buf.erase(0, total);
  return true;
}

// Collects replies of calls: (result, body) in arrival order.
struct Replies {
  std::mutex m;
  std::vector<std::pair<int, std::string>> got;
  qel::qvm::ReplyFn fn() {
    return [this](int r, RefBlock&& b) {
      std::lock_guard<std::mutex> lk(m);
      got.emplace_back(r, block_text(b));
    };
  }
  size_t size() {
    std::lock_guard<std::mutex> lk(m);
    return got.size();
  }
  std::pair<int, std::string> at(size_t i) {
    std::lock_guard<std::mutex> lk(m);
    return got.at(i);
  }
  bool wait(size_t n, int timeout_ms = 15000) {
    return vexo_test::waitFor([&] { return size() >= n; }, timeout_ms);
  }
};

}  // namespace qvm_test
