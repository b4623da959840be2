// qel::qdp::qdp_stream's calls that other threads may make, made by several threads at once on
// hundreds of real connections: answers sent with the sending templates and closes, from other
// threads or racing a close on the reactor thread. Each stream closes once, at both ends, and
// once the reactor is stopped and let go nothing is left.
#include "qel/qdp_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "qel/qel_counter.h"
#include "qel/qel_handler.h"
#include "qel/qel_log.h"
#include "qel/qel_reactor.h"
#include "support/loop_handles.h"
#include "support/stream_race.h"
#include "support/stream_recorder.h"
#include "support/wait_for.h"

namespace {

using qel::IStream;
using qel::Reactor;
using qel::SmartPtr;
using qel::Tcp;
using vexo_test::at_once;
using vexo_test::CloseCount;
using vexo_test::Leftovers;
using vexo_test::on_reactor;
using vexo_test::waitFor;

const char kCountedStreams[] = "qdp_stream_threads_test";

qel::ObjectCounter& stream_counter() {
  static qel::ObjectCounter counter(kCountedStreams);
  return counter;
}

// A protocol at the top of its chain that notes its opens and closes; its peer sends nothing.
class Protocol : public qel::qdp::qdp_stream {
 public:
  explicit Protocol(const SmartPtr<Reactor>& reactor) : qdp_stream(reactor, 0), counter_(stream_counter()) {}
  void on_open(bool passive, const _qel_sockaddr_t& remote) override {
    ++opens;
    qdp_stream::on_open(passive, remote);
  }
  void on_close() override {
    ++closes;
    qdp_stream::on_close();
  }
  std::atomic<int> opens{0};
  std::atomic<int> closes{0};

 private:
  qel::ObjectCounterProxy counter_;
};

enum class Closer {
  kOtherThread,   // the closing threads call close
  kReactorThread  // the closing threads hand close to the reactor, where the protocol closes
};

struct Row {
  const char* name;
  int closers;
  int answerers;
  Closer closer;
};

class QdpStreamThreadsTest : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override { qlg_setlevel(3); }
  // The first loop opens what the process keeps once opened (libuv's signal pipe).
  static void SetUpTestSuite() {
    SmartPtr<Reactor> warm(new Reactor("warm"));
    ASSERT_EQ(warm->start(false), 0);
    warm->stop();
  }
};

// Each stream is a Protocol over a counting node over a Tcp connected to a listener on the same
// reactor. Threads answer on every stream (responseArgs, a few times each) and close it at once.
// Each close reaches the transport exactly once, every connection closes at both ends, and once
// the reactor is stopped and let go no socket, stream, layer, reactor or descriptor is left.
TEST_P(QdpStreamThreadsTest, AnswersAndClosesFromSeveralThreadsCloseOnceAndLeaveNothing) {
  const Row row = GetParam();
  const int kStreams = 500;
  const int kAnswers = 20;
  ASSERT_TRUE(vexo_test::allow_descriptors(2 * kStreams + 256));  // both ends live here

  const Leftovers before({"Socket", kCountedStreams, vexo_test::kCountedLayers});
  {
    SmartPtr<Reactor> reactor(new vexo_test::CountedReactor("qdp-threads"));
    ASSERT_EQ(reactor->start(false), 0);
    vexo_test::FarEnds far;
    vexo_test::listen_far_ends(reactor, &far);
    ASSERT_NE(far.port, 0);
    std::vector<SmartPtr<Protocol>> streams;
    std::vector<SmartPtr<CloseCount>> counts;
    on_reactor(reactor, [&] {
      for (int i = 0; i < kStreams; ++i) {
        SmartPtr<Tcp> tcp(new Tcp(reactor, 16));
        SmartPtr<CloseCount> count(new CloseCount);
        SmartPtr<Protocol> stream(new Protocol(reactor));
        tcp->link(count.get());
        count->link(stream.get());
        EXPECT_EQ(tcp->connect("127.0.0.1", far.port), 0);
        streams.push_back(stream);
        counts.push_back(count);
      }
    });
    auto all = [&](std::atomic<int> Protocol::*what) {
      for (auto& s : streams)
        if ((*s).*what != 1) return false;
      return true;
    };
    ASSERT_TRUE(waitFor([&] { return all(&Protocol::opens) && far.heard->opens == kStreams; }, 60000));

    std::atomic<int> refused{0};
    at_once(row.closers + row.answerers, kStreams, [&](int thread, int i) {
      SmartPtr<Protocol> stream = streams[i];
      if (thread >= row.answerers) {
        if (row.closer == Closer::kOtherThread) {
          stream->close();
        } else if (reactor->delegate(false, "close", [stream] { stream->close(); }) != 0) {
          ++refused;
        }
        return;
      }
      // An answer the close overtakes goes nowhere; what it returns then is not judged here.
      for (int a = 0; a < kAnswers; ++a) stream->responseArgs(0x21, 2, 0, QEL_COMPRESS_NONE, std::string("answer"));
    });
    EXPECT_EQ(refused.load(), 0);

    // Every stream closed, at both ends, through one close.
    ASSERT_TRUE(waitFor([&] { return all(&Protocol::closes) && far.heard->closes == kStreams; }, 60000))
        << far.heard->closes << " of " << kStreams << " accepted connections closed";
    int not_once = 0;
    for (auto& count : counts) not_once += count->closes != 1;
    EXPECT_EQ(not_once, 0) << "streams whose transport was not asked to close exactly once";

    ASSERT_EQ(reactor->stop(), 0);
    streams.clear();
    counts.clear();
    far.acceptor = nullptr;
    reactor = nullptr;
  }
  EXPECT_TRUE(waitFor([&] { return before.none(); }, 30000)) << "left after let-go: " << before.text();
}

const Row kRows[] = {
    {"TwoThreadsCloseEachStream", 2, 0, Closer::kOtherThread},
    {"TwoThreadsAnswerWhileTwoClose", 2, 2, Closer::kOtherThread},
    {"AnAnswerRacesACloseOnTheReactor", 1, 1, Closer::kReactorThread},
};

INSTANTIATE_TEST_SUITE_P(Rows, QdpStreamThreadsTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
