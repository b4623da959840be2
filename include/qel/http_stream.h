// HTTP/1.x message heads: the incremental head parser (qel::QEL_HTTP_HEADER), the request and
// response heads with their first lines and packers, and the small HTTP helpers (URL coding,
// gzip of a body, the method and status tables). Nothing here touches a socket; the HTTP and
// WebSocket streams feed and use these objects on their reactor thread. A head belongs to one
// thread at a time; the tables are constant and may be read from any thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "qel/qel_dblock.h"
#include "qel/text_stream.h"

namespace qel {

// How a head parser treats the bytes it is given. Only HTTP_CGI_PARSE parses; any other mode
// leaves the head as it is and unpack answers the bytes consumed so far.
enum HTTP_CGI_E { HTTP_CGI_PARSE = 0, HTTP_CGI_PASS = 1 };

// The HTTP head: first line, field lines, empty line. The parser is incremental: it is handed
// everything buffered so far, consumes complete lines only, and re-scans just the unfinished
// line on the next call; it never copies the caller's bytes.
class QEL_HTTP_HEADER : public TEXT_HEADER {
 public:
  // A request starts with the field "Accept" = "*/*", a response with "Date" = now (UTC).
  explicit QEL_HTTP_HEADER(TEXT_HEADER_E type);
  QEL_HTTP_HEADER(const QEL_HTTP_HEADER&) = default;
  QEL_HTTP_HEADER(QEL_HTTP_HEADER&&) = default;
  QEL_HTTP_HEADER& operator=(const QEL_HTTP_HEADER&) = default;
  QEL_HTTP_HEADER& operator=(QEL_HTTP_HEADER&&) = default;
  virtual ~QEL_HTTP_HEADER();

  // Parses the first line at the start of data: the consumed length (line end included), 0 when
  // the line is not complete yet, QEL_ERR_SYNTAX (0x81010006) when it is malformed.
  virtual int parse_first_line(const char* data, int len) = 0;
  // Writes the head as text into buf: its length (no terminating zero), 0x81010001 when it does
  // not fit, 0x81010006 when the first line or a field holds CR or LF (nothing is written).
  virtual int pack(char* buf, int size) const = 0;

  // Runs the parser over all len buffered bytes, the head's start at data. -1 for no data
  // (null or len < 1); 0 while the first line is incomplete or malformed (a size limit of the
  // caller decides about the latter); else the bytes of the head consumed so far (the head
  // length once is_unpack_finished()); a negative code for a malformed field line or a
  // "Content-Length" that is not plain digits, exceeds 32 bits or repeats with another value.
  // Once the head is finished later calls change nothing and answer the head length.
  int unpack(HTTP_CGI_E mode, const void* data, int len);
  bool is_unpack_finished() const { return unpack_finished_; }
  // Parses field lines from data (the bytes after the consumed part); advances the consumed
  // length over complete lines; same result convention as unpack.
  int parse_param(const char* data, int len);
  // The "X-Forwarded-For" value, or the empty string.
  const std::string& get_x_forward_for() const;

 protected:
  uint32_t parsed_length_;  // bytes of complete lines consumed so far
  bool unpack_finished_;    // the empty line that ends the head has been read

 private:
  // Stores one parsed field line; a negative code for a "Content-Length" that would frame the
  // body wrongly (not plain digits, above 32 bits, or a second, different length).
  int store_field(const std::string& name, const std::string& value);
};

// A request head. url_, method_ and version_ are plain data: set them before pack.
class QEL_HTTP_REQUEST : public QEL_HTTP_HEADER {
 public:
  // Indexes http_request_method.
  enum METHOD_E {
    METHOD_UNKNOW = 0,
    METHOD_GET = 1,
    METHOD_POST = 2,
    METHOD_PUT = 3,
    METHOD_DELETE = 4,
    METHOD_OPTIONS = 5,
    METHOD_HEAD = 6,
    METHOD_TRACE = 7,
  };

