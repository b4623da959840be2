// HTTP heads: the incremental parser byte by byte, split at every point and on truncated and
// garbage input (every call gets a heap copy of exactly the bytes it may read, so a read past
// them is caught under ASan); first lines; the field table as parsed; Content-Length framing;
// the packers' exact bytes, limits and CR/LF refusals; the status and method tables; URL coding,
// gzip and the request builder.
#include "qel/http_stream.h"

#include <gtest/gtest.h>
#include <string.h>
#include <zlib.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "libqel/text/http_stream_internal.h"
#include "qel/qel_error.h"
#include "qel/qel_log.h"
#include "support/log_capture.h"

namespace {

using namespace std::string_literals;

using qel::QEL_HTTP_REQUEST;
using qel::QEL_HTTP_RESPONSE;

const char kGetHead[] = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";

// Runs unpack over a heap copy of exactly the first n bytes of text.
int unpack_prefix(qel::QEL_HTTP_HEADER& head, const std::string& text, size_t n) {
  // The buffer is freed on return, so a head that is fed again must resume by offset and hold no
  // pointer into earlier input. With n at 0 one byte is still allocated, but the length passed on
  // stays 0.
  std::unique_ptr<char[]> copy(new char[n ? n : 1]);
  memcpy(copy.get(), text.data(), n);
  return head.unpack(qel::HTTP_CGI_PARSE, copy.get(), static_cast<int>(n));
}

// A response gets its own Date when it is made, so two heads built in different seconds would
// compare unequal. The map is taken by value, which leaves the caller's head as it was.
TEXT_HEADER::param_map without_date(TEXT_HEADER::param_map fields) {
  fields.erase("Date");
  return fields;
}

// ---- the incremental parser ----

TEST(HttpHead, RequestInOneCall) {
  QEL_HTTP_REQUEST req;
  EXPECT_EQ(28, unpack_prefix(req, kGetHead, 28));
  EXPECT_TRUE(req.is_unpack_finished());
  EXPECT_EQ(28u, req.header_length());
  EXPECT_EQ(QEL_HTTP_REQUEST::METHOD_GET, req.method_);
  // The version holds the major number in the upper 16 bits and the minor in the lower 16:
  // HTTP/1.1 is 0x10001 and HTTP/1.0 is 0x10000.
  EXPECT_EQ(0x10001u, req.version_);
  EXPECT_EQ("/a", req.url_);
  EXPECT_EQ("x", req.exparam("Host"));
  // This request sent no Accept field; the value is a default that a request head carries from the
  // start.
  EXPECT_EQ("*/*", req.exparam("Accept"));
  // body_length() gives 0 both for a missing Content-Length and for a length of 0, so
  // has_body_length() is needed to tell them apart.
  EXPECT_FALSE(req.has_body_length());
  EXPECT_EQ(0u, req.body_length());
}

// A null pointer, a zero length and a negative length give -1, which keeps them distinct from 0,
// the result that asks for more bytes.
TEST(HttpHead, NoDataIsMinusOne) {
  QEL_HTTP_REQUEST req;
  EXPECT_EQ(-1, req.unpack(qel::HTTP_CGI_PARSE, nullptr, 5));
  EXPECT_EQ(-1, req.unpack(qel::HTTP_CGI_PARSE, "GET", 0));
  EXPECT_EQ(-1, req.unpack(qel::HTTP_CGI_PARSE, "GET", -3));
}

// The same head is given the text from its first byte on every call, not just the new bytes. The
// result is the total consumed so far, so it counts whole lines and never falls.
TEST(HttpHead, RequestGrowingByOneByte) {
  const std::string text = kGetHead;
  QEL_HTTP_REQUEST req;
  for (size_t n = 1; n < text.size(); ++n) {
    int rc = unpack_prefix(req, text, n);
    // Up to 16 bytes no line is complete, so 0 is due. From 17 the first line counts, and from 26
    // the Host line too. At 27 only the CR of the empty line has arrived, so the result stays at
    // 26.
    int expected = n < 17 ? 0 : n < 26 ? 17 : 26;
    EXPECT_EQ(expected, rc) << "after " << n << " bytes";
    EXPECT_FALSE(req.is_unpack_finished());
  }
  EXPECT_EQ(28, unpack_prefix(req, text, text.size()));
  EXPECT_TRUE(req.is_unpack_finished());
  EXPECT_EQ(28u, req.header_length());
  EXPECT_EQ("x", req.exparam("Host"));
  EXPECT_EQ(QEL_HTTP_REQUEST::METHOD_GET, req.method_);
}

// A longer head, delivered in every two-call split and byte by byte, ends in the same state as
// in one call; a response likewise.
TEST(HttpHead, EverySplitEndsInTheOneCallState) {
  // The head announces 12 body bytes that are never supplied: a head finishes at its empty line,
  // whether or not the body has come.
  const std::string request =
      "POST /upload?x=1 HTTP/1.0\r\nHost: example\r\ncontent-length: 12\r\n"
      "X-Forwarded-For: 10.0.0.1\r\nUser-Agent: t e s t\r\nAccept-Encoding: gzip, br\r\n\r\n";
  const std::string response =
      "HTTP/1.1 404 Not Found\r\nServer: s\r\nContent-Length: 9\r\nConnection: close\r\n\r\n";

  QEL_HTTP_REQUEST whole_req;
  ASSERT_EQ(static_cast<int>(request.size()), unpack_prefix(whole_req, request, request.size()));
  QEL_HTTP_RESPONSE whole_res;
  ASSERT_EQ(static_cast<int>(response.size()), unpack_prefix(whole_res, response, response.size()));
  EXPECT_EQ(QEL_HTTP_REQUEST::METHOD_POST, whole_req.method_);
  EXPECT_EQ(0x10000u, whole_req.version_);
  EXPECT_EQ("/upload?x=1", whole_req.url_);
  EXPECT_EQ(12u, whole_req.body_length());
  EXPECT_EQ("t e s t", whole_req.exparam("User-Agent"));
  EXPECT_EQ(404u, whole_res.status_);
  EXPECT_EQ("Not Found", whole_res.reason_);
  EXPECT_EQ(9u, whole_res.body_length());

  // The cut starts at 1 because an empty first call would return -1. The second call passes the
  // text from the start again, so the parser must skip what it has already taken without adding
  // fields twice.
  for (size_t cut = 1; cut < request.size(); ++cut) {
    QEL_HTTP_REQUEST req;
    int first = unpack_prefix(req, request, cut);
    ASSERT_GE(first, 0);
    ASSERT_LE(first, static_cast<int>(cut));
    ASSERT_EQ(static_cast<int>(request.size()), unpack_prefix(req, request, request.size()))
        << "cut at " << cut;
    EXPECT_EQ(whole_req.const_exparam(), req.const_exparam());
    EXPECT_EQ(whole_req.url_, req.url_);
    EXPECT_EQ(whole_req.header_length(), req.header_length());
  }
  QEL_HTTP_REQUEST bytewise;
  // One head sees all the prefixes here, so its progress is carried over many calls instead of
  // two.
  for (size_t n = 1; n <= request.size(); ++n) ASSERT_GE(unpack_prefix(bytewise, request, n), 0);
  EXPECT_TRUE(bytewise.is_unpack_finished());
  EXPECT_EQ(whole_req.const_exparam(), bytewise.const_exparam());

  for (size_t cut = 1; cut < response.size(); ++cut) {
    QEL_HTTP_RESPONSE res;
    ASSERT_GE(unpack_prefix(res, response, cut), 0);
    ASSERT_EQ(static_cast<int>(response.size()), unpack_prefix(res, response, response.size()))
        << "cut at " << cut;
    // The two responses were made at different moments, and each keeps its own Date, so that field
    // is left out of the comparison.
    EXPECT_EQ(without_date(whole_res.const_exparam()), without_date(res.const_exparam()));
    EXPECT_EQ("Not Found", res.reason_);
    EXPECT_EQ(0x10001u, res.version_);
  }
}

// Bytes behind a finished head (its body, or the next message) are not parsed as fields.
TEST(HttpHead, FinishedHeadIgnoresWhatFollows) {
  const std::string text = std::string("GET / HTTP/1.1\r\nContent-Length: 16\r\n\r\n") +
                           "Evil: 1\r\n\r\n?????";
  QEL_HTTP_REQUEST req;
  ASSERT_EQ(38, unpack_prefix(req, text, 38));
  // 45 bytes end right after "Evil: 1", so part of the body is in view. The result must stay 38,
  // because a caller uses it to find where the body begins.
  EXPECT_EQ(38, unpack_prefix(req, text, 45));
  EXPECT_EQ(38, unpack_prefix(req, text, text.size()));
  EXPECT_EQ("", req.exparam("Evil"));
  EXPECT_EQ(38u, req.header_length());
  EXPECT_EQ(16u, req.body_length());
}

// The HTTP source keeps its own threshold at 3: its verbose lines stay out even with the
// process at level 0, while its failed checks still come through.
TEST(HttpHead, SourceLogsFromLevelThree) {
  // The log level belongs to the whole process, so the old value is kept here and put back before
  // the captured lines are examined.
  _qlg_level saved = qlg_getlevel();
  qlg_setlevel(0);
  vexo_test::LogCapture capture;
  QEL_HTTP_REQUEST req;
  ASSERT_EQ(28, unpack_prefix(req, kGetHead, 28));
  char buf[128];
  ASSERT_GT(req.pack(buf, sizeof(buf)), 0);
  // This call is made for its log line: at i = 0 with length 2, the check i + 2 < length does not
  // hold.
  qel::http_urldecode(std::string("%4"));
  qlg_setlevel(saved);
  EXPECT_FALSE(capture.contains("len:"));
  EXPECT_TRUE(capture.contains("{libsrc/libqel/text/http_stream:"));
  EXPECT_TRUE(capture.contains("assertion failed for 'i + 2 < length'"));
}

// In this mode 0 does not mean that bytes are missing: the input is a complete head, yet the
// target stays empty and the head unfinished.
TEST(HttpHead, NonZeroModeParsesNothing) {
  QEL_HTTP_REQUEST req;
  EXPECT_EQ(0, req.unpack(qel::HTTP_CGI_PASS, kGetHead, 28));
  EXPECT_FALSE(req.is_unpack_finished());
  EXPECT_EQ("", req.url_);
}

// ---- fields as parsed ----

TEST(HttpHead, FieldTable) {
  // Names may arrive in any letter case and are found under their usual spelling. Outer spaces and
  // tabs are trimmed while inner ones stay, and bytes above 0x7f pass through. A repeated field
  // such as Via keeps its first value; the Accept row likewise keeps the default that was there
  // before parsing.
  struct Case {
    const char* lines;  // between the first line and the closing empty line
    const char* name;
    const char* value;
  } cases[] = {
      {"content-length: 5\r\n", "Content-Length", "5"},
      {"X-FORWARDED-FOR: 1.2.3.4\r\n", "X-Forwarded-For", "1.2.3.4"},
      {"sec-websocket-key: k==\r\n", "Sec-WebSocket-Key", "k=="},
      {"SEC-WEBSOCKET-ACCEPT: a\r\n", "Sec-WebSocket-Accept", "a"},
      {"Via: first\r\nvia: second\r\n", "Via", "first"},
      {"Spaced:   a b   \r\n", "Spaced", "a b"},
      {"Tab:\tx\r\n", "Tab", "x"},
      {"Tabs: \ta\tb \t\r\n", "Tabs", "a\tb"},
      {"Bytes: caf\xc3\xa9\r\n", "Bytes", "caf\xc3\xa9"},
      {"Accept: text/html\r\n", "Accept", "*/*"},
  };
  for (const auto& c : cases) {
    const std::string text = std::string("GET / HTTP/1.1\r\n") + c.lines + "\r\n";
    QEL_HTTP_REQUEST req;
    ASSERT_EQ(static_cast<int>(text.size()), unpack_prefix(req, text, text.size())) << c.lines;
    EXPECT_EQ(c.value, req.exparam(c.name)) << c.lines;
  }
}

// exparam() returns an empty string for an absent field too, so the map is asked directly whether
// the entry with the blank value exists. A head without X-Forwarded-For answers with an empty
// string.
TEST(HttpHead, EmptyValueIsDroppedAndForwardedForIsFound) {
  const std::string text = "GET / HTTP/1.1\r\nEmpty:   \r\nx-forwarded-for: 9.9.9.9\r\n\r\n";
  QEL_HTTP_REQUEST req;
  ASSERT_EQ(static_cast<int>(text.size()), unpack_prefix(req, text, text.size()));
  EXPECT_EQ(0u, req.const_exparam().count("Empty"));
  EXPECT_EQ("9.9.9.9", req.get_x_forward_for());
  QEL_HTTP_REQUEST none;
  EXPECT_EQ("", none.get_x_forward_for());
}

// The three rows are an empty name, a CR inside a value with no LF behind it, and a CR that begins
// the closing empty line but is followed by another byte. A CR that is merely the last byte
// received is a different case, since its LF may still come.
TEST(HttpHead, MalformedFieldLinesAreSyntaxErrors) {
  const char* bad[] = {
      "GET / HTTP/1.1\r\n: no name\r\n\r\n",
      "GET / HTTP/1.1\r\nA: b\rX\r\n\r\n",
      "GET / HTTP/1.1\r\nA: b\r\n\rX",
  };
  for (const char* text : bad) {
    QEL_HTTP_REQUEST req;
    EXPECT_EQ(QEL_ERR_SYNTAX, unpack_prefix(req, text, strlen(text))) << text;
    EXPECT_FALSE(req.is_unpack_finished());
  }
}

// Lines that another parser (a proxy in front, the peer) could read as other fields or another
// body length than this one: each refuses the whole head, request and response alike, in one call
// and wherever the bytes are cut.
TEST(HttpHead, AmbiguousFieldLinesRefuseTheHead) {
  // The lines are std::string rather than char pointers because two rows contain a NUL, which
  // would end a C string early. The s suffix keeps the full literal length.
  struct Case {
    const char* name;
    std::string lines;  // between the first line and the closing empty line
  } cases[] = {
      {"folded by a space", "X-Note: a\r\n b\r\nContent-Length: 5\r\n"},
      {"folded by a tab", "X-Note: a\r\n\tb\r\n"},
      {"white space before the first field", " Host: x\r\n"},
      {"line without a colon", "A\r\nB: c\r\n"},
      {"line without a colon before a length", "X-Junk\r\nContent-Length: 5\r\n"},
      {"space before the colon", "Content-Length : 5\r\n"},
      {"tab before the colon", "Transfer-Encoding\t: chunked\r\n"},
      {"space inside a name", "Content Length: 5\r\n"},
      {"control byte in a name", std::string("X-A\x01B: c\r\n")},
      {"NUL in a name", "X-A\0B: c\r\n"s},
      {"lone LF in a name", "X\nContent-Length: 5\r\n"},
      {"NUL in a value", "X-Note: a\0b\r\n"s},
      {"DEL in a value", "X-Note: a\x7f\r\n"},
      {"escape in a value", "X-Note: a\x1b[2J\r\n"},
      {"lone LF in a value", "X-Note: a\nContent-Length: 5\r\n"},
      {"lone CR in a value", "X-Note: a\rb\r\n"},
  };
  for (const auto& c : cases) {
    // The same lines go behind a request line and a status line, so both head types must apply the
    // same field rules.
    const std::string req_text = "POST /p1 HTTP/1.1\r\n" + c.lines + "\r\n";
    const std::string res_text = "HTTP/1.1 200 OK\r\n" + c.lines + "\r\n";
    QEL_HTTP_REQUEST req;
    QEL_HTTP_RESPONSE res;
    EXPECT_EQ(QEL_ERR_SYNTAX, unpack_prefix(req, req_text, req_text.size())) << c.name;
    EXPECT_EQ(QEL_ERR_SYNTAX, unpack_prefix(res, res_text, res_text.size())) << c.name;
    EXPECT_FALSE(req.is_unpack_finished()) << c.name;
    // Growing one byte at a time: no call finishes the head, and one refuses it.
    QEL_HTTP_REQUEST grown;
    bool refused = false;
    // The loop ends at the first refusal, since the head is not fed again after an error. The
    // refusal may come before the last byte; until then a call may return only a count of 0 or
    // more.
    for (size_t n = 1; n <= req_text.size() && !refused; ++n) {
      int rc = unpack_prefix(grown, req_text, n);
      EXPECT_TRUE(rc >= 0 || rc == QEL_ERR_SYNTAX) << c.name << " " << rc;
      refused = rc < 0;
      EXPECT_FALSE(grown.is_unpack_finished()) << c.name;
    }
    // Without this check a parser that just kept waiting for more input would pass, as it never
    // finishes the head either.
    EXPECT_TRUE(refused) << c.name;
  }
}

// Content-Length decides where the next message starts: anything but one plain 32-bit decimal
// number is refused by the parser.
TEST(HttpHead, ContentLengthFraming) {
  // The length is 64 bits wide so that 4294967295, the largest accepted value, and the -1 marker
  // both fit. Repeated lines are compared as numbers: 7 with 07 agrees, 7 with 8 is refused. An
  // empty Content-Length is an error, whereas the empty value of an ordinary field is just
  // dropped.
  struct Case {
    const char* lines;
    int64_t length;  // -1: syntax error
  } cases[] = {
      {"Content-Length: 0\r\n", 0},
      {"Content-Length: 0042\r\n", 42},
      {"Content-Length: 4294967295\r\n", 4294967295LL},
      {"Content-Length: 4294967296\r\n", -1},
      {"Content-Length: 99999999999999999999999\r\n", -1},
      {"Content-Length: -5\r\n", -1},
      {"Content-Length: +5\r\n", -1},
      {"Content-Length: 5x\r\n", -1},
      {"Content-Length: 0x10\r\n", -1},
      {"Content-Length: 5 5\r\n", -1},
      {"Content-Length: 5,5\r\n", -1},
      {"Content-Length:\r\n", -1},
      {"Content-Length: 7\r\ncontent-length: 7\r\n", 7},
      {"Content-Length: 7\r\ncontent-length: 8\r\n", -1},
      {"Content-Length: 7\r\nContent-Length: 07\r\n", 7},
  };
  for (const auto& c : cases) {
    const std::string text = std::string("POST / HTTP/1.1\r\n") + c.lines + "\r\n";
    QEL_HTTP_REQUEST req;
    QEL_HTTP_RESPONSE res;
    const std::string res_text = std::string("HTTP/1.1 200 OK\r\n") + c.lines + "\r\n";
    int rc = unpack_prefix(req, text, text.size());
    int res_rc = unpack_prefix(res, res_text, res_text.size());
    if (c.length < 0) {
      EXPECT_EQ(QEL_ERR_SYNTAX, rc) << c.lines;
      EXPECT_EQ(QEL_ERR_SYNTAX, res_rc) << c.lines;
    } else {
      EXPECT_EQ(static_cast<int>(text.size()), rc) << c.lines;
      EXPECT_TRUE(req.has_body_length());
      EXPECT_EQ(static_cast<uint32_t>(c.length), req.body_length()) << c.lines;
      // The stored text is the number written afresh, not the bytes received: "0042" reads back as
      // "42", and 7 followed by 07 reads back as "7".
      EXPECT_EQ(std::to_string(c.length), req.exparam("Content-Length"));
      EXPECT_EQ(static_cast<uint32_t>(c.length), res.body_length()) << c.lines;
    }
  }
}

// Transfer-Encoding is kept for the stream to act on (a server refuses it, a client reads chunks);
// its repeated lines form one list in order.
TEST(HttpHead, TransferEncodingIsReported) {
  const std::string text = "POST / HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n";
  QEL_HTTP_REQUEST req;
  ASSERT_EQ(static_cast<int>(text.size()), unpack_prefix(req, text, text.size()));
  EXPECT_EQ("chunked", req.exparam(TEXT_HEADER::TRANSFER_ENCODING));
  // Transfer-Encoding gives no length, so the head must not claim to have one.
  EXPECT_FALSE(req.has_body_length());

  const std::string lines =
      "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nX-A: 1\r\ntransfer-encoding:\tchunked\r\n\r\n";
  QEL_HTTP_REQUEST joined;
  ASSERT_EQ(static_cast<int>(lines.size()), unpack_prefix(joined, lines, lines.size()));
  // Repeated Transfer-Encoding lines are joined with a comma and a space, unlike Via, where the
  // first value wins. The unrelated field between them does not break the list, and the tab after
  // the colon is trimmed.
  EXPECT_EQ("gzip, chunked", joined.exparam(TEXT_HEADER::TRANSFER_ENCODING));

  // The peer's fields beside each other are for the stream to judge: parsing them logs no
  // failed check.
  vexo_test::LogCapture capture;
  // Both framing fields are present on purpose. The parser accepts the head and reports the length
  // 3, leaving Transfer-Encoding in the field table for the caller to weigh.
  const std::string both = "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\n";
  QEL_HTTP_REQUEST req2;
  ASSERT_EQ(static_cast<int>(both.size()), unpack_prefix(req2, both, both.size()));
  EXPECT_FALSE(capture.contains("assertion failed"));
  EXPECT_EQ(3u, req2.body_length());
}

// ---- first lines ----

TEST(HttpHead, RequestFirstLines) {
  // A positive rc is the length of the line with its CR LF, and 0 means it is not complete yet.
  // For example, 3 + 4 + 2 + 3 + 8 + 2 + 2 gives 24 for the row with extra white space. A bare LF
  // is refused once a byte follows it; as the last byte it still yields 0.
  struct Case {
    const char* text;
    int rc;  // of parse_first_line
    int method;
  } cases[] = {
      {"GET /a HTTP/1.1\r\n", 17, 1},
      {"get /a HTTP/1.1\r\n", 17, 1},
      {"TRACE / HTTP/1.1\r\n", 18, 7},
      {"PATCH /a HTTP/1.1\r\n", 19, 0},
      {"GET  \t /a \t HTTP/1.1  \r\n", 24, 1},
      {"GET /a HTTP/1\r\n", QEL_ERR_SYNTAX, 1},
      {"GET /a HTX\r\n", QEL_ERR_SYNTAX, 1},
      {"GET /a HTTP/1.\r\n", QEL_ERR_SYNTAX, 1},
      {"GET /a FTP/1.1\r\n", QEL_ERR_SYNTAX, 1},
      {"GET /a HTTP/1.1\nHost: x\r\n", QEL_ERR_SYNTAX, 1},
      {"GET /a HTTP/1.1\n", 0, 1},
      {"GET /a HTTP/1.1\rx", QEL_ERR_SYNTAX, 1},
      {"GET /a HTTP/1.1\r", 0, 1},
      {"GET /a HTTP/1.1", 0, 1},
      {"GET /a ", 0, 1},
      {"GET /a", 0, 1},
      {"GET", 0, 0},
      {" GET /a HTTP/1.1\r\n", 0, 0},
  };
  for (const auto& c : cases) {
    QEL_HTTP_REQUEST req;
    std::string text = c.text;
    // The buffer has no terminating NUL, so the parser must rely on the length alone.
    std::unique_ptr<char[]> copy(new char[text.size()]);
    memcpy(copy.get(), text.data(), text.size());
    EXPECT_EQ(c.rc, req.parse_first_line(copy.get(), static_cast<int>(text.size()))) << c.text;
    // The method column counts just for lines that parse; in the other rows its value is not
    // compared. An unlisted method such as PATCH is still a valid line and gives method 0, and
    // lower-case "get" is accepted here although name_to_method() does not know it.
    if (c.rc > 0) {
      EXPECT_EQ(c.method, static_cast<int>(req.method_)) << c.text;
    }
    // The parser's error is never unpack's: a bad first line is left to the caller's limit.
    QEL_HTTP_REQUEST again;
    int rc = unpack_prefix(again, text, text.size());
    // For an accepted line unpack returns the same count, because the text ends there and no field
    // follows. A refused line gives 0, so the caller cannot tell it from an incomplete one by this
    // result.
    EXPECT_EQ(c.rc < 0 ? 0 : c.rc, rc) << c.text;
  }
}

TEST(HttpHead, ResponseFirstLines) {
  // A part is stored once the space behind it has been seen. "HTTP/1.1 200" therefore leaves the
  // status at 0, since a fourth digit could follow, while "HTTP/1.1 200 OK" already has 200
  // although the line is incomplete. The status must have exactly three digits, and a protocol
  // word that is not HTTP gives version 0 without an error.
  struct Case {
    const char* text;
    int rc;
    uint32_t status;
    const char* reason;
    uint32_t version;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n", 17, 200, "OK", 0x10001},
      {"HTTP/1.0 404 Not Found\r\n", 24, 404, "Not Found", 0x10000},
      {"HTTP/1.1 204 \r\n", 15, 204, "", 0x10001},
      {"HTTP/2.0 101 Switching Protocols\r\n", 34, 101, "Switching Protocols", 0x20000},
      {"XYZ 200 OK\r\n", 12, 200, "OK", 0},
      {"HTTP/1.1 2000 OK\r\n", QEL_ERR_SYNTAX, 0, "", 0x10001},
      {"HTTP/1.1 20 OK\r\n", QEL_ERR_SYNTAX, 0, "", 0x10001},
      {"HTTP/1.1 200 OK\rx", QEL_ERR_SYNTAX, 200, "OK", 0x10001},
      {"HTTP/1.1 200 OK", 0, 200, "", 0x10001},
      {"HTTP/1.1 200", 0, 0, "", 0x10001},
      {"HTTP/1.1", 0, 0, "", 0},
  };
  for (const auto& c : cases) {
    QEL_HTTP_RESPONSE res;
    std::string text = c.text;
    std::unique_ptr<char[]> copy(new char[text.size()]);
    memcpy(copy.get(), text.data(), text.size());
    EXPECT_EQ(c.rc, res.parse_first_line(copy.get(), static_cast<int>(text.size()))) << c.text;
    EXPECT_EQ(c.status, res.status_) << c.text;
    // The reason is compared for accepted lines alone, but status and version are checked in every
    // row, including those that fail or wait for more.
    if (c.rc > 0) {
      EXPECT_EQ(c.reason, res.reason_) << c.text;
    }
    EXPECT_EQ(c.version, res.version_) << c.text;
  }
}

// The "Date" a response was made with stays; a received one does not replace it.
TEST(HttpHead, ResponseKeepsItsOwnDate) {
  QEL_HTTP_RESPONSE res;
  const std::string mine = res.exparam("Date");
  // The form is the fixed-width HTTP date, as in "Thu, 01 Jan 1970 00:00:00 GMT": 29 characters,
  // with the comma at index 3 and " GMT" starting at index 25.
  ASSERT_EQ(29u, mine.size());
  EXPECT_EQ(" GMT", mine.substr(25));
  EXPECT_EQ(',', mine[3]);
  const std::string text = "HTTP/1.1 200 OK\r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\n\r\n";
  ASSERT_EQ(static_cast<int>(text.size()), unpack_prefix(res, text, text.size()));
  EXPECT_EQ(mine, res.exparam("Date"));
}

// Truncated, mutated and random input: never an over-read, never a result out of range.
TEST(HttpHead, TruncatedMutatedAndGarbageInput) {
  // The fixed seed makes a failing round come back with the same bytes on the next run.
  std::mt19937 rng(1234);
  const std::string seeds[] = {
      "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nA: b\r\n\r\nabc",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX: y\r\n\r\n4\r\nabcd\r\n",
  };
  // One head is fed growing prefixes of the text. The step is 1 below 16 bytes and then widens,
  // for example from 16 to 18 and from 32 to 35, which limits the number of calls. An ASSERT in
  // here leaves the lambda, not the test.
  auto check = [](qel::QEL_HTTP_HEADER& head, const std::string& text) {
    for (size_t n = 1; n <= text.size(); n += 1 + n / 16) {
      int rc = unpack_prefix(head, text, n);
      ASSERT_TRUE(rc >= 0 || rc == QEL_ERR_SYNTAX) << rc;
      if (rc < 0) return;
      ASSERT_LE(rc, static_cast<int>(n));
      // Once the head is finished, later calls must go on returning its length even though more
      // bytes are in view.
      if (head.is_unpack_finished()) {
        ASSERT_EQ(static_cast<uint32_t>(rc), head.header_length());
      }
    }
  };
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // Every third round uses random bytes, 1 to 200 of them. The others cut a seed to a random
    // length of at least 1 and change up to three bytes, so the input gets further into the parser
    // than noise would.
    if (round % 3 == 0) {
      text.resize(1 + rng() % 200);
      for (char& c : text) c = static_cast<char>(rng());
    } else {
      text = seeds[round % 2];
      text.resize(1 + rng() % text.size());
      for (int flips = rng() % 4; flips > 0; --flips) {
        // These are bytes that field and line parsing treats specially, plus some ordinary and
        // high ones. The size is reduced by one to keep the literal's closing NUL out of the
        // choice.
        static const char kTricky[] = "\r\n :\t%0aZ\x80\xff";
        text[rng() % text.size()] = kTricky[rng() % (sizeof(kTricky) - 1)];
      }
    }
    QEL_HTTP_REQUEST req;
    QEL_HTTP_RESPONSE res;
    // Both parsers get the same text, so each also meets the other's kind of first line.
    check(req, text);
    check(res, text);
  }
}

