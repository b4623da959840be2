// The child's link to its host's socket: a real listener on the reactor plays the host. No stream
// before connecting, packets reported whole with their head, close twice, the closed callback
// when nobody listens, a second connect closing the first, and a listener of another user.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "qel/qdp_stream.h"
#include "qel/qel_log.h"
#include "qel/qel_subprocess.h"
#include "support/log_capture.h"
#include "support/wait_for.h"

namespace {

using qel::Any;
using qel::RefBlock;
using qel::Reactor;
using qel::SmartPtr;
using qel::SubProcess;
using vexo_test::waitFor;

// The host's end of one connection.
class HostEnd : public qel::qdp::qdp_stream {
 public:
  // Connections are made by the acceptor's factory in listen(), which links each HostEnd to a new
  // Pipe. The test thread then reaches it through host().
  explicit HostEnd(const SmartPtr<Reactor>& reactor) : qel::qdp::qdp_stream(reactor, 0) {}
  void on_open(bool, const _qel_sockaddr_t&) override { opened = true; }
  // The base class handles the close first and the flag is set last, so a test that sees closed as
  // true knows the base handling has returned.
  void on_close() override {
    qel::qdp::qdp_stream::on_close();
    closed = true;
  }
  // Keeps just the message id. The vector has no lock, so tests must read it through on_reactor().
  int on_packet(const qel::qdp::qdp_head& head, const RefBlock&, const RefBlock&, const Any&) override {
    received.push_back(head.msgmid);
    return 0;
  }
  std::atomic<bool> opened{false};
  std::atomic<bool> closed{false};
  std::vector<int> received;  // reactor thread
};

// Fixture that runs a host's listener and the SubProcess under test on one reactor. The test
// thread polls the atomics directly, takes mutex_ for heads_ and packets_, and goes through
// on_reactor() to read hosts_.
class Link : public ::testing::Test {
 protected:
  void SetUp() override {
    qlg_setlevel(0);
    reactor_ = new Reactor("link-test");
    ASSERT_EQ(reactor_->start(false), 0);
    // The reactor runs on its own thread, so the tests wait until that thread has an id before
    // delegating work to it.
    ASSERT_TRUE(waitFor([this] { return reactor_->thread_id() != 0; }));
    // The process id keeps test processes running at the same time from sharing a socket name.
    name_ = "qeltest-link-" + std::to_string(getpid());
  }
  void TearDown() override {
    // Teardown goes in steps: close the listener and host ends, wait for other references to the
    // acceptor to go, drop the fixture's references on the reactor thread, then stop the reactor.
    // Stopping earlier would leave no thread to run the delegated steps.
    on_reactor([this] {
      if (acceptor_) acceptor_->close();
      for (auto& h : hosts_) h->close();
      return 0;
    });
    if (acceptor_) {
      // A count of 1 means acceptor_ holds the last reference, so the assignment to nullptr below
      // is what releases the acceptor.
      EXPECT_TRUE(waitFor([this] { return acceptor_->__get_ref_count() == 1; }));
    }
    on_reactor([this] {
      acceptor_ = nullptr;
      hosts_.clear();
      return 0;
    });
    reactor_->stop();
  }
  // Runs f on the reactor thread and hands back its result. The lambda captures result and f by
  // reference, so this depends on delegate() returning after f has run. If f was not run, the
  // result stays -1.
  template <class F>
  int on_reactor(F f) {
    int result = -1;
    EXPECT_EQ(reactor_->delegate(true, "test", [&] { result = f(); }), 0);
    return result;
  }
  void listen() {
    ASSERT_EQ(on_reactor([this] {
                acceptor_ = new qel::PipeAcceptor(
                    reactor_,
                    [this]() -> qel::Pipe* {
                      qel::Pipe* pipe = new qel::Pipe(reactor_, 16);
                      SmartPtr<HostEnd> host(new HostEnd(reactor_));
                      pipe->link(SmartPtr<qel::IStream>(host.get()));
                      hosts_.push_back(host);
                      // An atomic copy of the size, so the test thread can wait for a connection
                      // without touching hosts_.
                      host_count_ = hosts_.size();
                      return pipe;
                    },
                    false);
                return acceptor_->listen(qel::_toPipeName(name_).c_str());
              }),
              0);
  }
  // Copies the pointer on the reactor thread, because the accept factory may be growing hosts_
  // there. An index past the end gives a null pointer.
  SmartPtr<HostEnd> host(size_t i) {
    SmartPtr<HostEnd> h;
    on_reactor([&] {
      if (i < hosts_.size()) h = hosts_[i];
      return 0;
    });
    return h;
  }
  // Connects link with counting callbacks.
  int connect(const SmartPtr<SubProcess>& link) {
    return link->connectProcess(
        name_, [this](SubProcess*) { ++opened_; }, [this](SubProcess*) { ++closed_; },
        [this](SubProcess*, const qel::qdp::qdp_head& head, const RefBlock& whole, const Any&) {
          std::lock_guard<std::mutex> lock(mutex_);
          // Both vectors grow under one lock, so heads_[i] and packets_[i] describe the same
          // packet. The bytes are copied into a string that outlives the callback.
          heads_.push_back(head.msgmid);
          packets_.push_back(std::string(reinterpret_cast<const char*>(whole.rd_ptr()), whole.length()));
        });
  }
  size_t packet_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_.size();
  }

