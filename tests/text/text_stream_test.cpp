// The text head's field table: canonical names, first occurrence wins, the stated body length
// and its Transfer-Encoding check; canonical formatting itself.
#include "qel/text_stream.h"

#include <gtest/gtest.h>

#include <string>

#include "support/log_capture.h"

namespace {

// Case is forced per word: the first letter and each letter after a hyphen or space go up, the
// rest go down, so "a b-c" gives "A B-C".
TEST(TextHeader, CanonicalNames) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"content-length", "Content-Length"}, {"X-FORWARDED-FOR", "X-Forwarded-For"},
      {"hOST", "Host"},                     {"a b-c", "A B-C"},
      {"-x", "-X"},                         {"", ""},
      {"sec-websocket-key", "Sec-Websocket-Key"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, qel::to_formula(c.in)) << c.in;
  EXPECT_EQ("abc-d e", qel::to_lower("AbC-D E"));
}

TEST(TextHeader, FieldTable) {
  TEXT_HEADER head(TEXT_HEADER::TEXT_HEADER_REQUEST);
  head.exparam("via", "first");
  head.exparam("VIA", "second");
  // An empty name and, on the next line, an empty value are both dropped without an entry.
  head.exparam("", "no name");
  head.exparam("Empty", "");
  head.exparam("sec-websocket-accept", "acc");
  head.exparam("SEC-WEBSOCKET-KEY", "key");
  EXPECT_EQ("first", head.exparam("Via"));
  EXPECT_EQ("", head.exparam("via"));  // lookups take the canonical name
  // These two names are kept with a capital S in "WebSocket", though to_formula alone gives
  // "Sec-Websocket-Key".
  EXPECT_EQ("acc", head.exparam("Sec-WebSocket-Accept"));
  EXPECT_EQ("key", head.exparam("Sec-WebSocket-Key"));
  // Comparing addresses shows that a missing field yields the shared emptystr object and not a
  // temporary.
  EXPECT_EQ(&TEXT_HEADER::emptystr, &head.exparam("Empty"));
  // Via and the two WebSocket fields remain; the second "VIA" added nothing.
  EXPECT_EQ(3u, head.const_exparam().size());
  EXPECT_EQ(TEXT_HEADER::TEXT_HEADER_REQUEST, head.type());
}

TEST(TextHeader, BodyLength) {
  TEXT_HEADER head(TEXT_HEADER::TEXT_HEADER_RESPONSE);
  EXPECT_FALSE(head.has_body_length());
  head.exparam("content-length", "5");
  EXPECT_TRUE(head.has_body_length());
  EXPECT_EQ(5u, head.body_length());
  EXPECT_EQ("5", head.exparam(TEXT_HEADER::CONTENT_LENGTH));
  // The mask keeps the low 32 bits, 1912276171. Unlike exparam, this setter replaces the "5"
  // already stored.
  head.body_length(1234567890123LL & 0xFFFFFFFF);
  EXPECT_EQ(std::to_string(1234567890123LL & 0xFFFFFFFF), head.exparam("Content-Length"));
  head.body_length(0);
  EXPECT_EQ("0", head.exparam("Content-Length"));
  EXPECT_TRUE(head.has_body_length());
  // A negative length erases the field. The getter then returns 0, as it does for a stated zero,
  // so only has_body_length tells them apart.
  head.body_length(-1);
  EXPECT_FALSE(head.has_body_length());
  EXPECT_EQ(0u, head.body_length());
  EXPECT_EQ(0u, head.const_exparam().count("Content-Length"));
}

TEST(TextHeader, LengthBesideAnEncodingOtherThanChunked) {
  // This is the asserted condition as the log prints it, so rewording that assertion breaks the
  // match.
  const std::string check =
      "assertion failed for 'iter == exparam_.end() || qel::to_lower(iter->second) == \"chunked\"'";
  vexo_test::LogCapture capture;
  TEXT_HEADER chunked(TEXT_HEADER::TEXT_HEADER_RESPONSE);
  chunked.exparam("Transfer-Encoding", "Chunked");
  chunked.body_length(3);
  // This has to run before the gzip case, whose failure lands in the same capture.
  EXPECT_FALSE(capture.contains(check));
  TEXT_HEADER gzip(TEXT_HEADER::TEXT_HEADER_RESPONSE);
  gzip.exparam("transfer-encoding", "gzip");
  gzip.body_length(3);
  EXPECT_TRUE(capture.contains("{libsrc/libqel/text/text_stream:"));
  EXPECT_TRUE(capture.contains(check));
  EXPECT_EQ(3u, gzip.body_length());  // stored all the same
}

}  // namespace