// ---- packing ----

TEST(HttpPack, RequestBytesAndLimits) {
  // Host is set before the length, yet Content-Length comes out first: fields are written in name
  // order. The name given as "host" is written as "Host", and the default Accept is sent too.
  QEL_HTTP_REQUEST req("/a?b=1", QEL_HTTP_REQUEST::METHOD_POST, 0x10001);
  req.exparam("host", "x");
  req.body_length(3);
  const std::string expected =
      "POST /a?b=1 HTTP/1.1\r\nAccept: */*\r\nContent-Length: 3\r\nHost: x\r\n\r\n";
  std::vector<char> buf(256, '#');
  ASSERT_EQ(static_cast<int>(expected.size()), req.pack(buf.data(), 256));
  EXPECT_EQ(expected, std::string(buf.data(), expected.size()));

  // Each buffer is allocated at the size passed in, so a write beyond it can be caught. An exact
  // fit succeeds, which shows that pack needs no room for a closing NUL, and any smaller size
  // gives QEL_ERR_NOMEM.
  for (int size = static_cast<int>(expected.size()); size >= 0; --size) {
    std::vector<char> exact(static_cast<size_t>(size ? size : 1));
    int rc = req.pack(exact.data(), size);
    if (size == static_cast<int>(expected.size()))
      EXPECT_EQ(size, rc);
    else
      EXPECT_EQ(QEL_ERR_NOMEM, rc) << size;
  }
  // One byte too small for the first line.
  std::vector<char> small(22);
  EXPECT_EQ(QEL_ERR_NOMEM, req.pack(small.data(), 22));
}

