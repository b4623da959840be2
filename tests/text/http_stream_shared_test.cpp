// A linked program reaches the HTTP heads, the text head outside namespace qel and qel::uri
// through libvexo.so.1's exports.
#include <gtest/gtest.h>

#include <string>

#include "qel/http_stream.h"
#include "qel/uri.h"

namespace {

TEST(HttpStreamShared, HeadsAndUriAreExported) {
  const std::string text = "GET /a?b=1 HTTP/1.1\r\ncontent-length: 0\r\n\r\n";
  auto* req = new qel::QEL_HTTP_REQUEST;
  qel::SmartPtr<qel::QEL_HTTP_REQUEST> hold(req);
  ASSERT_EQ(static_cast<int>(text.size()), req->unpack(qel::HTTP_CGI_PARSE, text.data(), static_cast<int>(text.size())));
  TEXT_HEADER* base = req;
  EXPECT_NE(nullptr, dynamic_cast<qel::QEL_HTTP_HEADER*>(base));
  EXPECT_EQ("0", base->exparam(TEXT_HEADER::CONTENT_LENGTH));
  EXPECT_EQ("/a?b=1", req->url_);
  EXPECT_STREQ("OK", qel::hsc[0].reason);

  qel::uri u("http://localhost:8080" + req->url_);
  EXPECT_EQ("8080", u.port());
  EXPECT_EQ("b", u.query_items().at(0).first);
}

}  // namespace
