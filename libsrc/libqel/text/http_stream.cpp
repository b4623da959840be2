// HTTP/1.x heads: the incremental parser, the request and response first lines, the packers and
// the HTTP helper functions. A head belongs to one thread at a time (its stream's reactor
// thread); the tables are constant. Lines of this file below level 3 are not logged.
#include "qel/http_stream.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <zlib.h>

#include "libqel/text/http_stream_internal.h"
#include "qel/qel_error.h"
#include "qel/qel_log.h"
#include "qel/qel_mbpool.h"

namespace qel {

static const char kFile[] = "libsrc/libqel/text/http_stream";

static qel_loglevel http_stream_loglevel(3, kFile);

const char* const http_request_method[8] = {"UNKNOW", "GET",     "POST", "PUT",
                                            "DELETE", "OPTIONS", "HEAD", "TRACE"};

const http_status_code_t hsc[42] = {
    {200, "200", "OK"},
    {302, "302", "Found"},
    {404, "404", "Not Found"},
    {500, "500", "Internal Server Error"},
    {301, "301", "Moved Permanently"},
    {304, "304", "Not Modified"},
    {303, "303", "See Other"},
    {403, "403", "Forbidden"},
    {307, "307", "Temporary Redirect"},
    {401, "401", "Unauthorized"},
    {400, "400", "Bad Request"},
    {405, "405", "Method Not Allowed"},
    {408, "408", "Request Timeout"},
    {100, "100", "Continue"},
    {101, "101", "Switching Protocols"},
    {201, "201", "Created"},
    {202, "202", "Accepted"},
    {203, "203", "Non-Authoritative Information"},
    {204, "204", "No Content"},
    {205, "205", "Reset Content"},
    {206, "206", "Partial Content"},
    {300, "300", "Multiple Choices"},
    {305, "305", "Use Proxy"},
    {402, "402", "Payment Required"},
    {406, "406", "Not Acceptable"},
    {407, "407", "Proxy Authentication Required"},
    {409, "409", "Conflict"},
    {410, "410", "Gone"},
    {411, "411", "Length Required"},
    {412, "412", "Precondition Failed"},
    {413, "413", "Request Entity Too Large"},
    {414, "414", "Request-URI Too Long"},
    {415, "415", "Unsupported Media Type"},
    {416, "416", "Requested Range Not Satisfiable"},
    {417, "417", "Expectation Failed"},
    {501, "501", "Not Implemented"},
    {502, "502", "Bad Gateway"},
    {503, "503", "Service Unavailable"},
    {504, "504", "Gateway Timeout"},
    {505, "505", "HTTP Version Not Supported"},
    {509, "509", "Bandwidth Limit Exceeded"},
    {0, "", nullptr},
};

namespace {

const int kStatusRows = 41;

// Index of the first c in [0, len), or -1.
int find_char(const char* data, int len, char c) {
  const void* p = len > 0 ? memchr(data, c, static_cast<size_t>(len)) : nullptr;
  return p ? static_cast<int>(static_cast<const char*>(p) - data) : -1;
}

// Index of the first CR or LF in [0, len), or -1.
int find_line_end(const char* data, int len) {
  for (int i = 0; i < len; ++i)
    if (data[i] == '\r' || data[i] == '\n') return i;
  return -1;
}

int skip_blanks(const char* data, int len, int i) {
  while (i < len && (data[i] == ' ' || data[i] == '\t')) ++i;
  return i;
}

// Reads "HTTP/major.minor" at the start of token (what follows is ignored) into
// major << 16 | minor; false when the token does not start that way.
bool read_version(const char* token, int len, uint32_t* version) {
  if (len < 5 || memcmp(token, "HTTP/", 5) != 0) return false;
  int i = 5;
  uint32_t major = 0, minor = 0;
  int start = i;
  while (i < len && token[i] >= '0' && token[i] <= '9') major = major * 10 + (token[i++] - '0');
  if (i == start || i >= len || token[i] != '.') return false;
  start = ++i;
  while (i < len && token[i] >= '0' && token[i] <= '9') minor = minor * 10 + (token[i++] - '0');
  if (i == start) return false;
  *version = major << 16 | minor;
  return true;
}

// Step shared by both first lines once the line's text is consumed up to i: blanks, then exactly
// CR LF. The consumed length, 0 while the line end is not all in, or a syntax error.
int finish_line(const char* data, int len, int i) {
  i = skip_blanks(data, len, i);
  if (len - i < 2) return 0;
  if (data[i] != '\r' || data[i + 1] != '\n') return QEL_ERR_SYNTAX;
  return i + 2;
}

bool has_line_break(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

// A head whose first line or fields would carry CR or LF could smuggle lines of its own.
bool fields_break_lines(const TEXT_HEADER::param_map& fields) {
  for (const auto& f : fields)
    if (has_line_break(f.first) || has_line_break(f.second)) return true;
  return false;
}

// Writes the field lines and the closing empty line after the first line (pos bytes written):
// the total length, or QEL_ERR_NOMEM when a piece does not fit.
int pack_fields(const TEXT_HEADER::param_map& fields, char* buf, int size, int pos) {
  for (const auto& f : fields) {
    if (f.first.empty() || f.second.empty()) continue;
    int room = size - pos;
    int n = snprintf(buf + pos, static_cast<size_t>(room), "%s: %s\r\n", f.first.c_str(),
                     f.second.c_str());
    if (n < 0 || n >= room) return QEL_ERR_NOMEM;
    pos += n;
  }
  if (size - pos <= 1) return QEL_ERR_NOMEM;
  buf[pos++] = '\r';
  buf[pos++] = '\n';
  return pos;
}

// "%a, %d %b %Y %H:%M:%S GMT" in English whatever the process locale; false when now cannot be
// converted. Each thread formats a given second once.
bool http_date(std::string* out) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local time_t cached_second = -1;
  thread_local char cached[128];
  thread_local int cached_len = 0;
  time_t now = time(nullptr);
  if (now != cached_second) {
    struct tm tm;
    if (now == static_cast<time_t>(-1) || !gmtime_r(&now, &tm) || tm.tm_wday < 0 || tm.tm_wday > 6 ||
        tm.tm_mon < 0 || tm.tm_mon > 11)
      return false;
    int n = snprintf(cached, sizeof(cached), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                     tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                     tm.tm_sec);
    if (n <= 0 || n >= static_cast<int>(sizeof(cached))) return false;
    cached_len = n;
    cached_second = now;
  }
  out->assign(cached, static_cast<size_t>(cached_len));
  return true;
}

// A '%' escape digit: '0'-'9' count 0-9, a letter 10 plus its distance from 'A' or 'a';
// anything else is a logged check and counts 0.
int url_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return 10 + (c - 'A');
  if (c >= 'a' && c <= 'z') return 10 + (c - 'a');
  QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "0");
  return 0;
}

}  // namespace

