// A program that leaves SIGPIPE at its default uses the library's stream transports, and a peer
// goes away while the library still has bytes for it: a qvm listener over TCP and over a local
// socket whose caller ends before its answers, an echoing Tcp and Pipe with a backlog, a qvm
// proxy with queued calls, and the Storm broker with copies queued for a subscriber and answers
// for a publisher. Each peer reads, ends its side and closes, so that the library's later writes
// meet a closed peer. Each case runs in a child forked before the library started anything; the
// child must end normally, having seen the stream close through its usual path. A program's own
// SIGPIPE handler stays installed and is called; what children inherit is looked at last.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "qel/qel_handler.h"
#include "qel/qel_log.h"
#include "qel/qel_mbpool.h"
#include "qel/qel_subprocess.h"
#include "qel/qvm.h"
#include "qvm/qvm_test_support.h"
#include "support/child_process.h"
#include "support/gate.h"
#include "support/loopback_client.h"
#include "support/loopback_peer.h"
#include "support/poll_read.h"
#include "support/storm_wire.h"
#include "support/hosted_child.h"
#include "support/stream_recorder.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

using qel::IStream;
using qel::Reactor;
using qel::RefBlock;
using qel::SmartPtr;
using vexo_test::live;
using vexo_test::LoopbackClient;
using vexo_test::LoopbackPeer;
using vexo_test::on_reactor;
using vexo_test::waitFor;

qel::qvm::VirtualMachineRegister echo_type("echo", [](const qdp_base::qvm_t& vm,
                                                      const SmartPtr<qel::qvm::VirtualMachineStub>& s, RefBlock&) {
  return SmartPtr<qel::qvm::Machine>(new qvm_test::EchoMachine(vm.vmname, s));
});

void (*handler_of(int signum))(int) {
  struct sigaction now;
  sigaction(signum, nullptr, &now);
  return now.sa_handler;
}

void set_handler(int signum, void (*handler)(int)) {
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signum, &action, nullptr);
}