TEST(HttpPack, ResponseBytesAndRoundTrip) {
  // An empty reason is filled from the status table, a given one is kept as it is, and a status
  // the table lacks, such as 299 below, leaves it empty.
  QEL_HTTP_RESPONSE res("", 413, 0x10001);
  EXPECT_EQ("Request Entity Too Large", res.reason_);
  res.exparam("connection", "close");
  res.body_length(0);
  // The Date depends on when the response was made, so the expected text takes it from the head
  // itself.
  const std::string date = res.exparam("Date");
  const std::string expected = "HTTP/1.1 413 Request Entity Too Large\r\nConnection: close\r\n"
                               "Content-Length: 0\r\nDate: " + date + "\r\n\r\n";
  char buf[512];
  ASSERT_EQ(static_cast<int>(expected.size()), res.pack(buf, sizeof(buf)));
  EXPECT_EQ(expected, std::string(buf, expected.size()));

  QEL_HTTP_RESPONSE parsed;
  ASSERT_EQ(static_cast<int>(expected.size()), unpack_prefix(parsed, expected, expected.size()));
  EXPECT_EQ(413u, parsed.status_);
  EXPECT_EQ(res.reason_, parsed.reason_);
  // The parsed head does not take over the Date it received, so the maps can differ in that field.
  EXPECT_EQ(without_date(res.const_exparam()), without_date(parsed.const_exparam()));

  QEL_HTTP_RESPONSE custom("Fine", 200, 0x10000);
  EXPECT_EQ("Fine", custom.reason_);
  QEL_HTTP_RESPONSE unknown("", 299, 0x10001);
  EXPECT_EQ("", unknown.reason_);
}