const char* get_http_status_str(uint32_t code) {
  for (int i = 0; i < kStatusRows; ++i)
    if (hsc[i].code == code) return hsc[i].reason;
  return "";
}

// ---- QEL_HTTP_HEADER ----

QEL_HTTP_HEADER::QEL_HTTP_HEADER(TEXT_HEADER_E type)
    : TEXT_HEADER(type), parsed_length_(0), unpack_finished_(false) {
  if (type == TEXT_HEADER_REQUEST) {
    exparam_.emplace("Accept", "*/*");
  } else {
    std::string date;
    if (http_date(&date)) exparam_.emplace("Date", std::move(date));
  }
}

QEL_HTTP_HEADER::~QEL_HTTP_HEADER() {}

int QEL_HTTP_HEADER::unpack(HTTP_CGI_E mode, const void* data, int len) {
  if (!data || len < 1) return -1;
  if (mode != HTTP_CGI_PARSE || unpack_finished_) return static_cast<int>(parsed_length_);
  const char* text = static_cast<const char*>(data);
  if (parsed_length_ == 0) {
    int rc = parse_first_line(text, len);
    // A malformed first line is left to the caller's size limit.
    if (rc <= 0) return 0;
    parsed_length_ = static_cast<uint32_t>(rc);
  }
  if (parsed_length_ > static_cast<uint32_t>(len)) return static_cast<int>(parsed_length_);
  int rc = parse_param(text + parsed_length_, len - static_cast<int>(parsed_length_));
  if (rc < 0) return rc;
  return static_cast<int>(parsed_length_);
}

