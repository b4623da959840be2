// qel::Tty on standard input. Each test runs in a child process whose descriptor 0 it replaces:
// by a pipe the test writes lines into (libuv reads a pipe as a terminal stream), or by the null
// device or a file, which libuv refuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "qel/qel_handler.h"
#include "qel/qel_log.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/stream_recorder.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

using qel::IStream;
using qel::Reactor;
using qel::RefBlock;
using qel::SmartPtr;
using qel::Tty;
using vexo_test::LogCapture;
using vexo_test::on_reactor;
using vexo_test::run_in_child;
using vexo_test::StreamRecorder;
using vexo_test::text_block;

// Makes fd the process's standard input.
void replace_stdin(int fd) {
  ASSERT_EQ(dup2(fd, 0), 0);
  close(fd);
}

TEST(TtyTest, LinesArriveAsReadsWritesAreDiscardedAndEndOfInputCloses) {
  EXPECT_EQ(run_in_child([] {
              int in[2];
              ASSERT_EQ(pipe(in), 0);
              replace_stdin(in[0]);
              qlg_setlevel(0);
              SmartPtr<Reactor> reactor(new Reactor("tty-test"));
              ASSERT_EQ(reactor->start(false), 0);
              SmartPtr<StreamRecorder> top(new StreamRecorder);
              SmartPtr<Tty> tty;
              on_reactor(reactor, [&] {
                tty = new Tty(reactor, 16);
                tty->link(top.get());
                EXPECT_EQ(tty->open(0), 0);
                _qel_sockaddr_t none;
                EXPECT_EQ(tty->get_local_addr(none), -1);
              });
              ASSERT_EQ(write(in[1], "status\n", 7), 7);
              ASSERT_TRUE(top->wait_bytes(7));
              ASSERT_EQ(write(in[1], "x\n", 2), 2);
              ASSERT_TRUE(top->wait_bytes(9));
              EXPECT_EQ(top->bytes(), "status\nx\n");
              ASSERT_EQ(top->reads().size(), 2u);  // one read per line written, not split further
              EXPECT_EQ(top->reads()[0].info, 7);
              EXPECT_EQ(top->reads()[0].prespace, 16u);
              EXPECT_EQ(top->opens(), 0);

              // Writes succeed with 0 and reach no descriptor: standard output stays empty.
              int out[2];
              ASSERT_EQ(pipe(out), 0);
              fflush(stdout);
              int saved = dup(1);
              ASSERT_EQ(dup2(out[1], 1), 1);
              on_reactor(reactor, [&] {
                RefBlock b = text_block("discarded");
                EXPECT_EQ(top->write(b, IStream::ISTREAM_WRITEOPT_DEFAULT), 0);
              });
              RefBlock foreign = text_block("discarded too");
              int foreign_ret = top->write(foreign, IStream::ISTREAM_WRITEOPT_DEFAULT);
              on_reactor(reactor, [] {});  // the posted write has run
              dup2(saved, 1);
              close(saved);
              close(out[1]);
              EXPECT_EQ(foreign_ret, 0);
              fcntl(out[0], F_SETFL, O_NONBLOCK);
              char c;
              EXPECT_EQ(read(out[0], &c, 1), 0);  // end of an empty pipe
              close(out[0]);

              close(in[1]);  // end of input
              ASSERT_TRUE(top->wait_closed());
              EXPECT_EQ(top->closes(), 1);
              EXPECT_TRUE(vexo_test::waitFor([&] { return tty->__get_ref_count() == 2; }));
              tty = nullptr;
              top = nullptr;
              reactor->stop();
            }),
            0);
}

// The system refuses a terminal stream over these: the failure is logged and the object stays
// harmless (open, write and close do nothing with the missing handle).
class TtyRefusedTest : public ::testing::TestWithParam<bool> {};

TEST_P(TtyRefusedTest, InitFailureIsLoggedAndNothingIsRead) {
  const bool regular_file = GetParam();
  EXPECT_EQ(run_in_child([regular_file] {
              vexo_test::TempDir dir;
              int fd = regular_file ? open(dir.file("input").c_str(), O_RDWR | O_CREAT, 0600) : open("/dev/null", O_RDONLY);
              ASSERT_GE(fd, 0);
              replace_stdin(fd);
              qlg_setlevel(0);
              LogCapture logs;
              SmartPtr<Reactor> reactor(new Reactor("tty-test"));
              ASSERT_EQ(reactor->start(false), 0);
              SmartPtr<Tty> tty;
              on_reactor(reactor, [&] {
                tty = new Tty(reactor, 16);
                EXPECT_EQ(tty->open(0), 0);
                RefBlock b = text_block("x");
                EXPECT_EQ(tty->write(b, IStream::ISTREAM_WRITEOPT_DEFAULT), 0);
                tty->close();
              });
              EXPECT_TRUE(logs.contains("uv_tty_init failed: 0xffffffea"));
              EXPECT_EQ(tty->__get_ref_count(), 1);  // no handle or reading reference
              tty = nullptr;
              reactor->stop();
            }),
            0);
}

INSTANTIATE_TEST_SUITE_P(Stdin, TtyRefusedTest, ::testing::Values(false, true));

}  // namespace
