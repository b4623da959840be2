// qel::Pipe, qel::PipeConnector and qel::PipeAcceptor against socat and socket pairs: passive
// flags, the write queue and its close request, the socket file's lifecycle (stale sockets,
// sockets still bound and other files left alone, mode 0600, paths too long), failed connects and accepts, writes from
// other threads, and closing without leaking descriptors.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qel/qel_handler.h"
#include "qel/qel_log.h"
#include "support/descriptors.h"
#include "support/log_capture.h"
#include "support/peer_process.h"
#include "support/stream_recorder.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

using qel::IStream;
using qel::Pipe;
using qel::PipeAcceptor;
using qel::PipeConnector;
using qel::Reactor;
using qel::RefBlock;
using qel::SmartPtr;
using vexo_test::LogCapture;
using vexo_test::on_reactor;
using vexo_test::PeerProcess;
using vexo_test::StreamRecorder;
using vexo_test::TempDir;
using vexo_test::text_block;
using vexo_test::waitFor;

bool is_socket(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Whether a socket bound to path listens: a peer's socket file exists from its bind on, and a
// connect before its listen is refused. /proc/net/unix marks listening sockets with the
// accepting flag (0x10000) in its flags column.
bool is_listening(const std::string& path) {
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, bound;
    if (!(fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> bound)) continue;
    if (bound == path && (std::stoul(flags, nullptr, 16) & 0x10000) != 0) return true;
  }
  return false;
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A socket file with nobody behind it, as a crashed program leaves it.
void make_stale_socket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  close(fd);
}

// Reads fd until the far side closes (bounded).
bool read_to_eof(int fd, std::string* out, int timeout_ms = 15000) {
  char buf[4096];
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
  }
}

// dir + "/" + a name padded with 'p' so that the whole path is total bytes long.
std::string path_of_length(const TempDir& dir, size_t total) {
  std::string base = dir.path() + "/";
  return base + std::string(total - base.size(), 'p');
}

class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qlg_setlevel(0);
    reactor_ = new Reactor("pipe-test");
    ASSERT_EQ(reactor_->start(false), 0);
    path_ = dir_.file("s.sock");
  }
  void TearDown() override {
    if (acceptor_) on_reactor(reactor_, [this] { acceptor_->close(); });
    for (auto& p : pipes_) p->close();
    for (auto& r : tops_) EXPECT_TRUE(r->wait_closed());
    if (acceptor_) {
      EXPECT_TRUE(waitFor([this] { return acceptor_->__get_ref_count() == 1; }));
    }
    acceptor_ = nullptr;
    pipes_.clear();
    tops_.clear();
    reactor_->stop();
  }

  // A new Pipe on the reactor with a recorder above it, both kept by the fixture.
  Pipe* new_pipe() {
    SmartPtr<Pipe> pipe(new Pipe(reactor_, 16));
    SmartPtr<StreamRecorder> top(new StreamRecorder);
    pipe->link(top.get());
    std::lock_guard<std::mutex> lk(m_);
    pipes_.push_back(pipe);
    tops_.push_back(top);
    return pipe.get();
  }
  SmartPtr<StreamRecorder> top(size_t i) {
    std::lock_guard<std::mutex> lk(m_);
    return i < tops_.size() ? tops_[i] : nullptr;
  }
  // Kept alive by the fixture.
  Pipe* pipe(size_t i) {
    std::lock_guard<std::mutex> lk(m_);
    return i < pipes_.size() ? pipes_[i].get() : nullptr;
  }
  size_t made() {
    std::lock_guard<std::mutex> lk(m_);
    return pipes_.size();
  }
  int listen(PipeAcceptor::Factory factory, const std::string& path) {
    int ret = 0;
    on_reactor(reactor_, [&] {
      acceptor_ = new PipeAcceptor(reactor_, std::move(factory), false);
      ret = acceptor_->listen(path.c_str());
    });
    return ret;
  }
  int listen() { return listen([this] { return new_pipe(); }, path_); }
  // Connects a new Pipe (index made() - 1) to path.
  int connect(const std::string& path) {
    int ret = 0;
    on_reactor(reactor_, [&] {
      SmartPtr<PipeConnector> c(new PipeConnector(new_pipe(), path));
      ret = c->start_connect();
    });
    return ret;
  }
  void close_acceptor() {
    on_reactor(reactor_, [this] { acceptor_->close(); });
    ASSERT_TRUE(waitFor([this] { return acceptor_->__get_ref_count() == 1; }));
    acceptor_ = nullptr;
  }

  TempDir dir_;
  std::string path_;
  SmartPtr<Reactor> reactor_;
  SmartPtr<PipeAcceptor> acceptor_;
  std::mutex m_;  // guards pipes_ and tops_ (the factory adds on the reactor thread)
  std::vector<SmartPtr<Pipe>> pipes_;
  std::vector<SmartPtr<StreamRecorder>> tops_;
};