int QEL_HTTP_HEADER::parse_param(const char* data, int len) {
  if (unpack_finished_ || !data || len < 1) return static_cast<int>(parsed_length_);
  int state = 0;
  int complete = 0;  // bytes of the complete lines seen in this call
  int key_begin = -1, key_end = -1, value_begin = -1, value_end = -1;
  for (int i = 0; i < len; ++i) {
    const char c = data[i];
    switch (state) {
      case 0:  // name
        if (c == '\r' && key_begin < 0) {
          state = 3;
        } else if (c == ' ') {
        } else if (c == ':') {
          if (key_begin < 0) return QEL_ERR_SYNTAX;
          state = 1;
        } else {
          if (key_begin < 0) key_begin = i;
          key_end = i + 1;
        }
        break;
      case 1:  // value
        if (c == '\r') {
          state = 2;
        } else if (c != ' ') {
          if (value_begin < 0) value_begin = i;
          value_end = i + 1;
        }
        break;
      case 2: {  // the LF after a field line
        if (c != '\n') return QEL_ERR_SYNTAX;
        std::string value;
        if (value_begin >= 0) value.assign(data + value_begin, static_cast<size_t>(value_end - value_begin));
        int rc = store_field(std::string(data + key_begin, static_cast<size_t>(key_end - key_begin)), value);
        if (rc < 0) return rc;
        complete = i + 1;
        key_begin = key_end = value_begin = value_end = -1;
        state = 0;
        break;
      }
      default:  // 3: the LF of the empty line that ends the head
        if (c != '\n') return QEL_ERR_SYNTAX;
        unpack_finished_ = true;
        parsed_length_ += static_cast<uint32_t>(i + 1);
        header_length_ = parsed_length_;
        return static_cast<int>(parsed_length_);
    }
  }
  parsed_length_ += static_cast<uint32_t>(complete);
  return static_cast<int>(parsed_length_);
}

int QEL_HTTP_HEADER::store_field(const std::string& name, const std::string& value) {
  std::string key = to_formula(name);
  if (key != CONTENT_LENGTH) {
    insert_canonical(std::move(key), value);
    return 0;
  }
  // The body length decides where the next message starts: only plain digits within 32 bits,
  // and a repeat must state the same length.
  if (value.empty()) return QEL_ERR_SYNTAX;
  uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return QEL_ERR_SYNTAX;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > 0xFFFFFFFFull) return QEL_ERR_SYNTAX;
  }
  if (has_body_length_ && n != body_length_) return QEL_ERR_SYNTAX;
  body_length(static_cast<int64_t>(n));
  return 0;
}

const std::string& QEL_HTTP_HEADER::get_x_forward_for() const {
  static const std::string kName("X-Forwarded-For");
  return exparam(kName);
}

// ---- QEL_HTTP_REQUEST ----

QEL_HTTP_REQUEST::QEL_HTTP_REQUEST()
    : QEL_HTTP_HEADER(TEXT_HEADER_REQUEST), method_(METHOD_UNKNOW), version_(0) {}

QEL_HTTP_REQUEST::QEL_HTTP_REQUEST(const std::string& url, METHOD_E method, uint32_t version)
    : QEL_HTTP_HEADER(TEXT_HEADER_REQUEST), url_(url), method_(method), version_(version) {}

QEL_HTTP_REQUEST::~QEL_HTTP_REQUEST() {}

int QEL_HTTP_REQUEST::parse_first_line(const char* data, int len) {
  QLG_LOG(0, kFile, __LINE__, "len:%d", len);
  int space = find_char(data, len, ' ');
  if (space <= 0) return 0;
  method_ = METHOD_UNKNOW;
  for (int m = METHOD_GET; m <= METHOD_TRACE; ++m) {
    const char* name = http_request_method[m];
    if (strlen(name) == static_cast<size_t>(space) && strncasecmp(data, name, static_cast<size_t>(space)) == 0) {
      method_ = static_cast<METHOD_E>(m);
      break;
    }
  }
  int i = skip_blanks(data, len, space);
  int rc = parse_request_uri(data + i, len - i);
  return rc <= 0 ? rc : i + rc;
}

