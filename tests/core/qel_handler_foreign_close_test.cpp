// A close the program asks for from another thread than the reactor's: of a qel::Tcp, of a
// qel::SyncStream above one, and of a qel::Acceptor. It is never lost: not while more tasks wait
// in the reactor's queue than it takes (the reactor's thread held up), and not while the loop is
// stopped, where it takes effect at the next start (or the release closes the object). Judged
// from outside: the peer reads the end of the stream; the listener's port refuses connections.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "qel/qel_handler.h"
#include "qel/qel_log.h"
#include "qel/qel_task_queue.h"
#include "support/loopback_peer.h"
#include "support/peer_conn.h"
#include "support/queue_past_cap.h"
#include "support/stream_recorder.h"
#include "support/wait_for.h"

namespace {

using qel::Acceptor;
using qel::Reactor;
using qel::SmartPtr;
using qel::SyncStream;
using qel::TaskQueue;
using qel::Tcp;
using vexo_test::LoopbackPeer;
using vexo_test::on_reactor;
using vexo_test::QueuePastCap;
using vexo_test::StreamRecorder;
using vexo_test::waitFor;

constexpr int kBoundMs = 30000;

// True once a connection to 127.0.0.1:port is refused.
bool port_refuses(uint16_t port) {
  return waitFor(
      [port] {
        const int fd = vexo_test::connect_loopback(port);
        if (fd < 0) return true;
        ::close(fd);
        return false;
      },
      kBoundMs);
}

enum class Subject { kTcp, kSyncStream, kAcceptor };
enum class Loop {
  kPastCap,             // running, its thread held with the queue past its cap
  kStopped,             // stopped; started again after the close
  kStoppedAndReleased,  // stopped; released after the close
};

struct Case {
  const char* name;
  Subject subject;
  Loop loop;
};

class ForeignCloseTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    qlg_setlevel(0);
    reactor_ = new Reactor("foreign-close");
    ASSERT_EQ(reactor_->start(false), 0);
    sched_ = new qel::Scheduler;
    ASSERT_EQ(sched_->active(1), 0);
    queue_ = new TaskQueue(sched_, 1, "foreign-close-queue");
  }
  void TearDown() override {
    if (reactor_) reactor_->stop();
    sched_->stop();
  }

  // Opens the subject on the reactor: a Tcp (under a SyncStream for kSyncStream) connected to
  // peer_ and accepted there, or an Acceptor listening on a port of the system's choice.
  void open(Subject subject) {
    if (subject == Subject::kAcceptor) {
      std::atomic<int> port{-1};
      on_reactor(reactor_, [&] {
        acceptor_ = new Acceptor(reactor_, [] { return static_cast<Tcp*>(nullptr); });
        acceptor_->listen("127.0.0.1", 0, [&port](unsigned short p) { port = p; });
      });
      ASSERT_TRUE(waitFor([&] { return port >= 0; }));
      ASSERT_GT(port.load(), 0);
      port_ = static_cast<uint16_t>(port.load());
      return;
    }
    top_ = new StreamRecorder;
    on_reactor(reactor_, [&] {
      tcp_ = new Tcp(reactor_, 16);
      if (subject == Subject::kSyncStream) {
        sync_ = new SyncStream(queue_, reactor_);
        tcp_->link(sync_.get());
        sync_->link(top_.get());
      } else {
        tcp_->link(top_.get());
      }
      EXPECT_EQ(tcp_->connect("127.0.0.1", peer_.port()), 0);
    });
    ASSERT_TRUE(peer_.accept());
    ASSERT_TRUE(top_->wait_open());
  }
  // From this thread; more than once, as programs do.
  void close(Subject subject) {
    for (int i = 0; i < 3; ++i) {
      if (subject == Subject::kTcp) tcp_->close();
      if (subject == Subject::kSyncStream) sync_->close();
      if (subject == Subject::kAcceptor) acceptor_->close();
    }
  }
  // The peer sees the subject closed.
  bool closed(Subject subject) {
    if (subject == Subject::kAcceptor) return port_refuses(port_);
    std::string rest;
    return peer_.read_to_eof(&rest, kBoundMs);
  }

  SmartPtr<Reactor> reactor_;
  SmartPtr<qel::Scheduler> sched_;
  SmartPtr<TaskQueue> queue_;
  LoopbackPeer peer_;
  SmartPtr<StreamRecorder> top_;
  SmartPtr<Tcp> tcp_;
  SmartPtr<SyncStream> sync_;
  SmartPtr<Acceptor> acceptor_;
  uint16_t port_ = 0;
};

TEST_P(ForeignCloseTest, ACloseFromAnotherThreadIsNeverLost) {
  const Case c = GetParam();
  open(c.subject);
  if (HasFatalFailure()) return;
  switch (c.loop) {
    case Loop::kPastCap: {
      QueuePastCap held(reactor_);
      close(c.subject);
      held.let_go();
      EXPECT_TRUE(closed(c.subject));
      break;
    }
    case Loop::kStopped:
      ASSERT_EQ(reactor_->stop(), 0);
      close(c.subject);
      ASSERT_EQ(reactor_->start(false), 0);
      EXPECT_TRUE(closed(c.subject));
      break;
    case Loop::kStoppedAndReleased:
      ASSERT_EQ(reactor_->stop(), 0);
      close(c.subject);
      reactor_ = nullptr;  // the last outside holder: the release closes what is open
      EXPECT_TRUE(closed(c.subject));
      break;
  }
  if (top_) {
    EXPECT_TRUE(top_->wait_closed());
  }
}

const Case kCases[] = {
    {"TcpPastCap", Subject::kTcp, Loop::kPastCap},
    {"SyncStreamPastCap", Subject::kSyncStream, Loop::kPastCap},
    {"AcceptorPastCap", Subject::kAcceptor, Loop::kPastCap},
    {"TcpStopped", Subject::kTcp, Loop::kStopped},
    {"SyncStreamStopped", Subject::kSyncStream, Loop::kStopped},
    {"AcceptorStopped", Subject::kAcceptor, Loop::kStopped},
    {"TcpStoppedAndReleased", Subject::kTcp, Loop::kStoppedAndReleased},
    {"SyncStreamStoppedAndReleased", Subject::kSyncStream, Loop::kStoppedAndReleased},
    {"AcceptorStoppedAndReleased", Subject::kAcceptor, Loop::kStoppedAndReleased},
};

INSTANTIATE_TEST_SUITE_P(Rows, ForeignCloseTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