// A line break in the target, the reason or any field would let a caller's text add lines of
// its own to the head: such a head is refused and nothing is written.
TEST(HttpPack, RefusesLineBreaks) {
  // The buffers start out filled with '#', so any other byte shows that part of a head was written
  // before the refusal.
  auto untouched = [](const std::vector<char>& buf) {
    for (char c : buf)
      if (c != '#') return false;
    return true;
  };
  // The rows place the break in the target, as CR LF and as a lone LF, then in a field value and
  // in a field name. A single CR or LF is enough for a refusal.
  std::vector<QEL_HTTP_REQUEST> requests;
  requests.emplace_back("/a\r\nX-Injected: 1", QEL_HTTP_REQUEST::METHOD_GET, 0x10001);
  requests.emplace_back("/a\n", QEL_HTTP_REQUEST::METHOD_GET, 0x10001);
  requests.emplace_back("/a", QEL_HTTP_REQUEST::METHOD_GET, 0x10001);
  requests.back().exparam("Cookie", "a\r\nSet-Cookie: b");
  requests.emplace_back("/a", QEL_HTTP_REQUEST::METHOD_GET, 0x10001);
  requests.back().exparam("Bad\rName", "v");
  for (const auto& req : requests) {
    std::vector<char> buf(512, '#');
    EXPECT_EQ(QEL_ERR_SYNTAX, req.pack(buf.data(), 512));
    EXPECT_TRUE(untouched(buf));
  }
  std::vector<QEL_HTTP_RESPONSE> responses;
  responses.emplace_back("OK\r\nX: 1", 200, 0x10001);
  responses.emplace_back("OK", 200, 0x10001);
  responses.back().exparam("Location", "/x\nY: z");
  for (const auto& res : responses) {
    std::vector<char> buf(512, '#');
    EXPECT_EQ(QEL_ERR_SYNTAX, res.pack(buf.data(), 512));
    EXPECT_TRUE(untouched(buf));
    // encode() must refuse the same heads as pack() and leave the block without readable bytes, so
    // a caller that sends the block's contents sends nothing.
    qel::RefBlock block;
    EXPECT_EQ(QEL_ERR_SYNTAX, res.encode(block));
    EXPECT_EQ(0u, block.length());
  }
}

