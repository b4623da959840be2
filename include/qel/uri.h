// qel::uri: one URI text parsed once (uriparser), answering for its parts as views into its own
// copy of the text. A value class: movable, not copyable; one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel {

class uri {
 public:
  // Copies text and parses the copy (RFC 3986 URI or relative reference). Throws
  // std::invalid_argument with the message "Invalid URI: " followed by text when it does not parse.
  explicit uri(const std::string& text);
  // The views stay valid across a move; a moved-from uri answers as one without any part.
  uri(uri&& other) noexcept;
  uri& operator=(uri&& other) noexcept;
  uri(const uri&) = delete;
  uri& operator=(const uri&) = delete;
  ~uri();

  // Each test tells whether the part is present; the accessor of an absent part is empty. All
  // views point into this object's copy and live as long as it does.
  bool has_scheme() const;
  std::string_view scheme() const;  // without ":"
  bool has_user_info() const;
  std::string_view user_info() const;  // without the '@' that ends it
  bool has_host() const;
  std::string_view host() const;
  bool has_port() const;
  std::string_view port() const;
  // True when there is at least one path segment.
  bool has_path() const;
  // "/" without segments or with an empty first one; else from the first segment (with the '/'
  // in front of it, when there is one) to the end of the last: "/a/b", or "a/b" for a relative
  // reference.
  std::string_view path() const;
  bool has_query() const;
  std::string_view query() const;  // without "?"
  bool has_fragment() const;
  std::string_view fragment() const;  // without "#"

  // The query cut at each '&' into (name, value) at the first '='; an item without '=' has an
  // empty value; an empty item between two '&' counts, a '&' at the very end adds none. No
  // percent-decoding.
  std::vector<std::pair<std::string_view, std::string_view>> query_items() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel
