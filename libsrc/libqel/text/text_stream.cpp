// TEXT_HEADER: the field table and body length of a text message head, and the canonical field
// names. A head belongs to one thread at a time; the class constants are built at load and only
// read afterwards.
#include "qel/text_stream.h"

#include <stdlib.h>

#include "qel/qel_log.h"
#include "qel/qel_string.h"

static const char kFile[] = "libsrc/libqel/text/text_stream";

const std::string TEXT_HEADER::emptystr;
const std::string TEXT_HEADER::CONTENT_LENGTH("Content-Length");
const std::string TEXT_HEADER::TRANSFER_ENCODING("Transfer-Encoding");
const TEXT_HEADER::param_map TEXT_HEADER::special_case = {
    {"Sec-Websocket-Key", "Sec-WebSocket-Key"},
    {"Sec-Websocket-Accept", "Sec-WebSocket-Accept"},
};

TEXT_HEADER::TEXT_HEADER(TEXT_HEADER_E type)
    : type_(type), has_body_length_(false), header_length_(0), body_length_(0) {}

TEXT_HEADER::~TEXT_HEADER() {}

void TEXT_HEADER::exparam(const std::string& name, const std::string& value) {
  if (name.empty() || value.empty()) return;
  std::string key = qel::to_formula(name);
  if (key == CONTENT_LENGTH) {
    body_length(atoi(value.c_str()));
    return;
  }
  insert_canonical(std::move(key), value);
}

void TEXT_HEADER::insert_canonical(std::string key, const std::string& value) {
  if (value.empty()) return;
  auto repaired = special_case.find(key);
  if (repaired != special_case.end()) key = repaired->second;
  exparam_.emplace(std::move(key), value);  // the first occurrence wins
}

const std::string& TEXT_HEADER::exparam(const std::string& name) const {
  auto iter = exparam_.find(name);
  return iter == exparam_.end() ? emptystr : iter->second;
}

void TEXT_HEADER::body_length(int64_t n) {
  if (n < 0) {
    has_body_length_ = false;
    exparam_.erase(CONTENT_LENGTH);
    body_length_ = 0;
    return;
  }
  auto iter = exparam_.find(TRANSFER_ENCODING);
  QLG_CHECK(iter == exparam_.end() || qel::to_lower(iter->second) == "chunked", kFile, __LINE__);
  store_body_length(static_cast<uint64_t>(n));
}

void TEXT_HEADER::store_body_length(uint64_t n) {
  has_body_length_ = true;
  exparam_[CONTENT_LENGTH] = qel_string_format(32, "%llu", static_cast<unsigned long long>(n));
  body_length_ = static_cast<uint32_t>(n);
}

namespace qel {

// Field names are ASCII tokens: the case rules must not follow a locale the program may set.
static char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
static char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
static bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string to_formula(const std::string& text) {
  std::string out(text);
  bool word_start = true;
  for (char& c : out) {
    c = word_start ? ascii_upper(c) : ascii_lower(c);
    word_start = (c == '-' || ascii_space(c));
  }
  return out;
}

std::string to_lower(const std::string& text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace qel