TEST(HttpPack, EncodeIntoABlock) {
  // The Date was fixed when the response was made, so packing it twice gives equal bytes and the
  // two results can be compared directly.
  QEL_HTTP_RESPONSE res("", 200, 0x10001);
  char buf[256];
  int len = res.pack(buf, sizeof(buf));
  ASSERT_GT(len, 0);
  // The block starts without storage of its own from the caller; encode() provides at least 2048
  // bytes and sets the length to the packed size.
  qel::RefBlock block;
  ASSERT_EQ(len, res.encode(block));
  EXPECT_GE(block.capacity(), 2048u);
  ASSERT_EQ(static_cast<size_t>(len), block.length());
  EXPECT_EQ(0, memcmp(buf, block.rd_ptr(), static_cast<size_t>(len)));
}

TEST(HttpHead, HeadsMoveWithEveryField) {
  QEL_HTTP_RESPONSE from("Gone", 410, 0x10000);
  from.exparam("X-A", "1");
  from.body_length(4);
  const std::string text = "HTTP/1.1 200 OK\r\n\r\n";
  QEL_HTTP_RESPONSE to;
  // The target has finished a 19-byte head before it is assigned to, so it holds parse progress
  // that the move must replace.
  ASSERT_EQ(19, unpack_prefix(to, text, text.size()));
  to = std::move(from);
  EXPECT_EQ(410u, to.status_);
  EXPECT_EQ("Gone", to.reason_);
  EXPECT_EQ(0x10000u, to.version_);
  EXPECT_EQ("1", to.exparam("X-A"));
  EXPECT_EQ(4u, to.body_length());
  EXPECT_TRUE(to.has_body_length());
  // Progress moves along with the fields. If the old finished state stayed behind, the next unpack
  // would return 19 at once and the status would still be 410.
  EXPECT_FALSE(to.is_unpack_finished());
  EXPECT_EQ(0u, to.header_length());
  // A fresh head parses afresh after the move.
  ASSERT_EQ(19, unpack_prefix(to, text, text.size()));
  EXPECT_EQ(200u, to.status_);
}