int QEL_HTTP_REQUEST::parse_request_uri(const char* data, int len) {
  QLG_LOG(0, kFile, __LINE__, "len:%d", len);
  int space = find_char(data, len, ' ');
  if (space <= 0) return 0;
  url_.assign(data, static_cast<size_t>(space));
  int i = skip_blanks(data, len, space);
  int end = find_line_end(data + i, len - i);
  if (end <= 0) return 0;
  if (end <= 3) return QEL_ERR_SYNTAX;
  uint32_t version;
  if (!read_version(data + i, end, &version)) return QEL_ERR_SYNTAX;
  version_ = version;
  return finish_line(data, len, i + end);
}

int QEL_HTTP_REQUEST::pack(char* buf, int size) const {
  QLG_LOG(0, kFile, __LINE__, "len:%d", size);
  if (has_line_break(url_) || fields_break_lines(exparam_)) return QEL_ERR_SYNTAX;
  if (!buf || size <= 0) return QEL_ERR_NOMEM;
  int n = snprintf(buf, static_cast<size_t>(size), "%s %s HTTP/%u.%u\r\n", method_to_name(method_),
                   url_.c_str(), version_ >> 16, version_ & 0xFFFF);
  if (n < 0 || n >= size) return QEL_ERR_NOMEM;
  return pack_fields(exparam_, buf, size, n);
}

const char* QEL_HTTP_REQUEST::method_to_name(METHOD_E method) {
  unsigned m = static_cast<unsigned>(method);
  return m < 8 ? http_request_method[m] : http_request_method[0];
}

QEL_HTTP_REQUEST::METHOD_E QEL_HTTP_REQUEST::name_to_method(const char* name) {
  if (!name) return METHOD_UNKNOW;
  for (int m = METHOD_GET; m <= METHOD_TRACE; ++m)
    if (strcmp(name, http_request_method[m]) == 0) return static_cast<METHOD_E>(m);
  return METHOD_UNKNOW;
}

// ---- QEL_HTTP_RESPONSE ----

QEL_HTTP_RESPONSE::QEL_HTTP_RESPONSE()
    : QEL_HTTP_HEADER(TEXT_HEADER_RESPONSE), status_(0), version_(0) {}

QEL_HTTP_RESPONSE::QEL_HTTP_RESPONSE(const std::string& reason, uint32_t status, uint32_t version)
    : QEL_HTTP_HEADER(TEXT_HEADER_RESPONSE), status_(status), reason_(reason), version_(version) {
  if (reason_.empty() && status_ != 0) reason_ = get_http_status_str(status_);
}

QEL_HTTP_RESPONSE::~QEL_HTTP_RESPONSE() {}

int QEL_HTTP_RESPONSE::parse_first_line(const char* data, int len) {
  int space = find_char(data, len, ' ');
  if (space <= 0) return 0;
  uint32_t version;
  if (read_version(data, space, &version)) version_ = version;
  int i = skip_blanks(data, len, space);
  int rc = parse_status_code(data + i, len - i);
  return rc <= 0 ? rc : i + rc;
}

int QEL_HTTP_RESPONSE::parse_status_code(const char* data, int len) {
  int space = find_char(data, len, ' ');
  if (space < 0) return 0;
  if (space != 3) return QEL_ERR_SYNTAX;
  char code[4] = {data[0], data[1], data[2], 0};
  status_ = static_cast<uint32_t>(atoi(code));
  int i = skip_blanks(data, len, space);
  int end = find_line_end(data + i, len - i);
  if (end < 0) return 0;  // the reason is still coming
  reason_.assign(data + i, static_cast<size_t>(end));
  return finish_line(data, len, i + end);
}

int QEL_HTTP_RESPONSE::pack(char* buf, int size) const {
  QLG_LOG(0, kFile, __LINE__, "len:%d", size);
  if (has_line_break(reason_) || fields_break_lines(exparam_)) return QEL_ERR_SYNTAX;
  if (!buf || size <= 0) return QEL_ERR_NOMEM;
  int n = snprintf(buf, static_cast<size_t>(size), "HTTP/%u.%u %u %s\r\n", version_ >> 16,
                   version_ & 0xFFFF, status_, reason_.c_str());
  if (n < 0 || n >= size) return QEL_ERR_NOMEM;
  return pack_fields(exparam_, buf, size, n);
}