TEST_F(PipeTest, AcceptedPipeOpensPassivelyReadsAndEndsWithThePeer) {
  LogCapture logs;
  ASSERT_EQ(listen(), 0);
  EXPECT_TRUE(logs.contains("Pipe listening on|" + path_ + "|"));
  EXPECT_EQ(acceptor_->path(), path_);
  const std::string payload(5000, 'z');
  std::ofstream(dir_.file("in"), std::ios::binary) << payload;
  PeerProcess socat;
  ASSERT_TRUE(socat.start({"socat", "-u", "OPEN:" + dir_.file("in"), "UNIX-CONNECT:" + path_})) << socat.error();
  ASSERT_TRUE(waitFor([this] { return made() == 1; }));
  ASSERT_TRUE(top(0)->wait_open());
  EXPECT_TRUE(top(0)->passive());
  EXPECT_EQ(top(0)->remote().sa.sa_family, 0);
  ASSERT_TRUE(top(0)->wait_bytes(payload.size()));
  EXPECT_EQ(top(0)->bytes(), payload);
  for (const auto& r : top(0)->reads()) EXPECT_EQ(r.info, static_cast<int64_t>(r.length));
  ASSERT_TRUE(top(0)->wait_closed());  // the peer's end of stream
  EXPECT_EQ(socat.wait_exit(15000), 0);

  on_reactor(reactor_, [&] {
    _qel_sockaddr_t none;
    EXPECT_EQ(pipe(0)->get_local_addr(none), -1);
  });
}