// ---- tables ----

TEST(HttpTables, StatusTable) {
  // The table ends at the row whose code is 0, so code that walks it needs no count. The 41 real
  // rows have indexes 0 to 40, and row 41 is the end marker with an empty text and a null reason.
  int rows = 0;
  while (qel::hsc[rows].code != 0) {
    EXPECT_EQ(std::to_string(qel::hsc[rows].code), qel::hsc[rows].text);
    ASSERT_NE(nullptr, qel::hsc[rows].reason);
    ++rows;
  }
  EXPECT_EQ(41, rows);
  EXPECT_STREQ("", qel::hsc[41].text);
  EXPECT_EQ(nullptr, qel::hsc[41].reason);
  EXPECT_EQ(200u, qel::hsc[0].code);
  EXPECT_EQ(509u, qel::hsc[40].code);
  EXPECT_STREQ("Request Entity Too Large", qel::get_http_status_str(413));
  EXPECT_STREQ("Not Implemented", qel::get_http_status_str(501));
  EXPECT_STREQ("Switching Protocols", qel::get_http_status_str(101));
  // An unknown status gives an empty string rather than null, so the result can be used as text
  // without a check.
  EXPECT_STREQ("", qel::get_http_status_str(418));
}

TEST(HttpTables, MethodNames) {
  // The position in this list is the enum value, so a change in the order of the methods shows up
  // here.
  const char* names[] = {"UNKNOW", "GET", "POST", "PUT", "DELETE", "OPTIONS", "HEAD", "TRACE"};
  for (int m = 0; m < 8; ++m) {
    EXPECT_STREQ(names[m], QEL_HTTP_REQUEST::method_to_name(static_cast<QEL_HTTP_REQUEST::METHOD_E>(m)));
    EXPECT_EQ(m, QEL_HTTP_REQUEST::name_to_method(names[m]) ) << names[m];
  }
  // 8 is one past the last method and must map to the name for unknown instead of being used as an
  // index. In the other direction the name must match in upper case, and a null name is accepted
  // as unknown.
  EXPECT_STREQ("UNKNOW", QEL_HTTP_REQUEST::method_to_name(static_cast<QEL_HTTP_REQUEST::METHOD_E>(8)));
  EXPECT_EQ(QEL_HTTP_REQUEST::METHOD_UNKNOW, QEL_HTTP_REQUEST::name_to_method("get"));
  EXPECT_EQ(QEL_HTTP_REQUEST::METHOD_UNKNOW, QEL_HTTP_REQUEST::name_to_method("PATCH"));
  EXPECT_EQ(QEL_HTTP_REQUEST::METHOD_UNKNOW, QEL_HTTP_REQUEST::name_to_method(nullptr));
}

