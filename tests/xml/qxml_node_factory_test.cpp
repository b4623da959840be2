/*
 * Tests a factory that maps type names to creator functions and builds parser nodes from them. The
 * creators below return nodes labelled with a kind, so a test can read off which creator ran.
 * Besides the returned node, a creator can fill two slots passed by reference, the root node and
 * the message type. The tests cover refused duplicates, the ways creation can yield null, the
 * choice of a root type by its subitem, and concurrent use.
 */
#include "qel/qxml_node_factory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "qel/qel_log.h"
#include "support/log_capture.h"

namespace {

// A node that knows which creator made it.
class KindNode : public qxml_node_base_unpack {
 public:
  explicit KindNode(const char* kind) : kind(kind) {}
  std::string kind;
};

std::atomic<int> g_login_calls{0};

// Fills both result slots and expects a null parent and flag, so it suits only calls that pass
// null for both. Assigning to root_node takes the first reference; the raw pointer returned is
// then wrapped by the factory's result, which takes the second.
qxml_node_base_unpack* make_login(qxml_node_base_unpack* parent, bool* flag, qel::SmartPtr<qel::Object>& root_node,
                                  unsigned int& msgtype) {
  ++g_login_calls;
  EXPECT_EQ(parent, nullptr);
  EXPECT_EQ(flag, nullptr);
  KindNode* node = new KindNode("Login");
  root_node = node;
  msgtype = 17;
  return node;
}
qxml_node_base_unpack* make_other(qxml_node_base_unpack*, bool*, qel::SmartPtr<qel::Object>&, unsigned int&) {
  return new KindNode("Other");
}
// Stands for a creator that is registered and runs but produces no node.
qxml_node_base_unpack* make_none(qxml_node_base_unpack*, bool*, qel::SmartPtr<qel::Object>&, unsigned int&) {
  return nullptr;
}

std::string kind_of(const qel::SmartPtr<qxml_node_base_unpack>& node) {
  KindNode* k = dynamic_cast<KindNode*>(node.get());
  return k ? k->kind : std::string("<none>");
}

// Sets the log level for one scope and puts the former one back on exit, even when a failed ASSERT
// leaves the test early, so other tests keep their level.
class LogLevel {
 public:
  explicit LogLevel(unsigned level) : saved_(qlg_getlevel()) { qlg_setlevel(level); }
  ~LogLevel() { qlg_setlevel(saved_); }