  SmartPtr<Reactor> reactor_;
  std::string name_;
  SmartPtr<qel::PipeAcceptor> acceptor_;
  std::vector<SmartPtr<HostEnd>> hosts_;  // reactor thread
  std::atomic<size_t> host_count_{0};
  std::atomic<int> opened_{0};
  // Counts closes over all connections of a test, so a reconnecting link can bring it to 2.
  std::atomic<int> closed_{0};
  std::mutex mutex_;
  std::vector<int> heads_;
  std::vector<std::string> packets_;
};

TEST_F(Link, NoStreamBeforeConnectingAndCloseIsHarmless) {
  SmartPtr<SubProcess> link(new SubProcess(reactor_));
  EXPECT_FALSE(link->getStreamPtr());
  link->close();
  link->close();
  EXPECT_FALSE(link->getStreamPtr());
}

TEST_F(Link, PacketsArriveWholeWithTheirHeadAndTheStreamSends) {
  listen();
  SmartPtr<SubProcess> link(new SubProcess(reactor_));
  ASSERT_EQ(connect(link), 0);
  EXPECT_TRUE(link->getStreamPtr());
  // The two ends open independently, so both counters are awaited before host(0) is used.
  ASSERT_TRUE(waitFor([this] { return opened_.load() == 1 && host_count_.load() == 1; }));
  SmartPtr<HostEnd> h = host(0);
  ASSERT_TRUE(waitFor([&] { return h->opened.load(); }));

  // Capture starts before the request so that the read line it causes is included.
  vexo_test::LogCapture logs;
  EXPECT_GE(h->requestArgs(128, 0, Any(0), QEL_COMPRESS_NONE, 0, std::string("QUIT")), 0);
  ASSERT_TRUE(waitFor([this] { return packet_count() == 1; }));
  std::string whole;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    whole = packets_[0];
    EXPECT_EQ(heads_[0], 128);
  }
  ASSERT_GT(whole.size(), 10u);
  EXPECT_EQ(whole[0], 'Q');
  // The message id sits in bytes 2 and 3, high byte first: 128 is 0x0080, hence 0x00 then 0x80.
  EXPECT_EQ(static_cast<uint8_t>(whole[2]), 0x00);
  EXPECT_EQ(static_cast<uint8_t>(whole[3]), 0x80);
  EXPECT_EQ(whole.substr(whole.size() - 4), "QUIT");
  // The logged length leaves out the 10-byte head, so a 14-byte packet carrying QUIT is logged as
  // 128:4.
  EXPECT_TRUE(logs.contains("SubProcessStream read 128:" + std::to_string(whole.size() - 10)));

  // The child answers through the stream it was handed.
  SmartPtr<qel::qdp::qdp_stream> stream = SmartPtr<qel::qdp::qdp_stream>::__dynamic_cast(link->getStreamPtr());
  ASSERT_TRUE(stream);
  EXPECT_GE(stream->requestArgs(68, 0, Any(0), QEL_COMPRESS_NONE, 0, std::string("ping")), 0);
  ASSERT_TRUE(waitFor([&] {
    return on_reactor([&] { return static_cast<int>(h->received.size()); }) == 1;
  }));

  link->close();
  ASSERT_TRUE(waitFor([&] { return h->closed.load() && closed_.load() == 1; }));
  EXPECT_TRUE(logs.contains("SubProcessStream connection closed"));
  // Closing again must not run the closed callback a second time, so the count below is still 1.
  link->close();
  EXPECT_FALSE(link->getStreamPtr());
  EXPECT_EQ(closed_.load(), 1);
}