  // Method and version 0, empty url.
  QEL_HTTP_REQUEST();
  QEL_HTTP_REQUEST(const std::string& url, METHOD_E method, uint32_t version);
  QEL_HTTP_REQUEST(const QEL_HTTP_REQUEST&) = default;
  QEL_HTTP_REQUEST(QEL_HTTP_REQUEST&&) = default;
  QEL_HTTP_REQUEST& operator=(const QEL_HTTP_REQUEST&) = default;
  QEL_HTTP_REQUEST& operator=(QEL_HTTP_REQUEST&&) = default;
  virtual ~QEL_HTTP_REQUEST();

  // "METHOD target HTTP/x.y" CR LF. An unknown method is no error (method_ stays 0).
  int parse_first_line(const char* data, int len) override;
  // The part after the method: target, version and line end; same results.
  int parse_request_uri(const char* data, int len);
  int pack(char* buf, int size) const override;

  // The table name; 8 and above give "UNKNOW".
  static const char* method_to_name(METHOD_E method);
  // Exact, case-sensitive match with GET..TRACE; null or no match gives METHOD_UNKNOW.
  static METHOD_E name_to_method(const char* name);

  std::string url_;   // the request target as sent
  METHOD_E method_;
  uint32_t version_;  // major << 16 | minor; 0x10001 is HTTP/1.1
};

// A response head. status_, reason_ and version_ are plain data: set them before pack.
class QEL_HTTP_RESPONSE : public QEL_HTTP_HEADER {
 public:
  // Status and version 0, empty reason.
  QEL_HTTP_RESPONSE();
  // An empty reason with a non-zero status takes the status table's text.
  QEL_HTTP_RESPONSE(const std::string& reason, uint32_t status, uint32_t version);
  QEL_HTTP_RESPONSE(const QEL_HTTP_RESPONSE&) = default;
  QEL_HTTP_RESPONSE(QEL_HTTP_RESPONSE&&) = default;
  QEL_HTTP_RESPONSE& operator=(const QEL_HTTP_RESPONSE&) = default;
  QEL_HTTP_RESPONSE& operator=(QEL_HTTP_RESPONSE&&) = default;
  virtual ~QEL_HTTP_RESPONSE();

  // "HTTP/x.y SSS reason" CR LF; the status must be exactly three characters.
  int parse_first_line(const char* data, int len) override;
  // The part after the version: status, reason and line end; same results.
  int parse_status_code(const char* data, int len);
  int pack(char* buf, int size) const override;
  // Packs the head into block's free space (an empty block first gets a 2048-byte pool block)
  // and advances its write position: the packed length, or the packer's error.
  int encode(RefBlock& block) const;

  uint32_t status_;
  std::string reason_;
  uint32_t version_;  // major << 16 | minor
};

// Method names indexed by QEL_HTTP_REQUEST::METHOD_E: "UNKNOW", "GET", ... "TRACE".
extern const char* const http_request_method[8];

// One row of the status table: code, code as three decimal digits, reason.
struct http_status_code_t {
  uint32_t code;
  const char* text;
  const char* reason;
};
// 41 rows, then the terminating row {0, "", null}.
extern const http_status_code_t hsc[42];

// Letters, digits and "-_.~" stay; a space becomes "+"; every other byte "%XX" (upper case).
std::string http_urlencode(const std::string& text);
// "+" becomes a space, "%xy" the byte it names; other bytes are copied. A '%' with fewer than two
// bytes after it is copied as it stands with the rest of the input (logged check); a non-hex
// digit counts 0 (logged check). Never reads past data + len.
std::string http_urldecode(const char* data, size_t len);
std::string http_urldecode(const std::string& text);
// The position of the third '/' (the one that starts the path of an absolute URL), or -1.
int http_getpath_pos(const std::string& url);
// Compresses src into dest as one gzip member (zlib default compression). On entry *dest_len is
// the room in dest, on return the bytes written. 0 when the whole member fit, else zlib's code
// (Z_BUF_ERROR for a full dest). level is not used.
int http_gzip(uint8_t* dest, size_t* dest_len, const uint8_t* src, size_t src_len, int level);

}  // namespace qel
