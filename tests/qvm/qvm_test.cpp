// Tests of the machine registry: boots by type and name (also from 8 threads at once), unknown
// types, destroy, calls delivered on the machine's queue (local and by name from a remote
// caller), proxies' full names, vmHomeDir and the small string helpers.
#include "qel/qvm.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "libqel/qvm/qvm_pimpl.h"
#include "qel/qel_error.h"
#include "qvm/qvm_test_support.h"
#include "support/log_capture.h"
#include "support/wait_for.h"

using qel::RefBlock;
using qel::SmartPtr;
using qvm_test::EchoMachine;
using qvm_test::stub;

namespace {

// Both counts cover the whole process and are never reset. The "echo" test compares a difference,
// but the "slow" tests compare absolute values (0, then 1), so they depend on file order and on no
// other test running the slow factory first.
std::atomic<int> g_echo_factory_runs{0};
std::atomic<int> g_slow_factory_runs{0};

qel::qvm::VirtualMachineRegister echo_type("echo", [](const qdp_base::qvm_t& vm,
                                                      const SmartPtr<qel::qvm::VirtualMachineStub>& s, RefBlock&) {
  ++g_echo_factory_runs;
  return SmartPtr<qel::qvm::Machine>(new EchoMachine(vm.vmname, s));
});

// A factory slow enough that concurrent boots of one name overlap.
qel::qvm::VirtualMachineRegister slow_type("slow", [](const qdp_base::qvm_t& vm,
                                                      const SmartPtr<qel::qvm::VirtualMachineStub>& s, RefBlock&) {
  ++g_slow_factory_runs;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return SmartPtr<qel::qvm::Machine>(new EchoMachine(vm.vmname, s));
});

// This type is registered, yet its factory hands back an empty pointer. That is a different path
// from an unknown type, where no factory is found at all.
qel::qvm::VirtualMachineRegister null_type("nullvm", [](const qdp_base::qvm_t&,
                                                        const SmartPtr<qel::qvm::VirtualMachineStub>&,
                                                        RefBlock&) { return SmartPtr<qel::qvm::Machine>(); });

class Env : public ::testing::Environment {
 public:
  void TearDown() override { qvm_test::stop_threads(); }
  // The empty host directory matters to later tests: hostDir() must still be "" after a second
  // initStub, and vmHomeDir builds its paths from "./".
  void SetUp() override { ASSERT_EQ(qvm_test::init_stub(""), 0); }
};
::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new Env);

qdp_base::qvm_t desc(const std::string& type, const std::string& name) {
  qdp_base::qvm_t vm;
  vm.vmtype = type;
  vm.vmname = name;
  return vm;
}

// Waits until every task delegated to the machine before this call has run.
void drain(qel::qvm::Machine* vm) {
  // With true, delegate returns only after the task has run, so an empty task works as a barrier.
  // Tests call it before asserting that something did not happen, such as a second start, a stop
  // or an extra reply.
  vm->delegate(true, "drain", [] {});
}

TEST(QvmRegistry, SecondInitStubIsDuplicate) {
  // Env::SetUp has already initialised the stub, so this call must be refused. The "/tmp" argument
  // differs from the first host directory on purpose: the checks below show that the refused call
  // left the old settings in place.
  EXPECT_EQ(stub()->initStub(qvm_test::runtime().scheduler, qvm_test::runtime().reactor, "/tmp"),
            static_cast<int>(0x8101000Fu));
  EXPECT_EQ(stub()->hostDir(), "");
  EXPECT_EQ(stub()->getReactorPtr(), qvm_test::runtime().reactor);
}

