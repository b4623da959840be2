// The stub before initStub (a process of its own: initStub cannot be undone): every operation
// refuses, boot and get_vm leave 0x81010010 as the thread's last error; then the first initStub
// succeeds and the second is a duplicate.
#include <gtest/gtest.h>
#include <unistd.h>

#include "libqel/qvm/qvm_pimpl.h"
#include "qel/qel_tss.h"
#include "qel/qvm.h"
#include "qvm/qvm_test_support.h"

namespace {

using qel::RefBlock;
using qvm_test::stub;

int32_t last_error() { return qel::Tss::getGlobal(true)->last_error_; }

TEST(QvmBeforeInitStub, EveryOperationRefusesThenInitStubWorksOnce) {
  EXPECT_FALSE(stub()->pimpl_ptr());
  qdp_base::qvm_t vm;
  vm.vmtype = "echo";
  vm.vmname = "early";
  qel::Tss::getGlobal(true)->last_error_ = 0;
  EXPECT_FALSE(stub()->boot(vm, RefBlock()));
  EXPECT_EQ(last_error(), static_cast<int32_t>(0x81010010u));
  qel::Tss::getGlobal(true)->last_error_ = 0;
  EXPECT_FALSE(stub()->get_vm("early"));
  EXPECT_EQ(last_error(), static_cast<int32_t>(0x81010010u));
  qel::Tss::getGlobal(true)->last_error_ = 0;
  EXPECT_FALSE(stub()->boot("early", "127.0.0.1", 1, false, 100, nullptr, nullptr));
  EXPECT_EQ(last_error(), static_cast<int32_t>(0x81010010u));
  EXPECT_EQ(stub()->listen("127.0.0.1", 0), -1);
  EXPECT_EQ(stub()->listenPipe("/tmp/qvm_early"), -1);
  EXPECT_EQ(stub()->listenSchema("tcp://127.0.0.1:1"), -1);
  stub()->destroy(qel::SmartPtr<qel::Object>(new qel::Object()));
  stub()->stopAllServants();
  EXPECT_EQ(stub()->vmHomeDir(vm), "./early");
  rmdir("./early");

  ASSERT_EQ(qvm_test::init_stub(""), 0);
  EXPECT_TRUE(stub()->pimpl_ptr());
  EXPECT_EQ(stub()->initStub(qvm_test::runtime().scheduler, qvm_test::runtime().reactor, ""),
            static_cast<int>(0x8101000Fu));
  qvm_test::stop_threads();
}

}  // namespace