// ---- helpers ----

TEST(HttpUrl, EncodeAndDecode) {
  // A space becomes '+' and escapes are written with upper-case hex digits, while decoding takes
  // lower-case ones as well.
  EXPECT_EQ("a+b%2Fc", qel::http_urlencode("a b/c"));
  EXPECT_EQ("a b/c", qel::http_urldecode(std::string("a+b%2fc")));
  EXPECT_EQ("AZaz09-_.~", qel::http_urlencode("AZaz09-_.~"));
  // All 256 byte values are used, NUL included, so both directions must work by length. The round
  // trip also requires a literal '+' to be escaped, because an unescaped one would decode to a
  // space.
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  const std::string encoded = qel::http_urlencode(all);
  EXPECT_EQ(std::string::npos, encoded.find_first_not_of(
                                   "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~%+"));
  EXPECT_EQ(all, qel::http_urldecode(encoded));
}

// A cut escape at the end is kept as sent and nothing past the input is read.
TEST(HttpUrl, DecodeNeverReadsPastItsInput) {
  // An escape needs two more bytes behind the '%'. For "%4" the check 0 + 2 < 2 fails and the text
  // stays as it is; for "%41" 0 + 2 < 3 holds and the result is "A".
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"%", "%"}, {"ab%", "ab%"}, {"ab%4", "ab%4"}, {"%41", "A"}, {"x%4", "x%4"}};
  for (const auto& c : cases) {
    vexo_test::LogCapture capture;
    size_t n = strlen(c.in);
    std::unique_ptr<char[]> copy(new char[n]);
    memcpy(copy.get(), c.in, n);
    EXPECT_EQ(c.out, qel::http_urldecode(copy.get(), n)) << c.in;
    // In this table the rows whose output equals their input are those with a cut escape, so that
    // equality tells whether the log line is expected.
    bool cut = std::string(c.out) == c.in;
    EXPECT_EQ(cut, capture.contains("assertion failed for 'i + 2 < length'")) << c.in;
  }
  vexo_test::LogCapture capture;
  // '!' is not a hex digit: it is logged and counts as 0, so the escape yields 0 * 16 + 1, the
  // byte 0x01.
  EXPECT_EQ(std::string("\x01", 1), qel::http_urldecode(std::string("%!1")));
  EXPECT_TRUE(capture.contains("assertion failed for '0'"));
  // A null input gives an empty string even though the length claims 4 bytes.
  EXPECT_EQ("", qel::http_urldecode(nullptr, 4));
}