TEST_F(PipeTest, ConnectedPipeSendsInOrderAndClosesAfterTheCloseRequest) {
  const std::string out = dir_.file("out");
  PeerProcess socat;
  ASSERT_TRUE(socat.start({"socat", "-u", "UNIX-LISTEN:" + path_, "CREATE:" + out})) << socat.error();
  ASSERT_TRUE(waitFor([this] { return is_listening(path_); }));
  ASSERT_EQ(connect(path_), 0);
  ASSERT_TRUE(top(0)->wait_open());
  EXPECT_FALSE(top(0)->passive());
  EXPECT_EQ(top(0)->remote().sa.sa_family, 0);

  std::vector<int> results;
  std::string expected;
  on_reactor(reactor_, [&] {
    for (int i = 0; i < 10; ++i) {
      std::string text = "block " + std::to_string(i) + ";";
      expected += text;
      RefBlock b = text_block(text);
      results.push_back(top(0)->write(b, IStream::ISTREAM_WRITEOPT_DEFAULT));
    }
    RefBlock close_request;
    results.push_back(top(0)->write(close_request, IStream::ISTREAM_WRITEOPT_DEFAULT));
    RefBlock late = text_block("late;");
    results.push_back(top(0)->write(late, IStream::ISTREAM_WRITEOPT_DEFAULT));
  });
  EXPECT_EQ(results, (std::vector<int>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(top(0)->wait_closed());
  EXPECT_EQ(socat.wait_exit(15000), 0);
  EXPECT_EQ(file_text(out), expected);
  int after = 0;
  on_reactor(reactor_, [&] {
    RefBlock b = text_block("after");
    after = pipe(0)->write(b, IStream::ISTREAM_WRITEOPT_DEFAULT);
  });
  EXPECT_EQ(after, -1);
}

TEST_F(PipeTest, ListeningSidePipeReportsItsPath) {
  ASSERT_EQ(listen(), 0);
  ASSERT_EQ(connect(path_), 0);
  ASSERT_TRUE(waitFor([this] { return made() == 2 && top(1)->opens() == 1; }));
  ASSERT_TRUE(top(0)->wait_open());
  on_reactor(reactor_, [&] {
    char buf[256];
    size_t size = sizeof buf;
    ASSERT_EQ(pipe(1)->get_local_addr(buf, &size), 0);  // the accepted one
    EXPECT_EQ(std::string(buf, size), path_);
  });
  EXPECT_TRUE(top(1)->passive());
  EXPECT_FALSE(top(0)->passive());
  // Both ways through the pair.
  RefBlock ping = text_block("ping");
  EXPECT_EQ(top(0)->write(ping, IStream::ISTREAM_WRITEOPT_DEFAULT), 0);  // from this thread: posted
  ASSERT_TRUE(top(1)->wait_bytes(4));
  EXPECT_EQ(top(1)->bytes(), "ping");
}

TEST_F(PipeTest, StaleSocketIsReplacedWithAnOwnerOnlySocketAndRemovedOnClose) {
  make_stale_socket(path_);
  ASSERT_TRUE(is_socket(path_));
  ASSERT_EQ(listen(), 0);
  int again = 0;
  on_reactor(reactor_, [&] { again = acceptor_->listen(path_.c_str()); });
  EXPECT_EQ(again, -1);  // listening already: the live socket stays
  EXPECT_TRUE(is_socket(path_));
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  struct stat dir;
  ASSERT_EQ(stat(dir_.path().c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  // Reachable: the new socket listens where the stale one was.
  ASSERT_EQ(connect(path_), 0);
  ASSERT_TRUE(top(0)->wait_open());
  on_reactor(reactor_, [&] {
    acceptor_->close();
    acceptor_->close();  // a second close does nothing
  });
  ASSERT_TRUE(waitFor([this] { return acceptor_->__get_ref_count() == 1; }));
  EXPECT_FALSE(exists(path_));
  EXPECT_TRUE(acceptor_->path().empty());
}

// Whatever else is at the path is not removed: the bind fails, the thing stays, and the
// acceptor keeps no path, so its close removes nothing either.
enum class Occupant { kFile, kDirectory, kLinkToSocket };
class PipeOccupiedPathTest : public PipeTest, public ::testing::WithParamInterface<Occupant> {
 protected:
  // Puts the occupant at the acceptor's path (which must be free).
  void occupy() {
    switch (GetParam()) {
      case Occupant::kFile: {
        std::ofstream(path_) << "precious";
        break;
      }
      case Occupant::kDirectory:
        ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
        break;
      case Occupant::kLinkToSocket:
        make_stale_socket(dir_.file("target.sock"));
        ASSERT_EQ(symlink(dir_.file("target.sock").c_str(), path_.c_str()), 0);
        break;
    }
  }
  // The occupant is still there, unchanged.
  void expect_intact(const struct stat& before) {
    struct stat after;
    ASSERT_EQ(lstat(path_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    if (GetParam() == Occupant::kFile) {
      EXPECT_EQ(file_text(path_), "precious");
    }
    if (GetParam() == Occupant::kLinkToSocket) {
      EXPECT_TRUE(is_socket(dir_.file("target.sock")));
    }
  }
};

TEST_P(PipeOccupiedPathTest, ListenRefusesAndLeavesItIntact) {
  occupy();
  struct stat before;
  ASSERT_EQ(lstat(path_.c_str(), &before), 0);
  LogCapture logs;
  EXPECT_EQ(listen(), UV_EADDRINUSE);
  EXPECT_TRUE(logs.contains("Pipe bind failed|" + path_ + "|-98|EADDRINUSE|"));
  EXPECT_TRUE(acceptor_->path().empty());
  close_acceptor();
  expect_intact(before);
}

// The socket was replaced while listening: closing removes only a socket, so the newcomer stays.
TEST_P(PipeOccupiedPathTest, CloseLeavesWhatReplacedTheSocket) {
  ASSERT_EQ(listen(), 0);
  ASSERT_TRUE(is_socket(path_));
  ASSERT_EQ(unlink(path_.c_str()), 0);
  occupy();
  struct stat before;
  ASSERT_EQ(lstat(path_.c_str(), &before), 0);
  close_acceptor();
  expect_intact(before);
}

INSTANTIATE_TEST_SUITE_P(Occupants, PipeOccupiedPathTest,
                         ::testing::Values(Occupant::kFile, Occupant::kDirectory, Occupant::kLinkToSocket));

// A socket that a program still holds is not stale, listening or not: listen leaves it to its
// holder and fails on it, and the holder still answers.
TEST_F(PipeTest, ListenLeavesASocketThatIsStillBoundToItsHolder) {
  for (const bool listening : {true, false}) {
    SCOPED_TRACE(listening ? "listening" : "bound, not listening");
    const int holder = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path_.c_str(), sizeof(a.sun_path) - 1);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    if (listening) {
      ASSERT_EQ(::listen(holder, 4), 0);
    }
    struct stat before;
    ASSERT_EQ(lstat(path_.c_str(), &before), 0);
    LogCapture logs;
    EXPECT_EQ(listen(), UV_EADDRINUSE);
    EXPECT_TRUE(logs.contains("Pipe bind failed|" + path_ + "|-98|EADDRINUSE|"));
    struct stat after;
    ASSERT_EQ(lstat(path_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    if (listening) {
      const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
      pollfd p = {holder, POLLIN, 0};
      EXPECT_EQ(poll(&p, 1, 10000), 1);
      close(client);
    }
    close_acceptor();
    close(holder);
    unlink(path_.c_str());
  }
}

TEST_F(PipeTest, PathOf108BytesIsRefusedBeforeTouchingAnything) {
  const std::string longest = path_of_length(dir_, 107);
  const std::string too_long = path_of_length(dir_, 108);
  ASSERT_EQ(too_long.substr(0, 107), longest);  // what the system would cut it to

  // Listening: nothing is removed or created at the cut path.
  make_stale_socket(longest);
  struct stat stale;
  ASSERT_EQ(lstat(longest.c_str(), &stale), 0);
  LogCapture logs;
  EXPECT_EQ(listen([this] { return new_pipe(); }, too_long), UV_ENAMETOOLONG);
  EXPECT_TRUE(logs.contains("Pipe bind failed|" + too_long + "|-36|ENAMETOOLONG|"));
  struct stat still;
  ASSERT_EQ(lstat(longest.c_str(), &still), 0);
  EXPECT_EQ(still.st_ino, stale.st_ino);
  close_acceptor();

  // 107 bytes is fine.
  ASSERT_EQ(listen([this] { return new_pipe(); }, longest), 0);
  // Connecting with 108 bytes would reach the 107-byte listener; it is refused and closes.
  EXPECT_EQ(connect(too_long), UV_ENAMETOOLONG);
  ASSERT_TRUE(top(0)->wait_closed());
  EXPECT_EQ(top(0)->opens(), 0);
  EXPECT_EQ(made(), 1u);  // the listener made no Pipe
}

TEST_F(PipeTest, ConnectingWhereNobodyListensClosesWithoutOpening) {
  ASSERT_EQ(connect(dir_.file("nobody.sock")), 0);
  ASSERT_TRUE(top(0)->wait_closed());
  EXPECT_EQ(top(0)->opens(), 0);
  EXPECT_TRUE(waitFor([this] { return pipe(0)->__get_ref_count() == 2; }));  // the fixture and the recorder
}

TEST_F(PipeTest, ConnectionThatGetsNoPipeIsClosedAndTheNextIsServed) {
  LogCapture logs;
  int calls = 0;
  ASSERT_EQ(listen(
                [this, &calls]() -> Pipe* {
                  if (calls++ == 0) return nullptr;
                  return new_pipe();
                },
                path_),
            0);
  PeerProcess first;
  ASSERT_TRUE(first.start({"socat", "-u", "UNIX-CONNECT:" + path_, "STDOUT"})) << first.error();
  EXPECT_EQ(first.wait_exit(15000), 0);  // taken and closed, not left waiting
  EXPECT_TRUE(logs.contains("assertion failed for 'pipe != 0'"));
  ASSERT_EQ(connect(path_), 0);
  ASSERT_TRUE(waitFor([this] { return made() == 2 && top(1)->opens() == 1; }));
  ASSERT_TRUE(top(0)->wait_open());
}

TEST_F(PipeTest, AcceptorWithoutFactoryLogsAndKeepsServing) {
  LogCapture logs;
  ASSERT_EQ(listen(nullptr, path_), 0);
  for (int i = 0; i < 2; ++i) {
    PeerProcess client;
    ASSERT_TRUE(client.start({"socat", "-u", "UNIX-CONNECT:" + path_, "STDOUT"})) << client.error();
    EXPECT_EQ(client.wait_exit(15000), 0) << i;
  }
  EXPECT_EQ(logs.count("Pipe accept error|0|"), 2u);
}

TEST_F(PipeTest, OpenTakesADescriptorAndStartsReadingWithoutOnOpen) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  int bad = 0, good = 0;
  on_reactor(reactor_, [&] {
    Pipe* p = new_pipe();
    bad = p->open(-1);
    good = new_pipe()->open(fds[0]);
  });
  EXPECT_EQ(bad, UV_EBADF);
  EXPECT_EQ(good, 0);
  EXPECT_EQ(pipe(0)->__get_ref_count(), 3);  // fixture, recorder, handle: no reading reference
  ASSERT_EQ(write(fds[1], "over fd", 7), 7);
  ASSERT_TRUE(top(1)->wait_bytes(7));
  EXPECT_EQ(top(1)->bytes(), "over fd");
  EXPECT_EQ(top(1)->opens(), 0);
  // Writes from several threads arrive, each thread's in its order.
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([this, t] {
      for (int i = 0; i < 30; ++i) {
        RefBlock b = text_block("<" + std::to_string(t) + ":" + std::to_string(i) + ">");
        EXPECT_EQ(top(1)->write(b, IStream::ISTREAM_WRITEOPT_DEFAULT), 0);
        EXPECT_EQ(b.capacity(), 0u);
      }
    });
  }
  for (auto& w : writers) w.join();
  RefBlock close_request;
  EXPECT_EQ(top(1)->write(close_request, IStream::ISTREAM_WRITEOPT_DEFAULT), 0);
  std::string got;
  ASSERT_TRUE(read_to_eof(fds[1], &got));
  for (int t = 0; t < 3; ++t) {
    size_t at = 0;
    for (int i = 0; i < 30; ++i) {
      size_t found = got.find("<" + std::to_string(t) + ":" + std::to_string(i) + ">", at);
      ASSERT_NE(found, std::string::npos) << t << ":" << i;
      at = found;
    }
  }
  EXPECT_EQ(got.size(), 3u * (10 * 5 + 20 * 6));
  ASSERT_TRUE(top(1)->wait_closed());
  close(fds[1]);
}

TEST_F(PipeTest, AWriteTheSystemRefusesClosesThePipe) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  on_reactor(reactor_, [&] {
    Pipe* p = new_pipe();
    ASSERT_EQ(p->open(fds[0]), 0);
    RefBlock a = text_block("sent;");
    EXPECT_EQ(top(0)->write(a, IStream::ISTREAM_WRITEOPT_DEFAULT), 1);
    RefBlock b = text_block("refused;");
    EXPECT_EQ(top(0)->write(b, IStream::ISTREAM_WRITEOPT_DEFAULT), 0);
    // Shutting the sending side makes libuv refuse the queued block when its turn comes.
    uv_shutdown_t* req = new uv_shutdown_t;
    ASSERT_EQ(uv_shutdown(req, reinterpret_cast<uv_stream_t*>(p->pipe_handle()),
                          [](uv_shutdown_t* r, int) { delete r; }),
              0);
  });
  // Not left open with a gap in its bytes: the pipe closes.
  ASSERT_TRUE(top(0)->wait_closed());
  std::string got;
  ASSERT_TRUE(read_to_eof(fds[1], &got));
  EXPECT_EQ(got, "sent;");
  close(fds[1]);
}

TEST_F(PipeTest, TwoHundredOpenCloseCyclesLeaveNoDescriptorOrFile) {
  // libuv keeps one spare descriptor per loop from its first stream handle on: counted after
  // the first cycle.
  size_t before = 0;
  for (int i = 0; i <= 200; ++i) {
    if (i == 1) before = vexo_test::open_descriptor_count();
    ASSERT_EQ(listen(), 0) << i;
    ASSERT_EQ(connect(path_), 0);
    ASSERT_TRUE(waitFor([this] { return made() == 2 && top(1)->opens() == 1 && top(0)->opens() == 1; })) << i;
    pipe(0)->close();
    ASSERT_TRUE(top(1)->wait_closed()) << i;  // the accepted side sees the end
    ASSERT_TRUE(top(0)->wait_closed()) << i;
    close_acceptor();
    ASSERT_FALSE(exists(path_)) << i;
    ASSERT_TRUE(waitFor([this] { return pipe(0)->__get_ref_count() == 2 && pipe(1)->__get_ref_count() == 2; }));
    std::lock_guard<std::mutex> lk(m_);
    pipes_.clear();
    tops_.clear();
  }
  EXPECT_EQ(vexo_test::open_descriptor_count(), before);
}

}  // namespace

namespace {

// The end of the peer's stream with blocks still queued: they are all sent, then the pipe closes.
TEST_F(PipeTest, ThePeersEndSendsWhatIsQueuedBeforeTheClose) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const std::string chunk(64 * 1024, 'q');
  const int blocks = 64;
  size_t queued = 0;
  on_reactor(reactor_, [&] {
    Pipe* p = new_pipe();
    ASSERT_EQ(p->open(fds[0]), 0);
    for (int i = 0; i < blocks; ++i) {
      RefBlock b = text_block(chunk);
      top(0)->write(b, IStream::ISTREAM_WRITEOPT_DEFAULT);
    }
    queued = p->queued_bytes();
  });
  EXPECT_EQ(queued, chunk.size() * blocks);
  ASSERT_EQ(shutdown(fds[1], SHUT_WR), 0);
  std::string got;
  ASSERT_TRUE(read_to_eof(fds[1], &got));
  EXPECT_EQ(got.size(), chunk.size() * blocks);
  EXPECT_EQ(got.find_first_not_of('q'), std::string::npos);
  ASSERT_TRUE(top(0)->wait_closed());
  EXPECT_EQ(pipe(0)->queued_bytes(), 0u);
  close(fds[1]);
}

// A cap on queued bytes refuses the block that would pass it and closes the pipe. Each block
// weighs its buffer and the overhead of one queued block: two fill this cap exactly.
TEST_F(PipeTest, TheCapRefusesTheBlockThatPassesItAndCloses) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  LogCapture logs;
  std::vector<int> results;
  const size_t cap = 2 * qel::Socket::queued_weight(text_block(std::string(64 * 1024, 'c')));
  on_reactor(reactor_, [&] {
    Pipe* p = new_pipe();
    ASSERT_EQ(p->open(fds[0]), 0);
    p->set_write_limit(cap);
    for (int i = 0; i < 3; ++i) {
      RefBlock b = text_block(std::string(64 * 1024, 'c'));
      results.push_back(top(0)->write(b, IStream::ISTREAM_WRITEOPT_DEFAULT));
    }
  });
  EXPECT_EQ(results, (std::vector<int>{1, 0, static_cast<int>(0x8101000Du)}));
  ASSERT_TRUE(top(0)->wait_closed());
  EXPECT_TRUE(logs.contains("bytes queued, limit " + std::to_string(cap) + ", closing"));
  close(fds[1]);
}

}  // namespace
