// The generic text head of a message: a field table ordered by canonical name and a stated body
// length. A head belongs to one thread at a time (the reactor thread of the stream that parses or
// writes it); nothing in it is locked.
#pragma once

#include <stdint.h>

#include <map>
#include <string>

#include "qel/qel_object.h"

// Field names are kept in canonical form (qel::to_formula), so every lookup uses it:
// "Content-Length", "Transfer-Encoding", "Sec-WebSocket-Key", "X-Forwarded-For", ...
class TEXT_HEADER : public virtual qel::Object {
 public:
  enum TEXT_HEADER_E { TEXT_HEADER_REQUEST = 1, TEXT_HEADER_RESPONSE = 2 };
  typedef std::map<std::string, std::string> param_map;

  static const std::string emptystr;
  static const std::string CONTENT_LENGTH;     // "Content-Length"
  static const std::string TRANSFER_ENCODING;  // "Transfer-Encoding"
  // Capitalisation repairs applied after canonical formatting ("Sec-Websocket-Key" becomes
  // "Sec-WebSocket-Key", "Sec-Websocket-Accept" becomes "Sec-WebSocket-Accept").
  static const param_map special_case;

  explicit TEXT_HEADER(TEXT_HEADER_E type);
  TEXT_HEADER(const TEXT_HEADER&) = default;
  TEXT_HEADER(TEXT_HEADER&&) = default;
  TEXT_HEADER& operator=(const TEXT_HEADER&) = default;
  TEXT_HEADER& operator=(TEXT_HEADER&&) = default;
  virtual ~TEXT_HEADER();

  TEXT_HEADER_E type() const { return type_; }

  // Stores one field under the canonical form of name. An empty name or value stores nothing;
  // an existing field keeps its first value. "Content-Length" is not stored directly: it becomes
  // body_length(atoi(value)).
  void exparam(const std::string& name, const std::string& value);
  // The value stored under exactly this (canonical) name, or emptystr.
  const std::string& exparam(const std::string& name) const;
  // The whole table, in byte order of the names.
  const param_map& const_exparam() const { return exparam_; }

  // n < 0 forgets the stated length (the field goes, the length becomes 0); otherwise n is
  // stated, "Content-Length" replaced by its decimal text and the length set.
  void body_length(int64_t n);
  uint32_t body_length() const { return body_length_; }
  bool has_body_length() const { return has_body_length_; }
  uint32_t header_length() const { return header_length_; }

 protected:
  // Stores value under key, which is already canonical and not "Content-Length"; an empty value
  // stores nothing, an existing field keeps its value.
  void insert_canonical(std::string key, const std::string& value);
  // States the length n as body_length(n) does, without its check: for a received head, whose
  // fields are the peer's and are judged by the stream that frames the message.
  void store_body_length(uint64_t n);

  TEXT_HEADER_E type_;
  param_map exparam_;
  bool has_body_length_;
  uint32_t header_length_;  // first line, field lines and the closing empty line
  uint32_t body_length_;    // 0 when none was stated
};

namespace qel {

// Upper-cases the first character and each one that follows '-' or white space, lower-cases the
// rest (ASCII rules, whatever the locale): "content-length" and "CONTENT-LENGTH" both give
// "Content-Length".
std::string to_formula(const std::string& text);
// ASCII letters lower-cased; other bytes stay.
std::string to_lower(const std::string& text);

}  // namespace qel