TEST_F(Link, ClosedIsReportedWhenNobodyListens) {
  SmartPtr<SubProcess> link(new SubProcess(reactor_));
  int ret = connect(link);
  // Either outcome is accepted: connectProcess() fails at once with a negative value, or it
  // returns 0 and the failure arrives through the closed callback. Opened must not be reported in
  // either case.
  if (ret == 0) {
    EXPECT_TRUE(waitFor([this] { return closed_.load() == 1; }));
  } else {
    EXPECT_LT(ret, 0);
  }
  EXPECT_EQ(opened_.load(), 0);
}

TEST_F(Link, SecondConnectClosesTheEarlierPipe) {
  listen();
  SmartPtr<SubProcess> link(new SubProcess(reactor_));
  ASSERT_EQ(connect(link), 0);
  ASSERT_TRUE(waitFor([this] { return opened_.load() == 1 && host_count_.load() == 1; }));
  ASSERT_EQ(connect(link), 0);
  ASSERT_TRUE(waitFor([this] { return opened_.load() == 2 && host_count_.load() == 2; }));
  SmartPtr<HostEnd> first = host(0);
  SmartPtr<HostEnd> second = host(1);
  // The one close counted here belongs to the first pipe; the second must stay open and still
  // deliver a packet.
  EXPECT_TRUE(waitFor([&] { return first->closed.load() && closed_.load() == 1; }));
  ASSERT_TRUE(waitFor([&] { return second->opened.load(); }));
  EXPECT_FALSE(second->closed.load());
  EXPECT_GE(second->requestArgs(128, 0, Any(0), QEL_COMPRESS_NONE, 0, std::string("QUIT")), 0);
  ASSERT_TRUE(waitFor([this] { return packet_count() == 1; }));
  link->close();
  EXPECT_TRUE(waitFor([&] { return second->closed.load() && closed_.load() == 2; }));
}

TEST_F(Link, ListenerOfAnotherUserCommandsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another uid";
  std::string path = qel::_toPipeName(name_);
  // A socket file left at this path would make the bind() below fail.
  unlink(path.c_str());
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Groups go first and the user id last, since giving up root first would take away the right
    // to change the others. The child leaves through _exit() with a distinct code per failed step,
    // which shows up in status at the end.
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
      _exit(2);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) _exit(3);
    chmod(path.c_str(), 0666);
    if (::listen(fd, 1) != 0) _exit(4);
    int c = accept(fd, nullptr, nullptr);
    // QUIT, as a host would send it.
    const char quit[14] = {'Q', 0, 0, static_cast<char>(0x80), 0, 0, 0, 4, 0, 0, 'Q', 'U', 'I', 'T'};
    (void)!send(c, quit, sizeof(quit), MSG_NOSIGNAL);  // the link may have closed already
    // Blocks until the link closes its end or sends something, so the connection is not ended by
    // this process exiting first.
    char buf[16];
    (void)!read(c, buf, sizeof(buf));
    unlink(path.c_str());
    _exit(0);
  }
  ASSERT_TRUE(waitFor([&] {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && (st.st_mode & 0777) == 0666;
  }));
  vexo_test::LogCapture logs;
  SmartPtr<SubProcess> link(new SubProcess(reactor_));
  ASSERT_EQ(connect(link), 0);
  // A refused host is reported as closed without ever having been reported as opened, and its QUIT
  // must not reach the packet callback.
  EXPECT_TRUE(waitFor([this] { return closed_.load() == 1; }));
  EXPECT_TRUE(logs.contains("SubProcess refused host socket of uid=65534"));
  EXPECT_EQ(opened_.load(), 0);
  EXPECT_EQ(packet_count(), 0u);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
