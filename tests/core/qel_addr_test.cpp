// Address texts, literal filling and loopback look-ups, host-and-port texts, interface lists and
// descriptor modes. Look-ups that must fail run in a child inside a network namespace with no
// route (unshare -rn), so no query can leave the machine.
#include "qel/qel_addr.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qel/qel_error.h"
#include "support/log_capture.h"

namespace {

// Views the record as bytes, so the tests can check offsets and network byte order directly,
// without going through the fields they are meant to verify.
const unsigned char* raw(const _qel_sockaddr_t& a) { return reinterpret_cast<const unsigned char*>(&a); }

// Checks the tail up to the end of the whole record, not just to the end of the address form in
// use. It proves something only when the record was filled with another byte beforehand.
bool zero_from(const _qel_sockaddr_t& a, size_t from) {
  return std::all_of(raw(a) + from, raw(a) + sizeof a, [](unsigned char b) { return b == 0; });
}

// Uses EXPECT throughout, because the ASSERT macros return without a value and cannot stand in a
// function that returns a string. The string is built from the returned length, so a wrong length
// shows up as a wrong text.
std::string ntop6_of(const char* text) {
  unsigned char bytes[16];
  EXPECT_EQ(qel_inet_pton6(text, bytes), 1) << text;
  char buf[64];
  int n = qel_inet_ntop6(bytes, buf, sizeof buf);
  EXPECT_GE(n, 0);
  return n >= 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(AddrTextTest, Ipv6TextCompressesTheLongestZeroRun) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::ffff:0:0", "::ffff:0.0.0.0"},
      {"::1.2.3.4", "::1.2.3.4"},
      {"0:0:0:0:0:1:102:304", "::1:102:304"},
      {"1:0:2:0:3:0:4:0", "1:0:2:0:3:0:4:0"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
      {"FE80::ABCD:0EF1", "fe80::abcd:ef1"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
  };
  for (const auto& c : cases) {
    std::string text = ntop6_of(c.in);
    EXPECT_EQ(text, c.out) << c.in;
    unsigned char a[16], b[16];
    ASSERT_EQ(qel_inet_pton6(c.in, a), 1);
    ASSERT_EQ(qel_inet_pton6(text.c_str(), b), 1) << text;
    EXPECT_EQ(0, memcmp(a, b, 16)) << c.in;
  }
}

TEST(AddrTextTest, Ipv6ParsingRefusesMalformedTexts) {
  struct Case {
    const char* text;
    int result;
  } cases[] = {
      {"::", 1},           {"::1", 1},          {"1::", 1},           {"1:2:3:4:5:6:7:8", 1},
      {"FFFF::", 1},       {"::ffff:1.2.3.4", 1}, {"1:2:3:4:5:6:1.2.3.4", 1},
      {"", 0},             {"1::2::3", 0},      {"1:", 0},            {":1", 0},
      {":::", 0},          {"1:::2", 0},        {"1:2:3:4:5:6:7", 0}, {"1:2:3:4:5:6:7:8:9", 0},
      {"1::2:3:4:5:6:7:8", 0}, {"10000::", 0},  {"g::", 0},           {"::1.2.3", 0},
      {"::1.2.3.4:5", 0},  {"::1.2.3.04", 0},   {"1:2:3:4:5:6:7:1.2.3.4", 0}, {"::1 ", 0},
  };
  for (const auto& c : cases) {
    unsigned char out[16];
    // The pattern reveals partial output: a text may fail at its last character, and even then no
    // byte may have been stored.
    memset(out, 0xAB, sizeof out);
    EXPECT_EQ(qel_inet_pton6(c.text, out), c.result) << '"' << c.text << '"';
    if (c.result == 0) {
      EXPECT_TRUE(std::all_of(out, out + 16, [](unsigned char b) { return b == 0xAB; })) << c.text;
    }
  }
  unsigned char out[16];
  ASSERT_EQ(qel_inet_pton6("1:2:3:4:5:6:7:8", out), 1);
  // Each group is stored high byte first, whatever the order of the host.
  const unsigned char expected[16] = {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8};
  EXPECT_EQ(0, memcmp(out, expected, 16));
}

TEST(AddrTextTest, Ipv4ParsingTakesOnlyDottedQuadsWithoutLeadingZeros) {
  struct Case {
    const char* text;
    int result;
  } cases[] = {
      {"255.255.255.255", 1}, {"0.0.0.0", 1}, {"10.0.0.1", 1},  {"1.2.3.04", 0},  {"01.2.3.4", 0},
      {"00.1.2.3", 0},        {"256.1.1.1", 0}, {"1.2.3", 0},   {"1.2.3.4.", 0},  {"1.2.3.4.5", 0},
      {".1.2.3", 0},          {"1..2.3", 0},  {"", 0},          {"1.2.3.4 ", 0},  {"a.b.c.d", 0},
  };
  for (const auto& c : cases) {
    unsigned char out[4] = {9, 9, 9, 9};
    EXPECT_EQ(qel_inet_pton4(c.text, out), c.result) << '"' << c.text << '"';
    if (c.result == 0) {
      // Four untouched bytes of 9 add up to 36, so a refused text has left the output alone.
      EXPECT_EQ(out[0] + out[1] + out[2] + out[3], 36) << c.text;
    }
  }
  unsigned char out[4];
  ASSERT_EQ(qel_inet_pton4("10.0.0.1", out), 1);
  EXPECT_EQ(out[0], 10);
  EXPECT_EQ(out[3], 1);

  unsigned char v6[16];
  EXPECT_EQ(qel_inet_pton(AF_INET, "1.2.3.4", v6), 1);
  EXPECT_EQ(qel_inet_pton(AF_INET6, "::1", v6), 1);
  // An unknown family gives -1, which keeps it apart from the 0 of a malformed text.
  EXPECT_EQ(qel_inet_pton(AF_UNIX, "::1", v6), -1);
}

TEST(AddrTextTest, NtopRefusesShortBuffersWithoutWriting) {
  const unsigned char v4[4] = {10, 1, 2, 3};
  char buf[16];
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(qel_inet_ntop4(v4, buf, 8), QEL_ERR_BUFFER_SHORT);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(qel_inet_ntop4(v4, buf, 9), 8);
  EXPECT_STREQ(buf, "10.1.2.3");

  unsigned char v6[16] = {0};
  v6[15] = 1;
  memset(buf, 'x', sizeof buf);
  // The same limit for ::1, with 3 characters and a terminator: 3 bytes are too few, and 4 suffice
  // in the call with a family below.
  EXPECT_EQ(qel_inet_ntop6(v6, buf, 3), QEL_ERR_BUFFER_SHORT);
  EXPECT_EQ(buf[0], 'x');
  // The form that takes a family returns the buffer itself on success and null on failure, so it
  // carries no error code.
  EXPECT_EQ(qel_inet_ntop(AF_INET6, v6, buf, 4), buf);
  EXPECT_STREQ(buf, "::1");
  EXPECT_EQ(qel_inet_ntop(AF_INET6, v6, buf, 3), nullptr);
  EXPECT_EQ(qel_inet_ntop(AF_UNIX, v6, buf, sizeof buf), nullptr);
}

// True does not mean that the text is an address: the empty text and cafe pass, while a zone
// suffix, brackets or a trailing space fail. Code that needs a real address must still parse it.
TEST(AddrTextTest, IsipIsASyntacticTest) {
  EXPECT_FALSE(qel_inet_isip(nullptr));
  for (const char* t : {"", "127.0.0.1", "::1", "cafe", "FE80::1"}) EXPECT_TRUE(qel_inet_isip(t)) << t;
  for (const char* t : {"host1", "localhost", "fe80::1%eth0", "[::1]", "1.2.3.4 "})
    EXPECT_FALSE(qel_inet_isip(t)) << t;
}

TEST(AddrFillTest, LiteralsFillTheRecordLikeSockaddrStorage) {
  _qel_sockaddr_t a;
  // The fill byte makes any part that the call forgets to clear visible in the zero checks below.
  memset(&a, 0xEE, sizeof a);
  // The result is the length of the socket address, 16 for IPv4 and 28 for IPv6, ready for calls
  // such as connect.
  ASSERT_EQ(qel_inet_aton(&a, "127.0.0.1", 80), 16);
  // The values 2 and 10 are AF_INET and AF_INET6 on Linux.
  EXPECT_EQ(a.sa.sa_family, 2);
  // The port lies in network order: 80 is 0x0050, so byte 2 is 0x00 and byte 3 is 0x50.
  EXPECT_EQ(raw(a)[2], 0x00);
  EXPECT_EQ(raw(a)[3], 0x50);
  EXPECT_EQ(raw(a)[4], 127);
  EXPECT_EQ(raw(a)[7], 1);
  EXPECT_TRUE(zero_from(a, 8));

  memset(&a, 0xEE, sizeof a);
  ASSERT_EQ(qel_inet_aton(&a, "::1", 443), 28);
  EXPECT_EQ(a.sa.sa_family, 10);
  // 443 is 0x01BB, high byte first.
  EXPECT_EQ(raw(a)[2], 0x01);
  EXPECT_EQ(raw(a)[3], 0xBB);
  // Bytes 4 to 7 are the flow information; the address fills bytes 8 to 23, so the 1 of ::1 is the
  // last of them. The scope id from byte 24 on must be zero.
  EXPECT_EQ(raw(a)[4] | raw(a)[5] | raw(a)[6] | raw(a)[7], 0);
  EXPECT_EQ(raw(a)[23], 1);
  EXPECT_TRUE(zero_from(a, 24));
}

// An empty and a null host both mean the local machine. Whether that gives IPv4 or IPv6 depends on
// the machine's resolver set-up, so the test takes either as long as length and family agree.
TEST(AddrFillTest, EmptyHostAndLocalhostResolveToLoopback) {
  for (const char* host : {"", static_cast<const char*>(nullptr), "localhost"}) {
    _qel_sockaddr_t a;
    int len = qel_inet_aton(&a, host, 5);
    ASSERT_TRUE(len == 16 || len == 28) << (host ? host : "null");
    EXPECT_EQ(len == 16 ? 2 : 10, a.sa.sa_family);
    EXPECT_TRUE(qel_inet_isloopback(&a));
    EXPECT_EQ(raw(a)[2], 0);
    EXPECT_EQ(raw(a)[3], 5);
  }
}

TEST(AddrFillTest, OverlongNameFailsWithoutAQuery) {
  // A name beyond 255 bytes cannot be put into a DNS query.
  std::string name;
  // Eight labels of 60 letters with their dots make 488 characters, 495 with the last label. Each
  // label stays within the 63 that DNS allows, so only the total length can make the name fail.
  for (int i = 0; i < 8; ++i) name += std::string(60, 'q') + ".";
  name += "invalid";
  _qel_sockaddr_t a;
  memset(&a, 0xEE, sizeof a);
  EXPECT_EQ(qel_inet_aton(&a, name.c_str(), 80), -1);
}

TEST(AddrPrintTest, NtoaPrintsAddressAndPort) {
  _qel_sockaddr_t a;
  char buf[64];
  ASSERT_EQ(qel_inet_aton(&a, "10.1.2.3", 8080), 16);
  EXPECT_EQ(qel_inet_ntoa(buf, sizeof buf, &a, true), 13);
  EXPECT_STREQ(buf, "10.1.2.3:8080");
  // Without the port only the 8 characters of the address count; with it, ":8080" adds 5 to make
  // 13.
  EXPECT_EQ(qel_inet_ntoa(buf, sizeof buf, &a, false), 8);
  EXPECT_STREQ(buf, "10.1.2.3");
  // The exact fit: 13 characters and the terminator.
  EXPECT_EQ(qel_inet_ntoa(buf, 14, &a, true), 13);

  ASSERT_EQ(qel_inet_aton(&a, "::1", 80), 28);
  // An IPv6 address gets no brackets before its port, so ::1:80 is a text for people and logs;
  // read back, it would be a different address without a port.
  EXPECT_EQ(qel_inet_ntoa(buf, sizeof buf, &a, true), 6);
  EXPECT_STREQ(buf, "::1:80");
  ASSERT_EQ(qel_inet_aton(&a, "::ffff:10.0.0.7", 0), 28);
  EXPECT_EQ(qel_inet_ntoa(buf, sizeof buf, &a, true), 17);
  EXPECT_STREQ(buf, "::ffff:10.0.0.7:0");
}

TEST(AddrPrintTest, NtoaFailuresAndTheirAssertion) {
  // Must exist before the failing calls, as it counts the log lines they cause.
  vexo_test::LogCapture capture;
  _qel_sockaddr_t a;
  char buf[64];
  memset(&a, 0, sizeof a);
  // A zeroed record has family 0. That is reported through the result alone, while a short buffer
  // below also logs an assertion.
  EXPECT_EQ(qel_inet_ntoa(buf, sizeof buf, &a, true), QEL_ERR_NOTSUPPORTED);
  EXPECT_EQ(capture.count("assertion failed"), 0u);

  const std::string expected = "} assertion failed for 'ret >= 0'";
  ASSERT_EQ(qel_inet_aton(&a, "10.1.2.3", 8080), 16);
  EXPECT_EQ(qel_inet_ntoa(buf, 8, &a, false), QEL_ERR_BUFFER_SHORT);
  EXPECT_EQ(capture.count(expected), 1u);
  EXPECT_EQ(capture.count("{libsrc/libqel/core/qel_addr:"), 1u);
  // The address fits but its port does not: no length beyond what was written.
  memset(buf, 'x', sizeof buf);
  // The full text needs 14 bytes. With 13 the address fits and the port does not, which still has
  // to leave a terminated text inside the given size.
  EXPECT_EQ(qel_inet_ntoa(buf, 13, &a, true), QEL_ERR_BUFFER_SHORT);
  EXPECT_LT(strlen(buf), 13u);
  // The counter runs on from the first failure, so 2 means one assertion for each short buffer.
  EXPECT_EQ(capture.count(expected), 2u);
}

TEST(AddrPrintTest, LoopbackIsIpv4Net127OrIpv6One) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {{"127.0.0.1", true}, {"127.5.6.7", true}, {"128.0.0.1", false}, {"::1", true},
               {"::", false},       {"::ffff:127.0.0.1", false}, {"0.0.0.0", false}};
  for (const auto& c : cases) {
    _qel_sockaddr_t a;
    ASSERT_GT(qel_inet_aton(&a, c.host, 1), 0) << c.host;
    EXPECT_EQ(qel_inet_isloopback(&a), c.loopback) << c.host;
  }
  _qel_sockaddr_t none;
  memset(&none, 0, sizeof none);
  none.sin.sin_addr.s_addr = htonl(0x7F000001);
  EXPECT_FALSE(qel_inet_isloopback(&none));
}

// A missing port and an explicit 0 both give 0 and cannot be told apart. The port is limited by
// int, not by 65535: 99999 and 2147483647 pass, and 2147483648 is refused. An IPv6 address needs
// its brackets, since fe80::1 without them is malformed. Malformed text gives -3, a null text -1.
TEST(AddrHostPortTest, ParsesBracketedAndPlainHosts) {
  struct Case {
    const char* text;
    int result;
    const char* host;
    int port;
  } cases[] = {
      {"[fe80::1]:443", 0, "fe80::1", 443},
      {"[::1]", 0, "::1", 0},
      {"example.com", 0, "example.com", 0},
      {"my-host.local:8080", 0, "my-host.local", 8080},
      {"1.2.3.4:0", 0, "1.2.3.4", 0},
      {"a:99999", 0, "a", 99999},
      {"a:2147483647", 0, "a", 2147483647},
      {"host :80", -3, nullptr, 0},
      {"[]:1", -3, nullptr, 0},
      {"", -3, nullptr, 0},
      {":80", -3, nullptr, 0},
      {"a:", -3, nullptr, 0},
      {"a:80x", -3, nullptr, 0},
      {"a_b", -3, nullptr, 0},
      {"[::1]x", -3, nullptr, 0},
      {"[::1", -3, nullptr, 0},
      {"[a]b]:1", -3, nullptr, 0},
      {"fe80::1", -3, nullptr, 0},
      {"a:2147483648", -3, nullptr, 0},
      {"a:99999999999999999999999", -3, nullptr, 0},
  };
  for (const auto& c : cases) {
    const char* host = nullptr;
    int len = -1, port = -1;
    ASSERT_EQ(qel_inet_parse_host_port(&host, &len, &port, c.text), c.result) << '"' << c.text << '"';
    if (c.result != 0) continue;
    // The host is a piece of the caller's text, neither copied nor terminated there, so it must be
    // used with its length and only while that text lives.
    EXPECT_EQ(std::string(host, static_cast<size_t>(len)), c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
    EXPECT_GE(host, c.text);
  }
  const char* host;
  int len, port;
  EXPECT_EQ(qel_inet_parse_host_port(&host, &len, &port, nullptr), -1);
}

TEST(AddrHostPortTest, VeryLongTextIsParsedWithoutDeepRecursion) {
  // 4 << 20 is 4194304 characters. A parser that recursed once per character, as backtracking
  // matchers may, would run out of stack here.
  std::string text(4 << 20, 'a');
  const char* host;
  int len, port;
  // The text passed in is a temporary that is gone after this statement, so host points nowhere
  // afterwards and only the length and port are compared.
  ASSERT_EQ(qel_inet_parse_host_port(&host, &len, &port, (text + ":7").c_str()), 0);
  EXPECT_EQ(len, static_cast<int>(text.size()));
  EXPECT_EQ(port, 7);
  EXPECT_EQ(qel_inet_parse_host_port(&host, &len, &port, ("[" + text + "]:7").c_str()), 0);
  // The fault sits at the very end, so the parser has to turn the text down after reading all of
  // the host.
  EXPECT_EQ(qel_inet_parse_host_port(&host, &len, &port, (text + " ").c_str()), -3);
}

TEST(AddrListTest, Str2AddrvecAppendsOneElementPerEntry) {
  struct Case {
    const char* text;
    std::vector<std::string> addrs;  // "address:port" of each element
    std::vector<std::pair<int, int>> bytes;  // first byte, second byte
  } cases[] = {
      {"10.0.0.1:80:1:2", {"10.0.0.1:80"}, {{2, 1}}},
      {"127.0.0.1:7000;;localhost:7001:5", {"127.0.0.1:7000", "127.0.0.1:7001"}, {{0, 0}, {0, 5}}},
      {"127.0.0.1", {"127.0.0.1:0"}, {{0, 0}}},
      {"", {}, {}},
      {";;", {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<qel_addr_t> out(1);  // appended to, never replaced
    qel_str2addrvec(out, c.text);
    // One more than expected because of the element already there, which is also why results are
    // read from i + 1.
    ASSERT_EQ(out.size(), c.addrs.size() + 1) << c.text;
    for (size_t i = 0; i < c.addrs.size(); ++i) {
      char text[64] = "";
      qel_inet_ntoa(text, sizeof text, &out[i + 1].addr, true);
      EXPECT_EQ(text, c.addrs[i]) << c.text;
      EXPECT_EQ(out[i + 1].field3, c.bytes[i].first) << c.text;
      EXPECT_EQ(out[i + 1].field2, c.bytes[i].second) << c.text;
    }
  }
}

// The old entry needs no check of its own: were it still in the list, "stale" would fail the parse
// in the loop at the end.
TEST(AddrListTest, ListIpReplacesTheListWithInterfaceTexts) {
  std::vector<std::string> out = {"stale"};
  int n = qel_list_ip(out);
  ASSERT_GT(n, 0);
  EXPECT_EQ(static_cast<size_t>(n), out.size());
  EXPECT_NE(std::find(out.begin(), out.end(), "127.0.0.1"), out.end());
  for (const auto& text : out) {
    unsigned char bytes[16];
    EXPECT_TRUE(qel_inet_pton4(text.c_str(), bytes) == 1 || qel_inet_pton6(text.c_str(), bytes) == 1) << text;
  }
}

// On a closed descriptor fcntl returns -1, which has every bit set, so the answer is then false.
bool is_blocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) == 0; }

TEST(AddrDescriptorTest, PipeEndsAreBlockingAndModesChange) {
  int fds[2];
  ASSERT_EQ(qel_create_pipe(fds), 0);
  EXPECT_TRUE(is_blocking(fds[0]));
  EXPECT_TRUE(is_blocking(fds[1]));
  EXPECT_EQ(qel_set_block(fds[0], false), 0);
  EXPECT_FALSE(is_blocking(fds[0]));
  EXPECT_EQ(qel_set_block(fds[0], true), 0);
  EXPECT_TRUE(is_blocking(fds[0]));
  // The data goes through after both mode changes, so they have left the pipe usable. The reading
  // end is blocking again by now.
  ASSERT_EQ(write(fds[1], "ok", 2), 2);
  char buf[2];
  EXPECT_EQ(read(fds[0], buf, 2), 2);
  close(fds[0]);
  close(fds[1]);
  // Nothing is opened after the two closes, so the number still names no descriptor and the call
  // has to fail.
  EXPECT_EQ(qel_set_block(fds[0], true), -1);
}

// Look-ups that fail: run by AddrNoRouteTest.RunInNamespaceWithoutRoute in a child process.
bool in_no_route_child() { return getenv("VEXO_NO_ROUTE_CHILD") != nullptr; }

TEST(AddrNoRouteChild, FailuresAndNamesGoToTheResolver) {
  // The ordinary run meets this test as well; without the variable it would ask the machine's real
  // resolver.
  if (!in_no_route_child()) GTEST_SKIP() << "runs inside the no-route namespace only";
  _qel_sockaddr_t a;
  memset(&a, 0xEE, sizeof a);
  EXPECT_EQ(qel_inet_aton(&a, "qel-unresolvable-test-name", 80), -1);
  // Not a dotted quad for the literal parser, so the resolver reads it (as 1.2.0.3).
  ASSERT_EQ(qel_inet_aton(&a, "1.2.3", 9), 16);
  char buf[32];
  EXPECT_EQ(qel_inet_ntoa(buf, sizeof buf, &a, true), 9);
  EXPECT_STREQ(buf, "1.2.0.3:9");
  // Malformed literals are resolved as names too.
  EXPECT_EQ(qel_inet_aton(&a, "1::2::3", 80), -1);
  // Stricter than the loopback test in the ordinary run: here localhost has to resolve to IPv4.
  EXPECT_EQ(qel_inet_aton(&a, "localhost", 80), 16);
  // An entry whose host does not resolve still gives its element, with a zeroed address.
  std::vector<qel_addr_t> list;
  qel_str2addrvec(list, "qel-unresolvable-test-name:81:4:5;127.0.0.1:82");
  ASSERT_EQ(list.size(), 2u);
  _qel_sockaddr_t zero;
  memset(&zero, 0, sizeof zero);
  // The port goes with the address: 81 is not kept for the host that failed, but the two numbers
  // after it are. The entry behind it is parsed as usual.
  EXPECT_EQ(memcmp(&list[0].addr, &zero, sizeof zero), 0);
  EXPECT_EQ(list[0].field2, 4);
  EXPECT_EQ(list[0].field3, 5);
  EXPECT_EQ(ntohs(list[1].addr.sin.sin_port), 82);
}

TEST(AddrNoRouteTest, RunInNamespaceWithoutRoute) {
  // Keeps the child from starting children of its own should the filter ever let this test
  // through.
  if (in_no_route_child()) GTEST_SKIP();
  // Tried first with a harmless command, since many systems and containers forbid new user
  // namespaces; there the look-ups stay untested and the test is skipped.
  if (system("unshare -rn true >/dev/null 2>&1") != 0) GTEST_SKIP() << "unshare -rn is not available";
  char self[4096];
  // readlink does not terminate its result, so one byte is kept back for the terminator set below.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  // The variable is set for the child alone, and unshare passes it on to the test program. The
  // single quotes keep a path with spaces in one piece.
  std::string cmd = std::string("VEXO_NO_ROUTE_CHILD=1 unshare -rn '") + self +
                    "' --gtest_filter=AddrNoRouteChild.* 2>&1";
  FILE* child = popen(cmd.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string output;
  char buf[4096];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, child)) > 0) output.append(buf, got);
  // Reached only after the output has been read to its end, so the child is never stuck on a full
  // pipe. The result is a wait status, and a child ended by a signal fails the next check.
  int status = pclose(child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  // The exit status alone would not do: a run whose test was skipped, or whose filter matched
  // none, also exits with 0. The line proves that the one test really ran.
  EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
}

}  // namespace