 private:
  unsigned saved_;
};

TEST(NodeFactoryTest, DuplicateRegistrationIsRefusedLoggedAndKeepsTheFirstCreator) {
  LogLevel level(1);
  vexo_test::LogCapture log;
  qxml_node_factory factory;
  EXPECT_EQ(factory.registe_type("Login", make_login), 0);
  EXPECT_EQ(factory.registe_type("Login", make_other), -1);
  EXPECT_EQ(factory.find_type("Login"), &make_login);
  EXPECT_EQ(factory.find_type("Nope"), nullptr);
  // Has to be an ASSERT: without a logged line, back() below would be called on an empty list.
  ASSERT_EQ(log.count("Login has been registed"), 1u);
  const std::string line = log.lines().back();
  EXPECT_NE(line.find("registe_type"), std::string::npos) << line;
}

TEST(NodeFactoryTest, CreateNodeRunsTheCreatorWithTheResultSlots) {
  qxml_node_factory factory;
  ASSERT_EQ(factory.registe_type("Login", make_login), 0);
  ASSERT_EQ(factory.registe_type("Broken", make_none), 0);
  // A null creator is accepted at registration; create_node has to notice it and return null
  // instead of calling it.
  ASSERT_EQ(factory.registe_type("Null", nullptr), 0);
  qel::SmartPtr<qel::Object> root_node;
  unsigned int msgtype = 0;

  qel::SmartPtr<qxml_node_base_unpack> node = factory.create_node("Login", nullptr, nullptr, root_node, msgtype);
  EXPECT_EQ(kind_of(node), "Login");
  // The slot holds the node as a qel::Object, so the cast compares both pointers as the same base
  // type.
  EXPECT_EQ(root_node.get(), static_cast<qel::Object*>(node.get()));
  EXPECT_EQ(msgtype, 17u);
  EXPECT_EQ(node->__get_ref_count(), 2);  // ours and root_node's

  // A creator that returns null, a null creator and an unknown name all look the same to the
  // caller: a null node.
  EXPECT_EQ(factory.create_node("Broken", nullptr, nullptr, root_node, msgtype).get(), nullptr);
  EXPECT_EQ(factory.create_node("Null", nullptr, nullptr, root_node, msgtype).get(), nullptr);
  EXPECT_EQ(factory.create_node("Unknown", nullptr, nullptr, root_node, msgtype).get(), nullptr);
}

TEST(NodeFactoryTest, RootBySubitemChoosesTheTypeByTheSubitemText) {
  qxml_node_factory factory;
  ASSERT_EQ(factory.registe_type("Login", make_login), 0);
  // "msg" is registered too, with a different creator, so a choice by the first argument would
  // show up as "Other" below.
  ASSERT_EQ(factory.registe_type("msg", make_other), 0);
  qel::SmartPtr<qel::Object> root_node;
  unsigned int msgtype = 0;
  EXPECT_EQ(kind_of(factory.create_root_bysubitem("msg", "Login", root_node, msgtype)), "Login");
  // There is no falling back to the first argument: "Login" is registered, but the unknown subitem
  // "msg2" decides and the result is null.
  EXPECT_EQ(factory.create_root_bysubitem("Login", "msg2", root_node, msgtype).get(), nullptr);

  std::map<std::string, std::string> attributes{{"type", "Login"}};
  // The root name comes back unchanged, even though the "type" attribute names a registered type.
  EXPECT_EQ(factory.match_root_name("msg", attributes), "msg");
}

// Registrations and look-ups from several threads: every name ends up with exactly one creator,
// the creators run outside the lock (a creator may use the factory itself).
TEST(NodeFactoryTest, RegistrationsAndLookupsFromSeveralThreads) {
  // Static because a creator is a plain function that captures nothing, and a local struct may not
  // use the automatic variables of the function around it. It must be set before the first
  // "Reentrant" node is made.
  static qxml_node_factory* shared = nullptr;
  qxml_node_factory factory;
  shared = &factory;
  struct Reentrant {
    static qxml_node_base_unpack* make(qxml_node_base_unpack*, bool*, qel::SmartPtr<qel::Object>&, unsigned int&) {
      EXPECT_NE(shared->find_type("Login"), nullptr);
      return new KindNode("Reentrant");
    }
  };
  ASSERT_EQ(factory.registe_type("Login", make_login), 0);
  ASSERT_EQ(factory.registe_type("Reentrant", &Reentrant::make), 0);

  const int kThreads = 4;
  const int kNames = 100;
  std::atomic<int> added{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run. The
    // result slots are declared inside the thread, so only the factory and the two counters are
    // shared.
    threads.emplace_back([&, t] {
      qel::SmartPtr<qel::Object> root_node;
      unsigned int msgtype = 0;
      for (int i = 0; i < kNames; ++i) {
        std::string name = "type" + std::to_string(i);
        // Odd and even threads offer different creators for the same names, and whichever comes
        // first wins.
        if (factory.registe_type(name, (t % 2) ? make_other : make_login) == 0) {
          ++added;
        } else {
          ++refused;
        }
        // Holds for the refused threads as well, since a refusal means the name is already
        // present.
        EXPECT_NE(factory.find_type(name), nullptr);
        EXPECT_EQ(kind_of(factory.create_node("Reentrant", nullptr, nullptr, root_node, msgtype)), "Reentrant");
      }
    });
  }
  for (auto& th : threads) th.join();
  // Read only after the joins, when the counts are final. Four threads try 100 names each, so of
  // 400 attempts 100 succeed and 300 are refused; two winners for one name would push the first
  // count above 100.
  EXPECT_EQ(added.load(), kNames);
  EXPECT_EQ(refused.load(), kNames * (kThreads - 1));
}

}  // namespace