TEST(QvmRegistry, OneNameBootedTwiceGivesTheFirstMachineAndRunsOneFactory) {
  const int before = g_echo_factory_runs.load();
  auto a = stub()->boot(desc("echo", "twice"), RefBlock());
  ASSERT_TRUE(a);
  // The name decides, not the type: "twice" is taken, so the existing echo machine comes back and
  // the slow factory count stays at 0.
  auto b = stub()->boot(desc("slow", "twice"), RefBlock());  // another type: ignored
  EXPECT_EQ(a, b);
  EXPECT_EQ(g_echo_factory_runs.load() - before, 1);
  EXPECT_EQ(g_slow_factory_runs.load(), 0);
  auto m = SmartPtr<EchoMachine>::__dynamic_cast(a);
  // The test polls for start() because boot may return before it has run.
  ASSERT_TRUE(vexo_test::waitFor([&] { return m->starts.load() == 1; }));
  EXPECT_EQ(stub()->get_vm("twice"), a);
  stub()->destroy(a);
}

TEST(QvmRegistry, EightThreadsBootingOneNameGetOneMachineFromOneFactoryRun) {
  std::vector<SmartPtr<qel::Object>> got(8);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Each thread counts itself in and spins until all eight have arrived, so the boots begin
      // nearly together and overlap within the factory's 50 ms sleep.
      ++ready;
      while (ready.load() < 8) std::this_thread::yield();
      // No lock is needed: the vector already has its eight elements and each thread writes only
      // its own. The index is captured by value because the loop goes on changing i.
      got[i] = stub()->boot(desc("slow", "raced"), RefBlock());
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(got[0]);
  for (auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(g_slow_factory_runs.load(), 1);
  auto m = SmartPtr<EchoMachine>::__dynamic_cast(got[0]);
  ASSERT_TRUE(vexo_test::waitFor([&] { return m->starts.load() == 1; }));
  // The wait above ends at the first start. Draining lets a wrongly queued second start run as
  // well, so that the next check would see it.
  drain(m);
  EXPECT_EQ(m->starts.load(), 1);
  stub()->destroy(got[0]);
}

TEST(QvmRegistry, TypesWithoutAMachineGiveNullAndRegisterNothing) {
  vexo_test::LogCapture log;
  // One type has no factory and the other has a factory that yields null. In both cases boot
  // returns null, and "orphan" must not stay behind as a registered name.
  EXPECT_FALSE(stub()->boot(desc("no-such-type", "orphan"), RefBlock()));
  EXPECT_FALSE(stub()->boot(desc("nullvm", "orphan"), RefBlock()));
  EXPECT_FALSE(stub()->get_vm("orphan"));
  EXPECT_TRUE(log.contains("assertion failed for 'vmptr'"));
}

TEST(QvmRegistry, DestroyStopsOnTheQueueAndFreesTheName) {
  auto vm = stub()->boot(desc("echo", "doomed"), RefBlock());
  auto m = SmartPtr<EchoMachine>::__dynamic_cast(vm);
  ASSERT_TRUE(m);
  stub()->destroy(vm);
  // The name is free as soon as destroy returns, while stop() may still be waiting on the
  // machine's queue, hence the polling below.
  EXPECT_FALSE(stub()->get_vm("doomed"));
  ASSERT_TRUE(vexo_test::waitFor([&] { return m->stops.load() == 1; }));
  // The name can be booted again: a new machine.
  auto again = stub()->boot(desc("echo", "doomed"), RefBlock());
  ASSERT_TRUE(again);
  // The old machine is still held by vm, so the new one cannot reuse its address and the pointer
  // comparison is meaningful.
  EXPECT_NE(again, vm);
  stub()->destroy(again);
}

TEST(QvmRegistry, DestroyOfAnotherMachineUnderTheNameChangesNothing) {
  auto vm = stub()->boot(desc("echo", "owner"), RefBlock());
  ASSERT_TRUE(vm);
  // Built directly instead of through boot, this machine shares the name "owner" but is not the
  // object registered under it. destroy has to compare the pointer, not just the name.
  SmartPtr<EchoMachine> impostor(new EchoMachine("owner", SmartPtr<qel::qvm::VirtualMachineStub>(stub())));
  vexo_test::LogCapture log;
  stub()->destroy(SmartPtr<qel::Object>(impostor.get()));
  EXPECT_TRUE(log.contains("assertion failed for 'it->second == qvm'"));
  EXPECT_EQ(stub()->get_vm("owner"), vm);
  drain(impostor);
  EXPECT_EQ(impostor->stops.load(), 0);
  stub()->destroy(vm);
}

TEST(QvmRegistry, RpcCallDblockRunsOnTheQueueAndAnswersAFailureOnce) {
  auto vm = stub()->boot(desc("echo", "caller"), RefBlock());
  auto m = SmartPtr<EchoMachine>::__dynamic_cast(vm);
  ASSERT_TRUE(m);
  qvm_test::Replies replies;
  vexo_test::LogCapture log;
  EXPECT_EQ(stub()->rpc_call_dblock(vm, 7, "echo", qvm_test::text_block("abc"), 0, replies.fn()), 0);
  // The call returns 0 although the machine will return -5, because the method runs later on the
  // queue. EchoMachine does not call reply for "fail", so the (-5, empty body) answer comes from
  // the stub.
  EXPECT_EQ(stub()->rpc_call_dblock(vm, 7, "fail", qvm_test::text_block("abc"), 0, replies.fn()), 0);
  ASSERT_TRUE(replies.wait(2));
  drain(m);
  // After the drain, exactly two replies means the failure was answered once, not twice.
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies.at(0), std::make_pair(7, std::string("abc")));
  EXPECT_EQ(replies.at(1), std::make_pair(-5, std::string()));
  // The log prints the result as unsigned hex: -5 is 0xfffffffb in 32 bits.
  EXPECT_TRUE(log.contains("rpc_call_dblock failed, ret=0xfffffffb"));
  // An object that is no machine.
  SmartPtr<qel::Object> plain(new qel::Object());
  EXPECT_EQ(stub()->rpc_call_dblock(plain, 1, "x", RefBlock(), 0, replies.fn()), static_cast<int>(0x82100001u));
  stub()->destroy(vm);
}

TEST(QvmRegistry, CallsByNameReachOnlyDescriptorMachines) {
  auto vm = stub()->boot(desc("echo", "served"), RefBlock());
  auto m = SmartPtr<EchoMachine>::__dynamic_cast(vm);
  ASSERT_TRUE(m);
  auto pimpl = stub()->pimpl_ptr();
  qvm_test::Replies replies;
  RefBlock body = qvm_test::text_block("xyz");
  EXPECT_EQ(pimpl->call_dblock_by_vmname("served", 3, "echo", body, SmartPtr<qel::qvm::RpcStream>(), replies.fn()),
            0);
  ASSERT_TRUE(replies.wait(1));
  EXPECT_EQ(replies.at(0), std::make_pair(3, std::string("xyz")));
  // A negative result of the machine sends nothing back.
  vexo_test::LogCapture log;
  RefBlock b2 = qvm_test::text_block("x");
  // Unlike rpc_call_dblock, this path only logs the machine's -5. The caller sees 0 because the
  // call was delivered, and the reply count stays at 1.
  EXPECT_EQ(pimpl->call_dblock_by_vmname("served", 3, "fail", b2, SmartPtr<qel::qvm::RpcStream>(), replies.fn()), 0);
  drain(m);
  EXPECT_EQ(replies.size(), 1u);
  EXPECT_TRUE(log.contains("call_dblock served.fail ret 0xfffffffb"));
  // Unknown names and proxies' full names answer -1.
  RefBlock b3;
  EXPECT_EQ(pimpl->call_dblock_by_vmname("nobody", 3, "echo", b3, SmartPtr<qel::qvm::RpcStream>(), replies.fn()), -1);
  EXPECT_TRUE(log.contains("vm nobody not exist"));
  auto proxy = SmartPtr<qel::qvm::Machine>::__dynamic_cast(
      stub()->boot("served", "127.0.0.1", vexo_test::closedLoopbackPort(), false, 1000, nullptr, nullptr));
  ASSERT_TRUE(proxy);
  EXPECT_EQ(stub()->get_vm(proxy->full_name()), SmartPtr<qel::Object>(proxy.get()));
  // The proxy is registered, as get_vm has just shown, yet a call by its full name is refused just
  // like one to an unknown name.
  EXPECT_EQ(pimpl->call_dblock_by_vmname(proxy->full_name(), 3, "echo", b3, SmartPtr<qel::qvm::RpcStream>(),
                                         replies.fn()),
            -1);
  stub()->destroy(SmartPtr<qel::Object>(proxy.get()));
  stub()->destroy(vm);
}

