// A program linked with libvexo.so.1 and built from the installed headers alone: it registers and
// looks up machine factories, serves a machine over TCP with rpc_serve, and writes its own qdp
// protocol stream (on_packet and on_timeout with their int results).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "qel/qdp_stream.h"
#include "qel/qel_mbpool.h"
#include "qel/qel_reactor.h"
#include "qel/qel_task.h"
#include "qel/qvm.h"
#include "qel/qvm_rpc_listen.h"
#include "support/wait_for.h"

namespace {

using qel::Any;
using qel::RefBlock;
using qel::SmartPtr;
using qel::qvm::Machine;
using qel::qvm::VirtualMachineStub;
using vexo_test::waitFor;

class QuietMachine : public Machine {
 public:
  QuietMachine(const std::string& name, const SmartPtr<VirtualMachineStub>& stub) : Machine(name, stub) {}
  int start() override { return 0; }
  void stop() override {}
  int call_dblock(long code, const std::string&, RefBlock& body, int, const qel::qvm::ReplyFn& reply) override {
    reply(static_cast<int>(code), std::move(body));
    return 0;
  }
};

SmartPtr<Machine> make_quiet(const qdp_base::qvm_t& vm, const SmartPtr<VirtualMachineStub>& stub, RefBlock&) {
  return SmartPtr<Machine>(new QuietMachine(vm.vmname, stub));
}

qel::qvm::VirtualMachineRegister quiet_type("shared_quiet", make_quiet);

// The stub on a scheduler and a reactor of this process, set up once (initStub cannot be undone).
struct Runtime {
  Runtime() {
    scheduler = new qel::Scheduler();
    scheduler->active(2);
    reactor = new qel::Reactor("qvm_shared_test");
    reactor->start(false);
    waitFor([this] { return reactor->thread_id() != 0; });
    init = VirtualMachineStub::instance()->initStub(scheduler, reactor, "");
  }
  SmartPtr<qel::Scheduler> scheduler;
  SmartPtr<qel::Reactor> reactor;
  int init = -1;
};

Runtime& runtime() {
  static Runtime rt;
  return rt;
}

// Ends the listeners, the reactor thread and the workers before the process exits.
class Env : public ::testing::Environment {
 public:
  void TearDown() override {
    VirtualMachineStub::instance()->stopAllServants();
    runtime().reactor->stop();
    runtime().scheduler->stop();
  }
};
::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new Env);

TEST(QvmShared, FactoriesAreRegisteredAndFoundThroughTheTable) {
  qvm_creator* table = qvm_creator::instance();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table, qvm_creator::instance());
  EXPECT_TRUE(static_cast<bool>(table->get_creator("shared_quiet")));
  EXPECT_FALSE(static_cast<bool>(table->get_creator("shared_none")));

  // A factory registered directly is the one the stub's boot runs.
  std::atomic<int> runs{0};
  table->register_creator("shared_counted",
                          [&runs](const qdp_base::qvm_t& vm, const SmartPtr<VirtualMachineStub>& stub, RefBlock&) {
                            ++runs;
                            return SmartPtr<Machine>(new QuietMachine(vm.vmname, stub));
                          });
  ASSERT_EQ(runtime().init, 0);
  qdp_base::qvm_t vm;
  vm.vmtype = "shared_counted";
  vm.vmname = "counted1";
  SmartPtr<qel::Object> booted = VirtualMachineStub::instance()->boot(vm, RefBlock());
  ASSERT_TRUE(booted);
  EXPECT_EQ(runs.load(), 1);
  VirtualMachineStub::instance()->destroy(booted);
}

// Reads at least one byte from fd within a generous bound.
bool greeted(int fd) {
  pollfd p = {fd, POLLIN, 0};
  char c = 0;
  return poll(&p, 1, 15000) == 1 && read(fd, &c, 1) == 1 && c == 'Q';
}