TEST(HttpUrl, PathPosition) {
  EXPECT_EQ(5, qel::http_getpath_pos("s://h/p"));
  EXPECT_EQ(-1, qel::http_getpath_pos("h/p"));
  EXPECT_EQ(16, qel::http_getpath_pos("http://localhost/index.html"));
  EXPECT_EQ(-1, qel::http_getpath_pos("http://localhost"));
}

std::string gunzip(const uint8_t* data, size_t len) {
  z_stream zs;
  memset(&zs, 0, sizeof(zs));
  // To zlib, 15 is the largest window and the added 16 asks for the gzip wrapper, so raw deflate
  // or zlib-wrapped data would be rejected.
  EXPECT_EQ(Z_OK, inflateInit2(&zs, 15 + 16));
  // Z_FINISH expects the whole output to fit in one call, so the tests must stay within 1 MiB of
  // unpacked data. total_out then cuts the string to its real length.
  std::string out(1 << 20, '\0');
  zs.next_in = const_cast<Bytef*>(data);
  zs.avail_in = static_cast<uInt>(len);
  zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(Z_STREAM_END, inflate(&zs, Z_FINISH));
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

TEST(HttpGzip, OneGzipMemberAndAFullDestination) {
  std::string body;
  for (int i = 0; i < 4000; ++i) body += static_cast<char>('a' + i % 7);
  std::vector<uint8_t> dest(body.size());
  // The length works both ways: it holds the room in the destination before the call and the bytes
  // written after it.
  size_t dest_len = dest.size();
  ASSERT_EQ(0, qel::http_gzip(dest.data(), &dest_len, reinterpret_cast<const uint8_t*>(body.data()),
                              body.size(), 9));
  // A gzip member has a 10-byte header and an 8-byte trailer, so a result that carries data must
  // be longer than 18 bytes. The first two bytes are the gzip signature.
  ASSERT_GT(dest_len, 18u);
  ASSERT_LT(dest_len, body.size());
  EXPECT_EQ(0x1f, dest[0]);
  EXPECT_EQ(0x8b, dest[1]);
  EXPECT_EQ(body, gunzip(dest.data(), dest_len));

  // Incompressible input does not fit a destination of its own size.
  std::mt19937 rng(7);
  std::string noise(2048, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  std::vector<uint8_t> small(noise.size());
  size_t small_len = small.size();
  // Random bytes do not shrink, and the wrapper adds its own 18, so 2048 bytes of room are too
  // few. The reported length must still not exceed the buffer, and a destination of size 0 fails
  // in the same way.
  EXPECT_EQ(Z_BUF_ERROR, qel::http_gzip(small.data(), &small_len,
                                        reinterpret_cast<const uint8_t*>(noise.data()), noise.size(), 0));
  EXPECT_LE(small_len, small.size());
  size_t none = 0;
  EXPECT_EQ(Z_BUF_ERROR, qel::http_gzip(small.data(), &none,
                                        reinterpret_cast<const uint8_t*>(noise.data()), noise.size(), 0));

  std::vector<uint8_t> empty_out(64);
  size_t empty_len = empty_out.size();
  // A null source is accepted when its length is 0, and the result is still a complete gzip member
  // that unpacks to nothing.
  ASSERT_EQ(0, qel::http_gzip(empty_out.data(), &empty_len, nullptr, 0, 0));
  EXPECT_EQ("", gunzip(empty_out.data(), empty_len));
}

TEST(HttpRequestBlock, BuildsHeadBodyAndTerminator) {
  qel::RefBlock out;
  const std::string body = "abc";
  // The caller's Content-Length of 99 is deliberately at odds with the 3-byte body: the builder
  // writes the real size, so the receiver finds the right end of the message.
  std::map<std::string, std::string> fields = {{"x-a", "b"}, {"content-length", "99"}};
  int rc = qel::_http_request(out, "/p", QEL_HTTP_REQUEST::METHOD_POST,
                              reinterpret_cast<const uint8_t*>(body.data()), body.size(), fields);
  const std::string head = "POST /p HTTP/1.1\r\nAccept: */*\r\nContent-Length: 3\r\nX-A: b\r\n\r\n";
  // The result is the length of the head alone, while the block's length covers head and body.
  ASSERT_EQ(static_cast<int>(head.size()), rc);
  // 32 bytes stay free in front of the head, so data can be put before it without moving the
  // message.
  EXPECT_EQ(32u, out.prespace());
  ASSERT_EQ(head.size() + 3, out.length());
  EXPECT_EQ(head + body, std::string(reinterpret_cast<const char*>(out.rd_ptr()), out.length()));
  // A zero byte follows the body but is not part of length(), so the block can be read as a C
  // string without the terminator being sent.
  EXPECT_EQ(0, out.rd_ptr()[out.length()]);

  // Without a body the builder still sends Content-Length: 0, even for GET.
  qel::RefBlock empty;
  rc = qel::_http_request(empty, "/", QEL_HTTP_REQUEST::METHOD_GET, nullptr, 0, {});
  const std::string get = "GET / HTTP/1.1\r\nAccept: */*\r\nContent-Length: 0\r\n\r\n";
  ASSERT_EQ(static_cast<int>(get.size()), rc);
  EXPECT_EQ(get, std::string(reinterpret_cast<const char*>(empty.rd_ptr()), empty.length()));
}

TEST(HttpRequestBlock, RefusesWhatCannotBePacked) {
  // One block serves both calls, and its length must be 0 after each, so a failed build leaves
  // nothing that could be sent by mistake.
  qel::RefBlock out;
  EXPECT_EQ(QEL_ERR_SYNTAX,
            qel::_http_request(out, "/a b\r\nX: y", QEL_HTTP_REQUEST::METHOD_GET, nullptr, 0, {}));
  EXPECT_EQ(0u, out.length());
  // The target is 1101 characters long and exceeds the room the builder has for the head, which is
  // reported as QEL_ERR_NOMEM instead of a shortened request.
  EXPECT_EQ(QEL_ERR_NOMEM, qel::_http_request(out, "/" + std::string(1100, 'a'),
                                                   QEL_HTTP_REQUEST::METHOD_GET, nullptr, 0, {}));
  EXPECT_EQ(0u, out.length());
}

}  // namespace