TEST(QvmRegistry, ProxyBootsWithEqualTargetsGetTheirOwnNames) {
  const uint16_t port = vexo_test::closedLoopbackPort();
  auto a = SmartPtr<qel::qvm::Machine>::__dynamic_cast(
      stub()->boot("remote", "127.0.0.1", port, false, 1000, nullptr, nullptr));
  auto b = SmartPtr<qel::qvm::Machine>::__dynamic_cast(
      stub()->boot("remote", "127.0.0.1", port, false, 1000, nullptr, nullptr));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
  EXPECT_NE(a->full_name(), b->full_name());
  char expect[256];
  snprintf(expect, sizeof(expect), "127.0.0.1:%hu:remote:%x", port, static_cast<unsigned>(a->__get_oid()));
  EXPECT_EQ(a->full_name(), expect);
  EXPECT_EQ(a->vm_name(), "remote");
  stub()->destroy(SmartPtr<qel::Object>(a.get()));
  stub()->destroy(SmartPtr<qel::Object>(b.get()));
  EXPECT_FALSE(stub()->get_vm(expect));
}

TEST(QvmRegistry, VmHomeDirIsMadeBelowTheHostDirectoryForPlainNamesOnly) {
  // The process id keeps test processes running at the same time in one directory from sharing a
  // path.
  const std::string name = "qvm_home_" + std::to_string(getpid());
  const std::string dir = stub()->vmHomeDir(desc("echo", name));
  EXPECT_EQ(dir, "./" + name);
  struct stat st;
  EXPECT_EQ(stat(dir.c_str(), &st), 0);
  rmdir(dir.c_str());
  // Names that are empty, are a dot entry or contain a slash would not name a direct child of the
  // host directory; they give an empty string.
  for (const char* bad : {"", ".", "..", "a/b", "../x", "/abs"}) {
    EXPECT_EQ(stub()->vmHomeDir(desc("echo", bad)), "") << bad;
  }
}

// The tables hold the edge cases: "svc" is shorter than its prefix and fails, while an empty
// prefix matches everything. The extension is what follows the last dot, so "a.b.tar" gives "tar"
// and ".hidden" gives "hidden"; a missing or trailing dot gives "".
TEST(QvmStrings, StartWithAndFileExtension) {
  struct Case {
    const char* s;
    const char* prefix;
    bool expect;
  } cases[] = {{"svc.ping", "svc.", true}, {"svc", "svc.", false}, {"", "", true},
               {"abc", "", true},          {"other.ping", "svc.", false}, {"svc.", "svc.", true}};
  for (const auto& c : cases) EXPECT_EQ(qel::start_with(c.s, c.prefix), c.expect) << c.s << " / " << c.prefix;
  struct Ext {
    const char* path;
    const char* ext;
  } exts[] = {{"a.txt", "txt"}, {"a.b.tar", "tar"}, {"noext", ""}, {"dot.", ""}, {".hidden", "hidden"}};
  for (const auto& e : exts) EXPECT_EQ(qel::_get_file_extention(e.path), e.ext) << e.path;
}

}  // namespace