TEST(QvmShared, RpcServeListensAndGreetsAClient) {
  ASSERT_EQ(runtime().init, 0);
  qdp_base::qvm_t vm;
  vm.vmtype = "shared_quiet";
  vm.vmname = "quiet1";
  SmartPtr<Machine> machine = SmartPtr<Machine>::__dynamic_cast(VirtualMachineStub::instance()->boot(vm, RefBlock()));
  ASSERT_TRUE(machine);

  const uint16_t port = vexo_test::closedLoopbackPort();
  SmartPtr<qel::qvm::RpcServant> servant = machine->rpc_serve("127.0.0.1", port, false, nullptr, nullptr, "svc.");
  ASSERT_TRUE(servant);
  EXPECT_EQ(servant->method_prefix(), "svc.");
  auto remote = SmartPtr<qel::qvm::RpcServantRemote>::__dynamic_cast(servant);
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->listen_port(), port);

  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  EXPECT_TRUE(greeted(fd));
  close(fd);

  EXPECT_EQ(servant->stop(), 0);
  VirtualMachineStub::instance()->destroy(SmartPtr<qel::Object>(machine.get()));
}

// Takes what the stream writes and drops it: requests never get an answer.
class Sink : public qel::IStream {
 public:
  int write(RefBlock& data, OKT_ISTREAM_WRITEOPT) override {
    const int n = static_cast<int>(data.length());
    data.rd_ptr(n);
    return n;
  }
};

// A protocol written as a program would: both hooks return int.
class Protocol : public qel::qdp::qdp_stream {
 public:
  explicit Protocol(const SmartPtr<qel::Reactor>& reactor) : qdp_stream(reactor, 0) {}
  int on_packet(const qel::qdp::qdp_head& head, const RefBlock& body, const RefBlock&, const Any&) override {
    std::lock_guard<std::mutex> lk(m);
    packets.push_back(std::to_string(head.msgmid) + ":" +
                      std::string(reinterpret_cast<const char*>(body.rd_ptr()), body.length()));
    return 0;
  }
  int on_timeout(qel::qdp::qdp_resctx* ctx) override {
    ++timeouts;
    return qdp_stream::on_timeout(ctx);
  }
  std::mutex m;
  std::vector<std::string> packets;  // under m
  std::atomic<int> timeouts{0};
};

TEST(QvmShared, AProgramsQdpStreamGetsPacketsAndTimeouts) {
  SmartPtr<qel::Reactor> reactor = runtime().reactor;
  SmartPtr<Sink> sink(new Sink);
  SmartPtr<Protocol> proto(new Protocol(reactor));
  sink->link(proto.get());

  // A packet with body "ping" under id 64 arrives from below.
  const std::string body = "ping";
  static qel::ObjectCounter counter("qvm_shared_test");
  RefBlock packet = qel::BlockPool::acquire_dblock(64, counter);
  memset(packet.wr_ptr_cow(), 0, qel::qdp::QDP_HEADLEN);
  memcpy(packet.wr_ptr_cow() + qel::qdp::QDP_HEADLEN, body.data(), body.size());
  packet.wr_ptr(static_cast<int>(qel::qdp::QDP_HEADLEN + body.size()));
  ASSERT_EQ(qel::qdp::qdp_serialize_dblock(packet, 64, 2, QEL_COMPRESS_NONE, static_cast<uint32_t>(body.size()), 0, 0),
            static_cast<int>(qel::qdp::QDP_HEADLEN + body.size()));
  int sent = -1;
  reactor->delegate(true, "qvm_shared_test", [&] {
    proto->on_read(packet, Any(0));
    // A request nobody answers times out through the program's on_timeout.
    sent = proto->requestArgs(66, 20, Any(0), QEL_COMPRESS_NONE, qel::qdp::QDP_HEAD_ROOM, std::string("x"));
  });
  {
    std::lock_guard<std::mutex> lk(proto->m);
    ASSERT_EQ(proto->packets.size(), 1u);
    EXPECT_EQ(proto->packets[0], "64:ping");
  }
  EXPECT_GT(sent, 0);
  EXPECT_TRUE(waitFor([&] { return proto->timeouts.load() == 1; }));
  reactor->delegate(true, "qvm_shared_test", [&] {
    sink->link(SmartPtr<qel::IStream>());
    proto->prev(SmartPtr<qel::IStream>());
  });
}

}  // namespace