// Bytes that no compression shrinks.
std::string noise(size_t n) {
  std::mt19937 gen(static_cast<unsigned>(n));
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

RefBlock block_of(const std::string& bytes) { return qvm_test::text_block(bytes); }

// ---- an echoing server stream with a backlog ----

// Writes every read back `copies` times, so that a peer that sends a little is owed a lot.
class Echo : public IStream {
 public:
  explicit Echo(int copies) : copies_(copies) {}
  void on_read(RefBlock& data, const qel::Any&) override {
    for (int i = 0; i < copies_; ++i) {
      RefBlock copy(data);
      write(copy, ISTREAM_WRITEOPT_DEFAULT);
    }
  }
  void on_close() override {
    closed_ = true;
    IStream::on_close();
  }
  bool closed() const { return closed_.load(); }

 private:
  const int copies_;
  std::atomic<bool> closed_{false};
};

const int kCopies = 256;
const size_t kSent = 64 * 1024;  // owed back: 16 MiB

// A plain blocking client socket: sends, reads everything that has arrived, ends its side.
class RawPeer {
 public:
  ~RawPeer() { close(); }
  bool connect_tcp(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  bool connect_local(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
    return fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Reads until n bytes came in all (bounded).
  bool read_at_least(size_t n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (received_ < n) {
      std::string got;
      const ssize_t r = vexo_test::poll_read(fd_, &got, end);
      if (r == 0 || r < 0) return false;
      received_ += got.size();
    }
    return true;
  }
  // Reads what has arrived until nothing more comes for a while: with the sender's reactor held,
  // nothing is left unread.
  void drain() {
    for (;;) {
      std::string got;
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
      const ssize_t r = vexo_test::poll_read(fd_, &got, end);
      if (r <= 0) return;
      received_ += got.size();
    }
  }
  // Ends its side, then closes: the far side sees a clean end before anything it writes later
  // is refused.
  void end_and_close() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_WR);
    close();
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  size_t received_ = 0;
};

// Keeps a reactor's thread in one task until released, so that its streams write nothing.
class HeldReactor {
 public:
  explicit HeldReactor(const SmartPtr<Reactor>& reactor) : state_(std::make_shared<State>()) {
    auto state = state_;
    reactor->delegate(false, "hold", [state] {
      state->held = true;
      state->gate.wait(std::chrono::seconds(120));
    });
    EXPECT_TRUE(waitFor([&] { return state->held.load(); }));
  }
  ~HeldReactor() { release(); }
  void release() { state_->gate.open(); }

 private:
  struct State {
    vexo_test::Gate gate;
    std::atomic<bool> held{false};
  };
  std::shared_ptr<State> state_;
};

// The peer sends a little and gets some of the echo; while the library's reactor is held, it
// reads everything that arrived, ends its side and closes, leaving the library a backlog.
void echo_backlog(const SmartPtr<Reactor>& reactor, const std::function<bool(RawPeer&)>& connect,
                  const SmartPtr<Echo>& echo) {
  RawPeer peer;
  ASSERT_TRUE(connect(peer));
  ASSERT_TRUE(peer.send(noise(kSent)));
  ASSERT_TRUE(peer.read_at_least(kSent));
  {
    HeldReactor held(reactor);
    peer.drain();
    peer.end_and_close();
  }
  EXPECT_TRUE(waitFor([&] { return echo->closed(); })) << "the stream did not close";
}

void tcp_backlog() {
  SmartPtr<Reactor> reactor(new Reactor("sigpipe-tcp"));
  ASSERT_EQ(reactor->start(false), 0);
  SmartPtr<Echo> echo(new Echo(kCopies));
  SmartPtr<qel::Acceptor> acceptor;
  uint16_t port = 0;
  on_reactor(reactor, [&] {
    acceptor = new qel::Acceptor(reactor, [&]() -> qel::Tcp* {
      qel::Tcp* tcp = new qel::Tcp(reactor, 16);
      tcp->link(echo.get());
      return tcp;
    });
    EXPECT_EQ(acceptor->listen("127.0.0.1", 0, [&](unsigned short p) { port = p; }), 0);
  });
  ASSERT_NE(port, 0);
  echo_backlog(reactor, [port](RawPeer& peer) { return peer.connect_tcp(port); }, echo);
  on_reactor(reactor, [&] { acceptor->close(); });
  reactor->stop();
}

void pipe_backlog() {
  SmartPtr<Reactor> reactor(new Reactor("sigpipe-pipe"));
  ASSERT_EQ(reactor->start(false), 0);
  SmartPtr<Echo> echo(new Echo(kCopies));
  SmartPtr<qel::PipeAcceptor> acceptor;
  const std::string path = "/tmp/qel_sigpipe_test_" + std::to_string(getpid());
  on_reactor(reactor, [&] {
    acceptor = new qel::PipeAcceptor(
        reactor,
        [&]() -> qel::Pipe* {
          qel::Pipe* pipe = new qel::Pipe(reactor, 16);
          pipe->link(echo.get());
          return pipe;
        },
        false);
    EXPECT_EQ(acceptor->listen(path.c_str()), 0);
  });
  echo_backlog(reactor, [path](RawPeer& peer) { return peer.connect_local(path); }, echo);
  on_reactor(reactor, [&] { acceptor->close(); });
  reactor->stop();
}

// ---- qvm ----

qdp_base::MSG_RPCCALL_REQ call_req(uint32_t code, const std::string& body) {
  qdp_base::MSG_RPCCALL_REQ req;
  req.proxy.vmname = "echo1";
  req.proxy.code = code;
  req.method = "echo";
  req.body = block_of(body);
  return req;
}

// A caller that reads the hello, sends two calls in one write and closes before their answers.
void two_calls_then_gone(LoopbackClient& caller) {
  std::string buf;
  qvm_test::Packet hello;
  ASSERT_TRUE(qvm_test::next_packet(caller, buf, &hello));
  ASSERT_EQ(hello.head.msgmid, 0);
  ASSERT_TRUE(caller.send(qvm_test::record_packet(call_req(1, "first"), 2) +
                          qvm_test::record_packet(call_req(2, "second"), 4)));
  caller.close();
}

void boot_qvm() {
  ASSERT_EQ(qvm_test::init_stub(""), 0);
  ASSERT_TRUE(qvm_test::boot_echo("echo1"));
}

// Both calls reached the machine and the connection is gone.
void expect_answered_and_closed(const SmartPtr<qvm_test::EchoMachine>& echo) {
  EXPECT_TRUE(waitFor([&] { return echo->calls.load() == 2; })) << echo->calls.load() << " calls";
  EXPECT_TRUE(waitFor([] { return live("Socket") == 0; })) << live("Socket") << " sockets left";
}

void qvm_listener_tcp() {
  boot_qvm();
  auto echo = SmartPtr<qvm_test::EchoMachine>::__dynamic_cast(qvm_test::stub()->get_vm("echo1"));
  const uint16_t port = vexo_test::closedLoopbackPort();
  ASSERT_GE(qvm_test::stub()->listen("127.0.0.1", port), 0);
  LoopbackClient caller;
  ASSERT_TRUE(caller.connect(port));
  two_calls_then_gone(caller);
  expect_answered_and_closed(echo);
  qvm_test::stop_threads();
}

void qvm_listener_pipe() {
  boot_qvm();
  auto echo = SmartPtr<qvm_test::EchoMachine>::__dynamic_cast(qvm_test::stub()->get_vm("echo1"));
  const std::string path = "/tmp/qel_sigpipe_qvm_" + std::to_string(getpid());
  ASSERT_GE(qvm_test::stub()->listenPipe(path.c_str()), 0);
  LoopbackClient caller;
  ASSERT_TRUE(caller.connect_local(path));
  two_calls_then_gone(caller);
  expect_answered_and_closed(echo);
  qvm_test::stop_threads();
}

// A proxy with calls queued behind what its server took: the server reads a part, ends its side
// and closes.
void qvm_proxy() {
  boot_qvm();
  LoopbackPeer server;
  auto closes = std::make_shared<std::atomic<int>>(0);
  auto proxy = SmartPtr<qel::qvm::Proxy>::__dynamic_cast(qvm_test::stub()->boot(
      "queued", "127.0.0.1", server.port(), false, 5000, [] {}, [closes] { ++*closes; }));
  ASSERT_TRUE(proxy);
  ASSERT_TRUE(server.accept());
  ASSERT_TRUE(server.send(qvm_test::record_packet(qvm_test::control({{"ver", "1.0"}, {"heartbeat", "1"}}), 2)));
  qvm_test::Replies replies;
  const int kCalls = 16;
  // Calls already sent when the connection closes end by their time-out.
  const int kCallTimeoutMs = 500;
  for (int i = 0; i < kCalls; ++i) {
    RefBlock body = block_of(noise(1024 * 1024 + static_cast<size_t>(i)));
    ASSERT_EQ(proxy->call_dblock(1, "m", body, kCallTimeoutMs, replies.fn()), 0);
  }
  std::string got;
  ASSERT_TRUE(server.read_at_least(2 * 1024 * 1024, &got));
  server.shutdown_write();
  server.close_conn();
  EXPECT_TRUE(waitFor([&] { return closes->load() == 1; })) << "the proxy's connection did not close";
  EXPECT_TRUE(replies.wait(static_cast<size_t>(kCalls))) << replies.size() << " calls ended";
  qvm_test::stub()->destroy(SmartPtr<qel::Object>(proxy.get()));
  qvm_test::stop_threads();
}

// ---- Storm ----

struct Broker {
  SmartPtr<Reactor> reactor;
  SmartPtr<qel::Scheduler> scheduler;
  SmartPtr<qel::qdp::Storm> storm;
  uint16_t port = 0;

  void start() {
    reactor = new Reactor("sigpipe-storm");
    ASSERT_EQ(reactor->start(false), 0);
    ASSERT_TRUE(waitFor([&] { return reactor->isStart(); }));
    scheduler = new qel::Scheduler;
    ASSERT_EQ(scheduler->active(4), 0);
    storm = new qel::qdp::Storm(reactor, scheduler, vexo_test::kShardId, qel::Any(0), nullptr, nullptr);
    port = vexo_test::closedLoopbackPort();
    ASSERT_GE(storm->listen("127.0.0.1", port), 0);
  }
  void stop() {
    if (storm) storm->stop();
    storm = nullptr;
    reactor->stop();
    scheduler->stop();
  }
  // A registered raw client and its id.
  std::unique_ptr<vexo_test::Wire> client(const std::string& ident, int64_t* id) {
    std::unique_ptr<vexo_test::Wire> w(new vexo_test::Wire(port));
    EXPECT_TRUE(w->ok());
    vexo_test::Packet greet;
    EXPECT_TRUE(w->read(&greet));
    qdp_storm::MSG_REGIST_REQ req;
    req.ie_clientident = ident;
    EXPECT_TRUE(w->send(vexo_test::packet(req, 2)));
    vexo_test::Packet res;
    EXPECT_TRUE(w->read_id(0x1001, &res));
    *id = res.as<qdp_storm::MSG_REGIST_RES>().ie_clientid;
    return w;
  }
  int64_t subscribe(vexo_test::Wire& w, const std::string& name) {
    qdp_storm::MSG_SUBSCRIB_REQ req;
    req.ie_names = {name};
    EXPECT_TRUE(w.send(vexo_test::packet(req, 4)));
    vexo_test::Packet p;
    EXPECT_TRUE(w.read_id(0x1003, &p));
    const auto res = p.as<qdp_storm::MSG_SUBSCRIB_RES>();
    return res.ie_topics.empty() ? 0 : res.ie_topics[0];
  }
  static std::string publish_packet(int64_t topic, int64_t publisher, const std::string& data, uint32_t seq) {
    qdp_storm::MSG_PUBLISH_REQ req;
    req.ie_topic = topic;
    req.ie_publisher = publisher;
    req.ie_data.assign(data.begin(), data.end());
    return vexo_test::packet(req, seq);
  }
};

void end_and_close(vexo_test::Wire& w) {
  ::shutdown(w.fd(), SHUT_WR);
  w.close();
}

// Copies queued for a subscriber that read the first ones and went.
void storm_subscriber() {
  Broker broker;
  broker.start();
  int64_t sub_id = 0, pub_id = 0;
  auto subscriber = broker.client("subscriber", &sub_id);
  auto publisher = broker.client("publisher", &pub_id);
  const int64_t topic = broker.subscribe(*subscriber, "news");
  ASSERT_NE(topic, 0);
  const int kPublishes = 32;
  const std::string data = noise(512 * 1024);
  for (int i = 0; i < kPublishes; ++i) {
    ASSERT_TRUE(publisher->send(Broker::publish_packet(topic, pub_id, data, static_cast<uint32_t>(2 * i + 6))));
    vexo_test::Packet answer;
    ASSERT_TRUE(publisher->read_id(0x1007, &answer));
  }
  vexo_test::Packet copy;
  ASSERT_TRUE(subscriber->read(&copy));
  end_and_close(*subscriber);
  EXPECT_TRUE(waitFor([] { return live("StormChild") == 1; })) << live("StormChild") << " connections";
  broker.stop();
}

// Answers for a publisher that sent its publishes and went without reading them.
void storm_publisher() {
  Broker broker;
  broker.start();
  int64_t pub_id = 0;
  auto publisher = broker.client("publisher", &pub_id);
  std::string burst;
  const int kPublishes = 2000;
  for (int i = 0; i < kPublishes; ++i)
    burst += Broker::publish_packet(pub_id, pub_id, "gone", static_cast<uint32_t>(2 * i + 4));
  ASSERT_TRUE(publisher->send(burst));
  end_and_close(*publisher);
  EXPECT_TRUE(waitFor([] { return live("StormChild") == 0; })) << live("StormChild") << " connections";
  broker.stop();
}

struct Case {
  const char* name;
  void (*run)();
};

const Case kCases[] = {
    {"qvm listener over TCP, caller gone before its answers", qvm_listener_tcp},
    {"qvm listener over a local socket, caller gone before its answers", qvm_listener_pipe},
    {"Tcp with a backlog, peer read and closed", tcp_backlog},
    {"Pipe with a backlog, peer read and closed", pipe_backlog},
    {"qvm Proxy with queued calls, server read and closed", qvm_proxy},
    {"Storm broker with copies queued for a subscriber that read and closed", storm_subscriber},
    {"Storm broker answering a publisher that has gone", storm_publisher},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PeerGone : public ::testing::TestWithParam<Case> {};

TEST_P(PeerGone, AProgramWithSigpipeAtItsDefaultLivesOnAndTheStreamCloses) {
  int signal_seen = 0;
  const int rc = vexo_test::run_in_child(
      [] {
        set_handler(SIGPIPE, SIG_DFL);
        qlg_setlevel(3);
        GetParam().run();
        // The library ignores SIGPIPE for a program that left it at its default.
        EXPECT_EQ(handler_of(SIGPIPE), SIG_IGN);
      },
      120, &signal_seen);
  EXPECT_EQ(signal_seen, 0) << "the program was ended by signal " << signal_seen << " (" << strsignal(signal_seen)
                            << ")";
  EXPECT_EQ(rc, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, PeerGone, ::testing::ValuesIn(kCases));

std::atomic<int> program_sigpipes{0};
void program_sigpipe_handler(int) { ++program_sigpipes; }

TEST(PeerGoneWithTheProgramsHandler, TheHandlerStaysInstalledAndIsCalled) {
  for (const Case& c : {kCases[3], kCases[1]}) {
    SCOPED_TRACE(c.name);
    int signal_seen = 0;
    const int rc = vexo_test::run_in_child(
        [c] {
          set_handler(SIGPIPE, program_sigpipe_handler);
          qlg_setlevel(3);
          c.run();
          EXPECT_EQ(handler_of(SIGPIPE), &program_sigpipe_handler);
          EXPECT_GE(program_sigpipes.load(), 1) << "the program's handler was never called";
        },
        120, &signal_seen);
    EXPECT_EQ(signal_seen, 0);
    EXPECT_EQ(rc, 0);
  }
}

// "signal N what" lines of the helper: what each signal was at its start.
std::map<int, std::string> signals_in(const std::string& path) {
  std::map<int, std::string> out;
  std::ifstream in(path);
  std::string word, what;
  int n = 0;
  while (in >> word >> n >> what) out[n] = what;
  return out;
}

// A program whose SIGPIPE the library set to ignored, and which ignores SIGUSR1 and catches
// SIGUSR2 itself, starts two children: one hosted through the library, which starts with every
// signal at its default (libuv's spawn sets them so), and one of its own with fork and exec,
// which inherits the ignored SIGPIPE (as it inherits any ignored signal).
TEST(WhatChildrenInherit, AHostedChildStartsAtTheDefaultAndTheProgramsOwnChildInheritsIgnored) {
  vexo_test::TempDir dir;
  const std::string hosted_out = dir.file("hosted");
  const std::string own_out = dir.file("own");
  const int rc = vexo_test::run_in_child([&] {
    set_handler(SIGPIPE, SIG_DFL);
    set_handler(SIGUSR1, SIG_IGN);
    set_handler(SIGUSR2, program_sigpipe_handler);
    qlg_setlevel(3);
    SmartPtr<Reactor> reactor(new Reactor("sigpipe-inherit"));
    ASSERT_EQ(reactor->start(false), 0);
    ASSERT_TRUE(waitFor([&] { return reactor->thread_id() != 0; }));
    on_reactor(reactor, [&] {
      SmartPtr<qel::Tcp> tcp(new qel::Tcp(reactor, 16));
      tcp->close();
    });
    ASSERT_EQ(handler_of(SIGPIPE), SIG_IGN);
    {
      vexo_test::HostedChild hosted(reactor);
      ASSERT_TRUE(hosted.start(QEL_PROCESS_HELPER, {{"QEL_HELPER_SIGNALS", hosted_out}}));
      ASSERT_TRUE(hosted.wait_exit());
      EXPECT_EQ(hosted.exit_code(), 0);
    }
    const std::string env_entry = "QEL_HELPER_SIGNALS=" + own_out;
    char* const argv[] = {const_cast<char*>(QEL_PROCESS_HELPER), nullptr};
    char* const envp[] = {const_cast<char*>(env_entry.c_str()), nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
      execve(QEL_PROCESS_HELPER, argv, envp);
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    reactor->stop();
  });
  EXPECT_EQ(rc, 0);
  std::map<int, std::string> hosted = signals_in(hosted_out);
  std::map<int, std::string> own = signals_in(own_out);
  // What the program had changed: SIGPIPE (the library), SIGCHLD (the hosting), SIGUSR1 and
  // SIGUSR2 (the program itself). A sanitizer's runtime in the helper takes signals of its own.
  for (int signum : {SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2}) EXPECT_EQ(hosted[signum], "default") << strsignal(signum);
  EXPECT_EQ(own[SIGPIPE], "ignored");
  EXPECT_EQ(own[SIGUSR1], "ignored");
}

}  // namespace
