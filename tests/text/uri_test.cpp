// qel::uri: the parts of a table of URIs, the path and query rules, refusal of unparsable text,
// and moves that keep the views valid.
#include "qel/uri.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

static_assert(!std::is_copy_constructible<qel::uri>::value, "a uri owns its parse");
static_assert(!std::is_copy_assignable<qel::uri>::value, "a uri owns its parse");
static_assert(std::is_nothrow_move_constructible<qel::uri>::value, "a uri moves");
static_assert(std::is_nothrow_move_assignable<qel::uri>::value, "a uri moves");

// Absent parts are written as null.
struct Case {
  const char* text;
  const char* scheme;
  const char* user_info;
  const char* host;
  const char* port;
  const char* path;  // what path() gives
  bool has_path;
  // Null means no question mark at all, while "" means one with nothing after it, as in "/a/b?".
  const char* query;
  const char* fragment;
};

// The rows also fix that an IPv6 host loses its brackets, that doubled slashes stay in the path,
// and that "mailto:x@y" has a path but no user info or host.
const Case kCases[] = {
    {"tcp://h:80/a/b?x=1&y#f", "tcp", nullptr, "h", "80", "/a/b", true, "x=1&y", "f"},
    {"tcp://h:80", "tcp", nullptr, "h", "80", "/", false, nullptr, nullptr},
    {"http://u:p@example.com/", "http", "u:p", "example.com", nullptr, "/", true, nullptr, nullptr},
    {"http://[::1]:8080/x", "http", nullptr, "::1", "8080", "/x", true, nullptr, nullptr},
    {"http://127.0.0.1/a/", "http", nullptr, "127.0.0.1", nullptr, "/a/", true, nullptr, nullptr},
    {"/a//b/", nullptr, nullptr, nullptr, nullptr, "/a//b/", true, nullptr, nullptr},
    {"a/b", nullptr, nullptr, nullptr, nullptr, "a/b", true, nullptr, nullptr},
    {"/a/b?", nullptr, nullptr, nullptr, nullptr, "/a/b", true, "", nullptr},
    {"mailto:x@y", "mailto", nullptr, nullptr, nullptr, "x@y", true, nullptr, nullptr},
    {"http://h?q#", "http", nullptr, "h", nullptr, "/", false, "q", ""},
    {"", nullptr, nullptr, nullptr, nullptr, "/", false, nullptr, nullptr},
};

// An absent part must report false and also read as an empty view; a null want checks both.
void expect_part(bool has, std::string_view got, const char* want, const char* what, const char* text) {
  EXPECT_EQ(want != nullptr, has) << what << " of " << text;
  EXPECT_EQ(want ? want : "", got) << what << " of " << text;
}

TEST(Uri, Parts) {
  for (const auto& c : kCases) {
    qel::uri u(c.text);
    expect_part(u.has_scheme(), u.scheme(), c.scheme, "scheme", c.text);
    expect_part(u.has_user_info(), u.user_info(), c.user_info, "user info", c.text);
    expect_part(u.has_host(), u.host(), c.host, "host", c.text);
    expect_part(u.has_port(), u.port(), c.port, "port", c.text);
    expect_part(u.has_query(), u.query(), c.query, "query", c.text);
    expect_part(u.has_fragment(), u.fragment(), c.fragment, "fragment", c.text);
    // The path skips expect_part because an absent one reads "/" and not empty.
    EXPECT_EQ(c.has_path, u.has_path()) << c.text;
    EXPECT_EQ(c.path, u.path()) << c.text;
  }
}

using Items = std::vector<std::pair<std::string_view, std::string_view>>;

// Items split at each "&" and then at the first "=", so "a=b=c" gives a and "b=c". An empty piece
// between separators counts as an item, but a trailing "&" adds none. Nothing is decoded: "%41"
// and "+" come back as written.
TEST(Uri, QueryItems) {
  struct QCase {
    const char* text;
    Items items;
  } cases[] = {
      {"tcp://h:80/a/b?x=1&y#f", {{"x", "1"}, {"y", ""}}},
      {"/p?a=1&&b=2", {{"a", "1"}, {"", ""}, {"b", "2"}}},
      {"/p?a=1&", {{"a", "1"}}},
      {"/p?a=b=c&%41=+", {{"a", "b=c"}, {"%41", "+"}}},
      {"/p?&", {{"", ""}}},
      {"/p?", {}},
      {"/p", {}},
  };
  // The items are views into the temporary uri, which lives until the end of this full expression,
  // long enough for the comparison.
  for (const auto& c : cases) EXPECT_EQ(c.items, qel::uri(c.text).query_items()) << c.text;
}

TEST(Uri, UnparsableTextThrows) {
  // In turn: a space in the scheme, a space in the path, an unclosed bracket and a percent sign
  // without hex digits.
  for (const char* text : {"ht tp://h/", "http://h/a b", "http://[::1/", "%zz"}) {
    try {
      qel::uri u(text);
      ADD_FAILURE() << text << " parsed";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string("Invalid URI: ") + text, e.what());
    }
  }
}

// The views point into the object's own copy, which moves with it.
TEST(Uri, MovesKeepTheViews) {
  std::string text = "ws://host:9/p?k=v";
  qel::uri a(text);
  std::string_view host = a.host();
  // Overwriting the caller's string at the same length would show up as x's in any view that still
  // pointed into it.
  text.assign(text.size(), 'x');
  qel::uri b(std::move(a));
  EXPECT_EQ("host", host);
  EXPECT_EQ("host", b.host());
  // Equal addresses show that the move handed over the buffer itself, which is why the view taken
  // from a still reads "host".
  EXPECT_EQ(host.data(), b.host().data());
  EXPECT_FALSE(a.has_host());  // NOLINT(bugprone-use-after-move): a moved-from uri has no parts
  EXPECT_EQ("/", a.path());
  EXPECT_TRUE(a.query_items().empty());

  qel::uri c("http://other/");
  // The target already holds a parse, so its old host and path must give way to the moved ones.
  c = std::move(b);
  EXPECT_EQ("host", c.host());
  EXPECT_EQ("/p", c.path());
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ((Items{{"k", "v"}}), c.query_items());
}

}  // namespace