int QEL_HTTP_RESPONSE::encode(RefBlock& block) const {
  static ObjectCounter counter("encode");
  if (block.empty()) block = BlockPool::acquire_dblock(2048, counter);
  size_t room = block.space();
  if (room == 0) return QEL_ERR_NOMEM;
  char* out = reinterpret_cast<char*>(block.wr_ptr_cow());
  if (!out) return QEL_ERR_NOMEM;
  int rc = pack(out, room > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(room));
  if (rc > 0) block.wr_ptr(rc);
  return rc;
}

// ---- helpers ----

std::string http_urlencode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string http_urldecode(const char* data, size_t length) {
  std::string out;
  if (!data) return out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    char c = data[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (!(i + 2 < length)) {
        // A cut escape stays as it was sent.
        QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "i + 2 < length");
        out.append(data + i, length - i);
        break;
      }
      out += static_cast<char>(url_digit(data[i + 1]) * 16 + url_digit(data[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string http_urldecode(const std::string& text) { return http_urldecode(text.data(), text.size()); }

int http_getpath_pos(const std::string& url) {
  int seen = 0;
  for (size_t i = 0; i < url.size(); ++i)
    if (url[i] == '/' && ++seen == 3) return static_cast<int>(i);
  return -1;
}

int http_gzip(uint8_t* dest, size_t* dest_len, const uint8_t* src, size_t src_len, int level) {
  (void)level;
  z_stream zs;
  memset(&zs, 0, sizeof(zs));
  int rc = deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) {
    *dest_len = 0;
    return rc;
  }
  const size_t kPiece = 1u << 30;  // zlib counts in 32 bits
  size_t in_left = src_len, out_left = *dest_len;
  zs.next_in = const_cast<Bytef*>(src);
  zs.next_out = dest;
  for (;;) {
    if (zs.avail_in == 0 && in_left > 0) {
      zs.avail_in = static_cast<uInt>(in_left < kPiece ? in_left : kPiece);
      in_left -= zs.avail_in;
    }
    if (zs.avail_out == 0 && out_left > 0) {
      zs.avail_out = static_cast<uInt>(out_left < kPiece ? out_left : kPiece);
      out_left -= zs.avail_out;
    }
    rc = deflate(&zs, in_left > 0 ? Z_NO_FLUSH : Z_FINISH);
    if (rc != Z_OK || (zs.avail_out == 0 && out_left == 0)) break;
  }
  *dest_len = static_cast<size_t>(zs.next_out - dest);
  deflateEnd(&zs);
  if (rc == Z_STREAM_END) return 0;
  // Z_OK here means the output ran full before the member was finished.
  return rc == Z_OK ? Z_BUF_ERROR : rc;
}

int _http_request(RefBlock& out, const std::string& url, QEL_HTTP_REQUEST::METHOD_E method,
                  const uint8_t* body, size_t body_len,
                  const std::map<std::string, std::string>& fields) {
  static ObjectCounter counter("_http_request");
  const size_t kHeadRoom = 32, kHeadLimit = 1024;
  QEL_HTTP_REQUEST request(url, method, 0x10001);
  for (const auto& f : fields) request.exparam(f.first, f.second);
  request.body_length(static_cast<int64_t>(body_len));
  out = RefBlock();
  RefBlock block = BlockPool::acquire_dblock(kHeadRoom + kHeadLimit + body_len + 1, counter);
  if (block.capacity() < kHeadRoom + kHeadLimit + body_len + 1) return QEL_ERR_NOMEM;
  block.preserv(kHeadRoom);
  char* head = reinterpret_cast<char*>(block.wr_ptr_cow());
  if (!head) return QEL_ERR_NOMEM;
  int rc = request.pack(head, static_cast<int>(kHeadLimit));
  if (rc < 0) return rc;
  block.wr_ptr(rc);
  if (body_len > 0 && block.copy(body, body_len) != body_len) return QEL_ERR_NOMEM;
  *block.wr_ptr_cow() = 0;  // behind the data, not counted
  out = std::move(block);
  return rc;
}

}  // namespace qel
