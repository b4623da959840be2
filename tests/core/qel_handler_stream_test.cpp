// The IStream chain's links and default forwarding, without any transport.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/qel_handler.h"

namespace {

using qel::IStream;
using qel::RefBlock;
using qel::SmartPtr;

// A node that journals what reaches it and otherwise behaves like the base.
class Node : public IStream {
 public:
  explicit Node(std::vector<std::string>* journal, const char* name) : journal_(journal), name_(name) {}
  void on_open(bool passive, const _qel_sockaddr_t& remote) override {
    journal_->push_back(name_ + ":open:" + (passive ? "1" : "0"));
    IStream::on_open(passive, remote);
  }
  void on_close() override {
    journal_->push_back(name_ + ":close");
    IStream::on_close();
  }
  void close() override {
    journal_->push_back(name_ + ":down-close");
    IStream::close();
  }

 private:
  std::vector<std::string>* journal_;
  std::string name_;
};

TEST(IStreamTest, LoneNodeWritesNothingAndCloseOnlyClearsItsLink) {
  SmartPtr<IStream> lone(new IStream);
  RefBlock b;
  EXPECT_EQ(lone->write(b, IStream::ISTREAM_WRITEOPT_DEFAULT), -1);
  lone->close();
  EXPECT_EQ(lone->prev(), nullptr);
  EXPECT_EQ(lone->next(), nullptr);
}

TEST(IStreamTest, LinkBuildsBothDirectionsAndNullOnlyClearsNext) {
  SmartPtr<IStream> a(new IStream), b(new IStream), c(new IStream);
  EXPECT_EQ(a->link(b), 0);
  EXPECT_EQ(a->next(), b);
  EXPECT_EQ(b->prev(), a);
  // Linking b above another node replaces its lower link.
  c->link(b);
  EXPECT_EQ(b->prev(), c);
  EXPECT_EQ(a->next(), b);  // a still points up to b; only b's prev moved
  EXPECT_EQ(a->link(nullptr), 0);
  EXPECT_EQ(a->next(), nullptr);
  EXPECT_EQ(b->prev(), c);
  c->link(nullptr);
  b->prev(nullptr);
}

TEST(IStreamTest, EventsTravelUpAndCloseTravelsDownEachOnce) {
  std::vector<std::string> journal;
  SmartPtr<IStream> low(new Node(&journal, "low")), mid(new Node(&journal, "mid")), top(new Node(&journal, "top"));
  low->link(mid);
  mid->link(top);
  _qel_sockaddr_t addr{};
  low->on_open(true, addr);
  top->close();  // travels down, clearing each prev_
  EXPECT_EQ(top->prev(), nullptr);
  EXPECT_EQ(mid->prev(), nullptr);
  low->on_close();  // travels up, clearing each next_
  low->on_close();  // nothing left to forward to
  EXPECT_EQ(low->next(), nullptr);
  EXPECT_EQ(mid->next(), nullptr);
  EXPECT_EQ(journal, (std::vector<std::string>{"low:open:1", "mid:open:1", "top:open:1", "top:down-close",
                                               "mid:down-close", "low:down-close", "low:close", "mid:close",
                                               "top:close", "low:close"}));
}

TEST(IStreamTest, RemoteAddressWithoutSocketIsAllZero) {
  SmartPtr<IStream> a(new IStream), b(new IStream);
  a->link(b);
  const _qel_sockaddr_t& addr = b->get_remote_addr();
  _qel_sockaddr_t zero{};
  EXPECT_EQ(memcmp(&addr, &zero, sizeof(zero)), 0);
  a->link(nullptr);
  b->prev(nullptr);
}

}  // namespace
