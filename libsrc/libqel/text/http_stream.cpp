// HTTP/1.x heads (the incremental parser, the first lines, the packers, the HTTP helpers) and the
// stream filters built on them: the HTTP server stream with its lingering close, the WebSocket
// frame engine, the WebSocket server and client streams and the HTTP client stream. A head
// belongs to one thread at a time; every stream runs on its transport's reactor thread and keeps
// no lock; only the server stream's settings are shared (atomics, trusted proxies under
// g_proxy_mutex). Lines of this file below level 3 are not logged.
#include "qel/http_stream.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <atomic>
#include <mutex>
#include <set>

#include "libqel/text/http_stream_internal.h"
#include "qel/qel_digest.h"
#include "qel/qel_encode.h"
#include "qel/qel_error.h"
#include "qel/qel_log.h"
#include "qel/qel_logger.h"
#include "qel/qel_mbpool.h"
#include "qel/qel_string.h"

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

// The bytes a field line may not carry outside its line end: C0 controls and DEL.
bool is_control(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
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
        } else if (c == ':') {
          if (key_begin < 0) return QEL_ERR_SYNTAX;
          state = 1;
        } else if (is_control(c) || c == ' ' || c == '\t') {
          // A line that starts with white space (a folded line), a name holding white space or
          // a control byte, white space before the colon, or a line without any colon: a peer
          // that unfolds, trims or drops such lines would read other fields or another body
          // length than this parser, so the whole head is refused.
          return QEL_ERR_SYNTAX;
        } else {
          if (key_begin < 0) key_begin = i;
          key_end = i + 1;
        }
        break;
      case 1:  // value
        if (c == '\r') {
          state = 2;
        } else if (c == ' ' || c == '\t') {
          // Optional white space around a value is space or tab; inside it both stay.
        } else if (is_control(c)) {
          // NUL, DEL or a lone LF: never handed on inside a value.
          return QEL_ERR_SYNTAX;
        } else {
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
  if (key == TRANSFER_ENCODING && !value.empty()) {
    // Repeated lines form one list of codings, in order: the last one decides the framing.
    auto iter = exparam_.find(key);
    if (iter != exparam_.end()) {
      iter->second += ", " + value;
      return 0;
    }
  }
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
  store_body_length(n);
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

// ---- HTTP server stream ----

namespace qel {

namespace {

std::atomic<unsigned> g_max_body_length(8388608);
std::atomic<unsigned> g_linger_timeout_ms(5000);
std::atomic<unsigned> g_linger_max_bytes(1048576);
std::mutex g_proxy_mutex;                  // guards g_trusted_proxies
std::set<std::string> g_trusted_proxies;   // under g_proxy_mutex

const size_t kAckHeadLimit = 1024;
const size_t kGzipThreshold = 1024;
// The receive buffer stays below the block limit of 2^31 bytes with its head room.
const uint64_t kMaxMessage = 0x7FFF0000ull;

// Moves block's data to start at pos behind its head room; a block shared with another holder
// is copied instead (the other holder keeps its bytes).
void compact(RefBlock& block, size_t pos) {
  if (block.is_fullown()) {
    block.crunch(pos);
    return;
  }
  static ObjectCounter counter("compact");
  RefBlock fresh = BlockPool::acquire_dblock(pos + block.length(), counter);
  if (fresh.capacity() < pos + block.length()) {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "false");
    return;
  }
  fresh.preserv(pos);
  if (block.length() > 0) fresh.copy(block.rd_ptr(), block.length());
  block = std::move(fresh);
}

// Empties block keeping its head room, or lets a shared block go: bytes someone else holds are
// never seen again here.
void drop_data(RefBlock& block, size_t head_room) {
  if (block.capacity() == 0) return;
  if (block.is_fullown()) {
    block.reset(head_room);
  } else {
    block = RefBlock();
  }
}

std::string trim_blanks(const std::string& text) {
  size_t b = text.find_first_not_of(" \t"), e = text.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
}

// True when the comma-separated list holds token, compared without regard to case.
bool has_token(const std::string& list, const char* token) {
  templates::StringSplitter<char> items(list.c_str(), ",");
  while (items.more())
    if (strcasecmp(trim_blanks(items.next()).c_str(), token) == 0) return true;
  return false;
}

// A finished request after whose answer the connection ends: it says "close", or it is an
// HTTP/1.0 request that did not ask to keep the connection.
bool wants_close(const QEL_HTTP_REQUEST& request) {
  if (!request.is_unpack_finished()) return false;
  const std::string& connection = request.exparam("Connection");
  if (has_token(connection, "close")) return true;
  return request.version_ != 0 && request.version_ < 0x10001 && !has_token(connection, "keep-alive");
}

// An HTTP/1.1 request that waits for "100 Continue" before it sends its body.
bool expects_continue(const QEL_HTTP_REQUEST& request) {
  return request.version_ >= 0x10001 && has_token(request.exparam("Expect"), "100-continue");
}

std::string address_text(const _qel_sockaddr_t& addr) {
  char text[64];
  int n = qel_inet_ntoa(text, sizeof(text), &addr, false);
  return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
}

uint16_t address_port(const _qel_sockaddr_t& addr) {
  if (addr.sa.sa_family == AF_INET) return ntohs(addr.sin.sin_port);
  if (addr.sa.sa_family == AF_INET6) return ntohs(addr.sin6.sin6_port);
  return 0;
}

// The reactor of the first socket at or below stream.
SmartPtr<Reactor> find_reactor(IStream* stream) {
  for (IStream* s = stream; s; s = s->prev().get()) {
    Socket* socket = dynamic_cast<Socket*>(s);
    if (socket) return socket->reactor();
  }
  return SmartPtr<Reactor>();
}

// Swallows what a refused client still sends, within a byte budget and a time-out, then asks the
// transport to close: closing at once could reset the connection before the refusal is read.
class HttpLinger : public IStream {
 public:
  explicit HttpLinger(long budget) : remaining_(budget), drained_(0), closed_(false) {}

  void arm(unsigned ms) {
    if (ms == 0) return;
    SmartPtr<Reactor> reactor = find_reactor(this);
    if (!reactor) return;
    timer_ = new Timer(reactor, SmartPtr<TaskQueue>(), ms, false);
    SmartPtr<HttpLinger> self(this);
    timer_->start([self] { self->finish("timeout"); }, true);
  }

  void on_read(RefBlock& data, const Any& info) override {
    (void)info;
    if (closed_) return;
    drained_ += static_cast<int64_t>(data.length());
    remaining_ -= static_cast<int64_t>(data.length());
    if (remaining_ < 1) finish("drained");
  }

  void on_close() override {
    closed_ = true;
    drop_timer();
    IStream::on_close();
  }

  void finish(const char* reason) {
    if (closed_) return;
    closed_ = true;
    drop_timer();
    QLG_WRITE(1, kFile, __LINE__, "http lingering close", reason, drained_);
    RefBlock close_request;
    IStream::write(close_request, ISTREAM_WRITEOPT_DEFAULT);
  }

 private:
  void drop_timer() {
    if (!timer_) return;
    SmartPtr<Timer> timer = std::move(timer_);
    timer->cancel();
  }

  int64_t remaining_;
  int64_t drained_;
  SmartPtr<Timer> timer_;  // the one-shot time-out, null when none
  bool closed_;
};

}  // namespace

HttpStream::HttpStream(HTTP_CGI_E mode)
    : mode_(mode),
      request_(new QEL_HTTP_REQUEST()),
      remote_port_(0),
      continue_sent_(false),
      last_request_taken_(false) {}

HttpStream::~HttpStream() {}

void HttpStream::on_http_request(const SmartPtr<QEL_HTTP_REQUEST>& request, const RefBlock& body) {
  (void)request;
  (void)body;
  QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "not implement");
}

void HttpStream::on_http_continue(RefBlock& data) { (void)data; }

void HttpStream::on_prepare_nextreq() {
  prev_request_ = request_;
  request_ = new QEL_HTTP_REQUEST();
}

void HttpStream::record_remote(const _qel_sockaddr_t& remote) {
  remote_addr_ = address_text(remote);
  remote_port_ = address_port(remote);
}

void HttpStream::on_open(bool passive, const _qel_sockaddr_t& remote) {
  record_remote(remote);
  // A client that sends requests without reading the answers is slowed, not buffered for.
  if (Socket* socket = transport()) socket->set_read_pause(Socket::DEFAULT_READ_PAUSE);
  IStream::on_open(passive, remote);
}

void HttpStream::on_read(RefBlock& data, const Any& info) {
  QLG_LOG(0, kFile, __LINE__, "qel_http_header::on_read %d", static_cast<int>(data.length()));
  SmartPtr<HttpStream> hold(this);  // a hook may unlink this stream from its chain
  if (!data.empty()) buffer_.merge(data);
  if (request_->is_unpack_finished() && request_->body_length() == 0) {
    on_http_continue(buffer_);
    drop_data(buffer_, 0);
  } else if (!buffer_.empty()) {
    proc_dblock(buffer_, info);
  }
  fit_blocks(data);
}

size_t HttpStream::request_in_hand() const {
  if (buffer_.empty()) return last_request_;
  if (!request_->is_unpack_finished()) return 0;
  return buffer_.prespace() + static_cast<size_t>(request_->header_length() + request_->body_length());
}

bool HttpStream::may_keep(const RefBlock& block) const {
  const size_t capacity = block.capacity();
  if (capacity <= REUSE_MAX) return true;
  const size_t in_hand = request_in_hand();
  const size_t have = buffer_.prespace() + buffer_.length();
  return capacity / 2 <= (in_hand > have ? in_hand : have);
}

void HttpStream::fit_blocks(RefBlock& data) {
  // The read's block is offered whole to the transport's next reads: a large one is kept only
  // for the request in hand.
  if (!may_keep(data)) data = RefBlock();
  if (may_keep(buffer_)) return;
  if (buffer_.empty()) {
    buffer_ = RefBlock();
    return;
  }
  static ObjectCounter counter("fit_blocks");
  const size_t head_room = buffer_.prespace();
  const size_t length = buffer_.length();
  RefBlock part = BlockPool::acquire_dblock(head_room + length, counter);
  if (part.capacity() < head_room + length) {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "part.capacity() >= head_room + length");
    return;
  }
  part.preserv(head_room);
  part.copy(buffer_.rd_ptr(), length);
  buffer_ = std::move(part);
}

void HttpStream::proc_dblock(RefBlock& buffer, const Any& info) {
  (void)info;
  static ObjectCounter counter("proc_dblock");
  // Pipelined requests are taken one per turn; a refusal or an incomplete request ends the loop.
  while (!buffer.empty()) {
    const size_t head_room = buffer.prespace();
    if (last_request_taken_) {
      // Whatever follows a request that ends the connection is never answered.
      drop_data(buffer, head_room);
      return;
    }
    const size_t buffered = buffer.length();
    int rc = request_->unpack(mode_, buffer.rd_ptr(), static_cast<int>(buffered));
    const bool finished = request_->is_unpack_finished();
    const bool too_big = finished ? request_->header_length() > MAX_HEAD_LENGTH : buffered > MAX_HEAD_LENGTH;
    const uint64_t head_len = request_->header_length();
    const uint64_t body_len = request_->body_length();
    long remaining = -1;
    if (finished) {
      int64_t rest = static_cast<int64_t>(head_len + body_len) - static_cast<int64_t>(buffered);
      remaining = static_cast<long>(rest > 0 ? rest : 0);
    }
    if (rc < 0 || too_big) {
      refuseRequest(400, "bad request", remaining);
      return;
    }
    if (finished && (body_len > get_max_body_length() || head_room + head_len + body_len > kMaxMessage)) {
      QLG_LOG(3, kFile, __LINE__, "http body %u exceeds limit %u, refusing", static_cast<unsigned>(body_len),
              get_max_body_length());
      refuseRequest(413, "payload too large", remaining);
      return;
    }
    // A body framed by anything but its stated length cannot be delimited here.
    if (finished && !request_->exparam(TEXT_HEADER::TRANSFER_ENCODING).empty()) {
      refuseRequest(501, "not implemented", -1);
      return;
    }
    if (rc == 0 || !finished) {
      if (buffer.space() <= 1023) buffer.resize(buffer.capacity() * 2);
      return;
    }
    const uint64_t total = head_len + body_len;
    if (buffered == head_len && body_len != 0 && !continue_sent_ && expects_continue(*request_)) {
      // The head is accepted and no body byte came yet: the client may send its body now
      // instead of after its own wait.
      continue_sent_ = true;
      write_interim_continue();
    }
    QLG_LOG(0, kFile, __LINE__, "rc:%d header:%u body:%u buffered:%u", rc, static_cast<unsigned>(head_len),
            static_cast<unsigned>(body_len), static_cast<unsigned>(buffered));
    if (buffered < total) {
      if (buffer.capacity() < head_room + total) buffer.resize(head_room + total);
      return;
    }
    SmartPtr<QEL_HTTP_REQUEST> request = request_;
    last_request_ = head_room + static_cast<size_t>(total);
    // An answer given inside the hook is for this request, not for the one before it.
    prev_request_ = nullptr;
    continue_sent_ = false;
    if (wants_close(*request)) last_request_taken_ = true;
    if (buffered == total) {
      buffer.rd_ptr(static_cast<int>(head_len));
      if (next_ && body_len != 0) {
        SmartPtr<IStream> up = next_;
        up->on_read(buffer, Any(static_cast<Object*>(request.get())));
      } else {
        on_http_request(request, buffer);
      }
      on_prepare_nextreq();
      // The delivered bytes leave the buffer even when the application kept the body.
      drop_data(buffer, head_room);
      return;
    }
    RefBlock message = BlockPool::acquire_dblock(head_room + total, counter);
    if (message.capacity() < head_room + total) {
      QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "false");
      return;
    }
    message.preserv(head_room);
    message.copy(buffer.rd_ptr(), static_cast<size_t>(total));
    message.rd_ptr(static_cast<int>(head_len));
    if (next_ && body_len != 0) {
      SmartPtr<IStream> up = next_;
      up->on_read(message, Any(static_cast<Object*>(request.get())));
    } else {
      on_http_request(request, message);
    }
    buffer.rd_ptr(static_cast<int>(total));
    compact(buffer, head_room);
    on_prepare_nextreq();
    if (request_->is_unpack_finished() && request_->body_length() == 0) {
      on_http_continue(buffer);
      drop_data(buffer, head_room);
      return;
    }
  }
}

void HttpStream::refuseRequest(unsigned status, const char* reason, long remaining_body) {
  static ObjectCounter counter("refuseRequest");
  QEL_HTTP_RESPONSE response(reason, status,
                             request_ && request_->version_ != 0 ? request_->version_ : 0x10001);
  response.exparam("Connection", "close");
  response.body_length(0);
  RefBlock block = BlockPool::acquire_dblock(1024, counter);
  int rc = block.capacity() >= 1024 ? response.encode(block) : QEL_ERR_NOMEM;
  if (rc < 0) {
    QLG_LOG(4, kFile, __LINE__, "encode err mem less");
    close();
    return;
  }
  // The refusal is plain HTTP whatever a subclass makes of its own writes.
  IStream::write(block, ISTREAM_WRITEOPT_DEFAULT);
  buffer_ = RefBlock();
  long budget = static_cast<long>(get_linger_max_bytes());
  if (remaining_body >= 0 && remaining_body < budget) budget = remaining_body;
  if (!prev_ || budget < 1) {
    RefBlock close_request;
    IStream::write(close_request, ISTREAM_WRITEOPT_DEFAULT);
    return;
  }
  SmartPtr<HttpStream> hold(this);
  SmartPtr<IStream> below = prev_;
  SmartPtr<HttpLinger> linger(new HttpLinger(budget));
  below->link(linger.get());
  linger->link(this);
  linger->arm(get_linger_timeout_ms());
}

const std::string& HttpStream::get_x_forward_for() const {
  const std::string& forwarded = request_->get_x_forward_for();
  if (forwarded.empty() || remote_addr_.empty()) return remote_addr_;
  std::lock_guard<std::mutex> lock(g_proxy_mutex);
  return g_trusted_proxies.count(remote_addr_) ? forwarded : remote_addr_;
}

int HttpStream::write_ack(unsigned status, const uint8_t* data, size_t len, field_map& fields) {
  static ObjectCounter counter("write_ack");
  QEL_HTTP_RESPONSE response("", status, 0x10001);
  bool stated = false, compress = false, force_raw = false;
  int64_t stated_length = 0;
  for (const auto& f : fields) {
    if (f.first == "Content-Length") {
      stated = true;
      stated_length = atoll(f.second.c_str());
    } else if (f.first == "Transfer-Encoding" || f.first == "Content-Encoding") {
      templates::StringSplitter<char> tokens(f.second.c_str(), ",");
      while (tokens.more())
        if (trim_blanks(tokens.next()) == "gzip") compress = true;
    } else if (f.first == "Force-Raw") {
      force_raw = true;
    }
  }
  // The request answered: the one delivered last, or the one still in the hook.
  const QEL_HTTP_REQUEST* req = prev_request_ ? prev_request_.get() : request_.get();
  if (!compress && len > kGzipThreshold && !force_raw) {
    if (req && req->exparam("Accept-Encoding").find("gzip") != std::string::npos) compress = true;
  }
  const bool close_after = status >= 200 && req && wants_close(*req);
  const uint8_t* body = data;
  size_t body_len = len;
  bool gzipped = false;
  RefBlock packed;
  if (compress && len > 0) {
    packed = BlockPool::acquire_dblock(len, counter);
    size_t out_len = packed.capacity();
    uint8_t* out = packed.wr_ptr_cow();
    int zrc = out ? http_gzip(out, &out_len, data, len, 0) : QEL_ERR_NOMEM;
    if (zrc != 0) {
      QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "compress");
    } else if (out_len < len) {
      body = out;
      body_len = out_len;
      gzipped = true;
      fields["Content-Encoding"] = "gzip";
    }
  }
  if (close_after) response.exparam("Connection", "close");
  for (const auto& f : fields) response.exparam(f.first, f.second);
  // A stated length describes the raw body; the bytes sent decide once they are compressed.
  response.body_length(stated && !gzipped ? stated_length : static_cast<int64_t>(body_len));
  // The head is packed apart, so that the block written holds the answer and no spare room: a
  // queued answer keeps its whole block until the peer takes it.
  char head[kAckHeadLimit];
  int rc = response.pack(head, static_cast<int>(kAckHeadLimit));
  RefBlock block;
  if (rc >= 0) {
    const size_t size = static_cast<size_t>(rc) + body_len + 1;  // a zero byte behind the data
    block = BlockPool::acquire_dblock(size, counter);
    if (block.capacity() < size) rc = QEL_ERR_NOMEM;
  }
  if (rc < 0) {
    QLG_LOG(4, kFile, __LINE__, "ret:%d", rc);
    prev_request_ = nullptr;
    return rc;
  }
  block.copy(head, static_cast<size_t>(rc));
  if (body_len > 0) block.copy(body, body_len);
  *block.wr_ptr_cow() = 0;  // behind the data, not counted
  rc = write(block, ISTREAM_WRITEOPT_DEFAULT);
  prev_request_ = nullptr;
  if (close_after) {
    // Queued behind the response: the transport sends it, then closes.
    RefBlock close_request;
    IStream::write(close_request, ISTREAM_WRITEOPT_DEFAULT);
  }
  return rc;
}

void HttpStream::write_interim_continue() {
  static ObjectCounter counter("write_interim_continue");
  static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
  RefBlock block = BlockPool::acquire_dblock(sizeof(kContinue), counter);
  if (block.capacity() < sizeof(kContinue)) {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "false");
    return;
  }
  block.copy(kContinue, sizeof(kContinue) - 1);
  IStream::write(block, ISTREAM_WRITEOPT_DEFAULT);
}

int HttpStream::write_continue(const uint8_t* data, size_t len) {
  (void)data;
  (void)len;
  return 0;
}

void HttpStream::set_max_body_length(unsigned bytes) { g_max_body_length.exchange(bytes); }
unsigned HttpStream::get_max_body_length() { return g_max_body_length.load(); }
void HttpStream::set_linger_close(unsigned timeout_ms, unsigned max_bytes) {
  g_linger_timeout_ms.exchange(timeout_ms);
  g_linger_max_bytes.exchange(max_bytes);
}
unsigned HttpStream::get_linger_timeout_ms() { return g_linger_timeout_ms.load(); }
unsigned HttpStream::get_linger_max_bytes() { return g_linger_max_bytes.load(); }

void HttpStream::set_trusted_proxies(const std::string& addresses) {
  std::set<std::string> entries;
  std::string item;
  for (char c : addresses + ",") {
    if (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (!item.empty()) entries.insert(item);
      item.clear();
    } else {
      item += c;
    }
  }
  std::lock_guard<std::mutex> lock(g_proxy_mutex);
  g_trusted_proxies.swap(entries);
}

std::string HttpStream::get_trusted_proxies() {
  std::lock_guard<std::mutex> lock(g_proxy_mutex);
  std::string out;
  for (const auto& e : g_trusted_proxies) out += (out.empty() ? "" : ",") + e;
  return out;
}

}  // namespace qel

// ---- WebSocket frame engine ----

namespace qel {

namespace {

const char kWebSocketGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
const size_t kWriteHeadRoom = 16;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

uint64_t be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

// Keys for masking and for the handshake come from the system's secure generator: a predictable
// mask lets a page steer the bytes that reach an intermediary.
void random_bytes(uint8_t* out, int n) {
  if (RAND_bytes(out, n) != 1) {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "RAND_bytes");
    // Still unpredictable enough to frame correctly; never all zero.
    for (int i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(rand());
  }
}

// Makes room for add bytes behind block's data. The capacity at least doubles each time it grows,
// so that a message arriving in many small pieces is copied a bounded number of times over (linear
// in its size); false when the block cannot take the bytes.
bool room_behind(RefBlock& block, size_t add) {
  if (block.space() >= add) return true;
  const uint64_t need = static_cast<uint64_t>(block.capacity() - block.space()) + add;
  if (need > kMaxMessage) return false;
  uint64_t grown = 2 * static_cast<uint64_t>(block.capacity());
  if (grown < need) grown = need;
  if (grown > kMaxMessage) grown = kMaxMessage;
  block.resize(static_cast<size_t>(grown));
  return block.space() >= add;
}

// RFC 6455 text: well-formed UTF-8 (an empty message is text).
bool is_text(const RefBlock& block) {
  return block.empty() || utf8_isvalid(reinterpret_cast<const char*>(block.rd_ptr()), block.length());
}

}  // namespace

std::string websocket_accept(const std::string& key) {
  std::string text = key + kWebSocketGuid;
  unsigned char digest[QEL_SHA1_SIZE];
  qel_sha1(digest, text.data(), text.size());
  char out[4 * ((QEL_SHA1_SIZE + 2) / 3) + 1];
  int n = qel_base64_encode(out, digest, QEL_SHA1_SIZE);
  return std::string(out, static_cast<size_t>(n));
}

qel_websocket_pimpl::qel_websocket_pimpl(IStream* owner, bool server)
    : stream_(owner),
      server_(server),
      closing_(false),
      frame_b0_(0),
      frame_b1_(0),
      head_len_(0),
      payload_len_(0),
      msg_opcode_(0) {}

qel_websocket_pimpl::~qel_websocket_pimpl() {}

int qel_websocket_pimpl::on_http_continue(RefBlock& data) {
  QLG_LOG(0, kFile, __LINE__, "exists:%d read:%d", static_cast<int>(recv_.length()),
          static_cast<int>(data.length()));
  if (closing_) {
    drop_data(data, data.prespace());
    return 0;
  }
  SmartPtr<qel_websocket_pimpl> hold(this);
  SmartPtr<IStream> owner(stream_);
  const size_t add = data.length();
  if (!recv_.empty()) {
    if (add > 0) {
      if (!room_behind(recv_, add)) {
        // Bytes that cannot be held would leave the stream silent for good.
        QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "false");
        fail_connection(1009);
        return -1;
      }
      recv_.copy(data.rd_ptr(), add);
      drop_data(data, data.prespace());
    }
  } else {
    recv_.swap(data);
  }
  do_proc();
  return 0;
}

void qel_websocket_pimpl::do_proc() {
  while (!closing_) {
    QLG_LOG(0, kFile, __LINE__, "dblock:%u", static_cast<unsigned>(recv_.length()));
    const size_t avail = recv_.length();
    if (avail < 2) return;
    const uint8_t* p = recv_.rd_ptr();
    frame_b0_ = p[0];
    frame_b1_ = p[1];
    head_len_ = 2;
    payload_len_ = 0;
    if (frame_b0_ & 0x70) return fail_connection(1002);
    const bool masked = (frame_b1_ & 0x80) != 0;
    if (masked != server_) return fail_connection(1002);
    const uint8_t code = frame_b1_ & 0x7F;
    if (masked) head_len_ += 4;
    if (code == 127) head_len_ += 8;
    if (code == 126) head_len_ += 2;
    if (avail < head_len_) return;
    uint64_t length = code;
    if (code == 127) {
      if (p[2] & 0x80) return fail_connection(1002);
      length = be64(p + 2);
      if (length <= 0xFFFF) return fail_connection(1002);
      if (length > WS_MAX_PAYLOAD) return fail_connection(1009);
    } else if (code == 126) {
      length = be16(p + 2);
      if (length <= 125) return fail_connection(1002);
    }
    if (length > WS_MAX_PAYLOAD) return fail_connection(1009);
    payload_len_ = static_cast<uint32_t>(length);
    const uint8_t opcode = frame_b0_ & 0x0F;
    if (opcode >= 8 && (!(frame_b0_ & 0x80) || payload_len_ > WS_MAX_CONTROL_PAYLOAD))
      return fail_connection(1002);
    if (avail < static_cast<size_t>(head_len_) + payload_len_) return;
    if (masked) {
      uint8_t* q = recv_.rd_ptr_cow();
      if (!q) return fail_connection(1009);
      const uint8_t* key = q + head_len_ - 4;
      uint8_t* payload = q + head_len_;
      for (uint32_t i = 0; i < payload_len_; ++i) payload[i] ^= key[i & 3];
    }
    complete_proc();
  }
}

void qel_websocket_pimpl::complete_proc() {
  static ObjectCounter counter("complete_proc");
  const size_t frame = static_cast<size_t>(head_len_) + payload_len_;
  QLG_LOG(0, kFile, __LINE__, "dblock:%u pkglen:%u", static_cast<unsigned>(recv_.length()),
          static_cast<unsigned>(frame));
  if (recv_.length() == frame) {
    on_complete(recv_);
    drop_data(recv_, 0);
    return;
  }
  RefBlock copy = BlockPool::acquire_dblock(frame, counter);
  if (copy.capacity() < frame) {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "false");
    fail_connection(1009);
    return;
  }
  copy.copy(recv_.rd_ptr(), frame);
  on_complete(copy);
  recv_.rd_ptr(static_cast<int>(frame));
  compact(recv_, 0);
}

void qel_websocket_pimpl::on_complete(RefBlock& frame) {
  const uint8_t opcode = frame_b0_ & 0x0F;
  QLG_WRITE(1, kFile, __LINE__, "websocket", "headlen", static_cast<unsigned>(head_len_), "bodylen",
            payload_len_, "opcode", static_cast<unsigned>(opcode));
  frame.rd_ptr(head_len_);
  if (!stream_) return;
  if (opcode < 8) return on_data_frame(frame);
  const uint8_t* payload = frame.rd_ptr();
  const size_t len = frame.length();
  switch (opcode) {
    case 8: {
      uint16_t code = 0;
      if (len == 1) return fail_connection(1002);
      if (len >= 2) {
        code = be16(payload);
        if (!is_valid_close_code(code)) return fail_connection(1002);
      }
      closing_ = true;
      send_close(code);
      finish_close();
      return;
    }
    case 9:
      send_control(10, payload, static_cast<unsigned>(len));
      return;
    case 10:
      QLG_WRITE(1, kFile, __LINE__, "websocket", "pong", static_cast<unsigned>(len));
      return;
    default:
      fail_connection(1002);
  }
}

void qel_websocket_pimpl::on_data_frame(RefBlock& payload) {
  static ObjectCounter counter("on_data_frame");
  const uint8_t opcode = frame_b0_ & 0x0F;
  const bool fin = (frame_b0_ & 0x80) != 0;
  if (opcode != 0) {
    if (opcode != 1 && opcode != 2) return fail_connection(1002);
    if (msg_opcode_ != 0) return fail_connection(1002);
    if (fin) {
      if (opcode == 1 && !is_text(payload)) return fail_connection(1007);
      return deliver(payload);
    }
    msg_opcode_ = opcode;
  } else if (msg_opcode_ == 0) {
    return fail_connection(1002);
  }
  const size_t add = payload.length();
  if (msg_.length() + add > WS_MAX_PAYLOAD) return fail_connection(1009);
  if (add > 0) {
    if (!room_behind(msg_, add)) {
      QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "false");
      return fail_connection(1009);
    }
    msg_.copy(payload.rd_ptr(), add);
  }
  if (!fin) return;
  // A character may be split between fragments: the text is judged whole.
  if (msg_opcode_ == 1 && !is_text(msg_)) return fail_connection(1007);
  msg_opcode_ = 0;
  if (msg_.capacity() == 0) msg_ = BlockPool::acquire_dblock(16, counter);
  RefBlock message;
  message.swap(msg_);
  deliver(message);
}

void qel_websocket_pimpl::deliver(RefBlock& message) {
  if (!stream_) return;
  SmartPtr<IStream> up = stream_->next();
  if (up) up->on_read(message, Any(0));
}

int qel_websocket_pimpl::write_proc(RefBlock& payload, int opcode, bool server) {
  const size_t n = payload.length();
  const size_t head = (n <= 125 ? 2 : n <= 0xFFFF ? 4 : 10) + (server ? 0 : 4);
  if (payload.prespace() < head) {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "payload.prespace() >= head");
    return QEL_ERR_NOMEM;
  }
  if (!server) {
    uint8_t key[4];
    random_bytes(key, 4);
    uint8_t* p = payload.rd_ptr_cow();
    if (!p) return QEL_ERR_NOMEM;
    for (size_t i = 0; i < n; ++i) p[i] ^= key[i & 3];
    payload.rd_ptr(-4);
    memcpy(payload.rd_ptr_cow(), key, 4);
  }
  uint8_t h[10];
  size_t hl = 2;
  h[0] = static_cast<uint8_t>(0x80 | (opcode & 0x0F));
  h[1] = server ? 0 : 0x80;
  if (n <= 125) {
    h[1] |= static_cast<uint8_t>(n);
  } else if (n <= 0xFFFF) {
    h[1] |= 126;
    h[2] = static_cast<uint8_t>(n >> 8);
    h[3] = static_cast<uint8_t>(n);
    hl = 4;
  } else {
    h[1] |= 127;
    for (int i = 0; i < 8; ++i) h[2 + i] = static_cast<uint8_t>(static_cast<uint64_t>(n) >> (56 - 8 * i));
    hl = 10;
  }
  payload.rd_ptr(-static_cast<int>(hl));
  memcpy(payload.rd_ptr_cow(), h, hl);
  return 0;
}

int qel_websocket_pimpl::send_control(uint8_t opcode, const uint8_t* data, unsigned len) {
  static ObjectCounter counter("send_control");
  if (!stream_) return -1;
  if (len > WS_MAX_CONTROL_PAYLOAD) {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "length <= WS_MAX_CONTROL_PAYLOAD");
    len = WS_MAX_CONTROL_PAYLOAD;
  }
  RefBlock block = BlockPool::acquire_dblock(kWriteHeadRoom + WS_MAX_CONTROL_PAYLOAD, counter);
  if (block.capacity() < kWriteHeadRoom + WS_MAX_CONTROL_PAYLOAD) return QEL_ERR_NOMEM;
  block.preserv(kWriteHeadRoom);
  if (len > 0) block.copy(data, len);
  int rc = write_proc(block, opcode, server_);
  if (rc < 0) return rc;
  return stream_->IStream::write(block, IStream::ISTREAM_WRITEOPT_DEFAULT);
}

void qel_websocket_pimpl::send_close(uint16_t code) {
  uint8_t payload[2] = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
  // The close frame belongs to the close request that follows it, which the transport's cap
  // never refuses: refused, it would close the stream and cut what is still queued.
  WriteUnit unit;
  unit.open(stream_, 0);
  send_control(8, payload, code == 0 ? 0 : 2);
}

void qel_websocket_pimpl::start_close(uint16_t code) {
  if (closing_) return;
  closing_ = true;
  send_close(code);
}

void qel_websocket_pimpl::fail_connection(uint16_t code) {
  if (closing_) return;
  closing_ = true;
  send_close(code);
  finish_close();
}

void qel_websocket_pimpl::finish_close() {
  if (!stream_) return;
  SmartPtr<IStream> owner(stream_);
  if (owner->next()) owner->on_close();
  RefBlock close_request;
  owner->IStream::write(close_request, IStream::ISTREAM_WRITEOPT_DEFAULT);
}

bool qel_websocket_pimpl::is_valid_close_code(uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// ---- WebSocket server stream ----

namespace {

const char kHandshakeOk[] =
    "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nSec-WebSocket-Accept: %s\r\n"
    "Server: QEL/0.1.0\r\nUpgrade: websocket\r\n\r\n";
const char kHandshakeError[] =
    "HTTP/1.1 %u %s\r\nConnection: close\r\nContent-Length: 0\r\nServer: QEL/0.1.0\r\n\r\n";

RefBlock text_to_block(const std::string& text, ObjectCounter& counter) {
  RefBlock block = BlockPool::acquire_dblock(1024, counter);
  if (block.capacity() < text.size()) return RefBlock();
  block.copy(text.data(), text.size());
  return block;
}

}  // namespace

WebSocketStream::WebSocketStream(int opcode)
    : HttpStream(HTTP_CGI_PARSE), opcode_(opcode), passive_(false), open_(false) {
  memset(&saved_addr_, 0, sizeof(saved_addr_));
  engine_ = new qel_websocket_pimpl(this, true);
}

WebSocketStream::~WebSocketStream() {
  if (engine_) engine_->detach();
}

void WebSocketStream::on_open(bool passive, const _qel_sockaddr_t& remote) {
  record_remote(remote);
  if (Socket* socket = transport()) socket->set_read_pause(Socket::DEFAULT_READ_PAUSE);
  passive_ = passive;
  saved_addr_ = remote;
}

void WebSocketStream::on_close() {
  if (open_) {
    IStream::on_close();
  } else {
    link(SmartPtr<IStream>());
  }
}

int WebSocketStream::write(RefBlock& data, OKT_ISTREAM_WRITEOPT opt) {
  if (data.empty()) {
    // The application ends the connection: the peer is told it was a normal close (1000) before
    // the transport goes, instead of seeing the connection drop.
    if (open_ && engine_) engine_->start_close(1000);
    return IStream::write(data, opt);
  }
  if (!open_) {
    QLG_LOG(4, kFile, __LINE__, "websocket write before open rejected len:%u %s:%u",
            static_cast<unsigned>(data.length()), remote_addr_.c_str(), remote_port_);
    return QEL_ERR_NOT_INITIALIZED;
  }
  if (data.prespace() < kWriteHeadRoom) {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "false");
    return QEL_ERR_NOMEM;
  }
  if (!engine_) {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "false");
    return QEL_ERR_SYNTAX;
  }
  int rc = engine_->write_proc(data, opcode_, true);
  if (rc < 0) return rc;
  return IStream::write(data, opt);
}

void WebSocketStream::on_http_request(const SmartPtr<QEL_HTTP_REQUEST>& request, const RefBlock& body) {
  static ObjectCounter counter("on_http_request");
  (void)body;
  if (open_) {
    QLG_LOG(4, kFile, __LINE__, "websocket handshake repeated %s:%u", remote_addr_.c_str(), remote_port_);
    writeHandshakeError(400, "Bad Request");
    return;
  }
  const std::string& key = request->exparam("Sec-WebSocket-Key");
  if (key.empty()) {
    QLG_LOG(4, kFile, __LINE__, "websocket handshake without Sec-WebSocket-Key %s:%u", remote_addr_.c_str(),
            remote_port_);
    writeHandshakeError(400, "Bad Request");
    return;
  }
  std::string text = qel_string_format(1024, kHandshakeOk, websocket_accept(key).c_str());
  RefBlock block = text_to_block(text, counter);
  int rc = block.empty() ? QEL_ERR_NOMEM : IStream::write(block, ISTREAM_WRITEOPT_DEFAULT);
  QLG_LOG(1, kFile, __LINE__, "%s ret:%d", text.c_str(), rc);
  if (rc < 0) {
    QLG_LOG(4, kFile, __LINE__, "websocket handshake write failed %d %s:%u", rc, remote_addr_.c_str(),
            remote_port_);
    close();
    return;
  }
  open_ = true;
  IStream::on_open(passive_, saved_addr_);
}

void WebSocketStream::on_http_continue(RefBlock& data) {
  if (open_) {
    if (engine_) engine_->on_http_continue(data);
    return;
  }
  QLG_LOG(3, kFile, __LINE__, "websocket data before open discarded %u %s:%u",
          static_cast<unsigned>(data.length()), remote_addr_.c_str(), remote_port_);
  drop_data(data, data.prespace());
}

void WebSocketStream::on_prepare_nextreq() {
  // An upgrade request with a body was handed up as data and never answered: refuse it, and let
  // every later byte go to on_http_continue (dropped before open) instead of being parsed again
  // against the same finished request.
  if (!open_ && request_->is_unpack_finished() && request_->body_length() != 0) {
    QLG_LOG(4, kFile, __LINE__, "websocket handshake with a body %s:%u", remote_addr_.c_str(), remote_port_);
    request_->body_length(0);
    writeHandshakeError(400, "Bad Request");
  }
}

void WebSocketStream::writeHandshakeError(unsigned status, const char* reason) {
  static ObjectCounter counter("writeHandshakeError");
  RefBlock block = text_to_block(qel_string_format(1024, kHandshakeError, status, reason), counter);
  int rc = block.empty() ? QEL_ERR_NOMEM : IStream::write(block, ISTREAM_WRITEOPT_DEFAULT);
  if (rc < 0) {
    close();
    return;
  }
  RefBlock close_request;
  IStream::write(close_request, ISTREAM_WRITEOPT_DEFAULT);
}

// ---- WebSocket client stream ----

namespace {
ObjectCounter g_websocket_client_counter("qel_websocket_client");
// A log line holds at most this much; longer texts are cut before they are copied.
const size_t kLogTextLimit = 4096;

std::string log_text(const char* text, size_t len) {
  return std::string(text, len < kLogTextLimit ? len : kLogTextLimit);
}
}  // namespace

std::string websocket_request_line(int64_t oid, const std::string& request, int result) {
  return qel_string_format(kLogTextLimit, "%lld request len:%u ret:%d %s", static_cast<long long>(oid),
                           static_cast<unsigned>(request.size()), result,
                           log_text(request.data(), request.size()).c_str());
}

std::string websocket_read_line(int64_t oid, const RefBlock& data, bool with_text) {
  std::string line = qel_string_format(64, "qel_http_client %lld len:%u", static_cast<long long>(oid),
                                       static_cast<unsigned>(data.length()));
  if (with_text && !data.empty())
    line += " " + log_text(reinterpret_cast<const char*>(data.rd_ptr()), data.length());
  return line;
}

qel_websocket_client::qel_websocket_client(const std::string& host, const std::string& url, int opcode)
    : counter_(g_websocket_client_counter),
      mode_(HTTP_CGI_PARSE),
      host_(host),
      url_(url),
      opcode_(opcode),
      open_(false),
      failed_(false) {
  memset(&saved_addr_, 0, sizeof(saved_addr_));
  engine_ = new qel_websocket_pimpl(this, false);
}

qel_websocket_client::~qel_websocket_client() {
  if (engine_) engine_->detach();
}

void qel_websocket_client::on_open(bool passive, const _qel_sockaddr_t& remote) {
  (void)passive;
  saved_addr_ = remote;
  uint8_t nonce[16];
  random_bytes(nonce, sizeof(nonce));
  char text[32];
  int n = qel_base64_encode(text, nonce, sizeof(nonce));
  key_.assign(text, static_cast<size_t>(n));
  std::map<std::string, std::string> fields = {{"Upgrade", "websocket"},
                                               {"Connection", "Upgrade"},
                                               {"Host", host_},
                                               {"Sec-WebSocket-Key", key_},
                                               {"Sec-WebSocket-Version", "13"}};
  RefBlock out;
  int rc = _http_request(out, url_, QEL_HTTP_REQUEST::METHOD_GET, nullptr, 0, fields);
  if (rc < 0) {
    QLG_LOG(0, kFile, __LINE__, "%lld request len:%u err:%d", static_cast<long long>(__get_oid()),
            static_cast<unsigned>(out.length()), rc);
    return;
  }
  // The write may take the block over: the text is kept for the log line.
  const std::string request(reinterpret_cast<const char*>(out.rd_ptr()), out.length());
  int wr = IStream::write(out, ISTREAM_WRITEOPT_DEFAULT);
  QLG_LOG(0, kFile, __LINE__, "%s", websocket_request_line(__get_oid(), request, wr).c_str());
}

void qel_websocket_client::on_read(RefBlock& data, const Any& info) {
  (void)info;
  QLG_LOG(0, kFile, __LINE__, "%s", websocket_read_line(__get_oid(), data, opcode_ != 2).c_str());
  if (failed_) {
    drop_data(data, data.prespace());
    return;
  }
  SmartPtr<IStream> hold(this);
  if (open_) {
    if (engine_) engine_->on_http_continue(data);
    return;
  }
  if (!data.empty()) buffer_.merge(data);
  if (buffer_.empty()) return;
  int rc = response_.unpack(mode_, buffer_.rd_ptr(), static_cast<int>(buffer_.length()));
  const bool finished = response_.is_unpack_finished();
  if (rc < 0 || (finished ? response_.header_length() : buffer_.length()) > HttpStream::MAX_HEAD_LENGTH) {
    QLG_LOG(4, kFile, __LINE__, "unpack error %d", rc);
    failed_ = true;
    close();
    return;
  }
  if (!finished) return;
  buffer_.rd_ptr(static_cast<int>(response_.header_length()));
  on_http_response(response_, RefBlock());
  if (open_ && !buffer_.empty() && engine_) {
    // Frames that came with the answer.
    RefBlock rest;
    rest.swap(buffer_);
    engine_->on_http_continue(rest);
  }
  buffer_ = RefBlock();
}

void qel_websocket_client::on_http_response(const QEL_HTTP_RESPONSE& response, const RefBlock& body) {
  (void)body;
  if (response.status_ == 101) {
    if (websocket_accept(key_) == response.exparam("Sec-WebSocket-Accept")) {
      open_ = true;
      IStream::on_open(false, saved_addr_);
      return;
    }
    QLG_LOG(4, kFile, __LINE__, "websocket accept mismatch %s %s", host_.c_str(), url_.c_str());
  } else {
    QLG_LOG(4, kFile, __LINE__, "websocket handshake refused %u %s %s %s", response.status_,
            response.reason_.c_str(), host_.c_str(), url_.c_str());
  }
  failed_ = true;
  close();
}

void qel_websocket_client::on_http_continue(RefBlock& data) {
  if (open_ && engine_) engine_->on_http_continue(data);
}

int qel_websocket_client::write(RefBlock& data, OKT_ISTREAM_WRITEOPT opt) {
  if (data.empty()) {
    // As on the server side: a close frame (1000) goes before the close request.
    if (open_ && engine_) engine_->start_close(1000);
    return IStream::write(data, opt);
  }
  if (!open_) {
    QLG_LOG(4, kFile, __LINE__, "websocket write before open rejected len:%u", static_cast<unsigned>(data.length()));
    return QEL_ERR_NOT_INITIALIZED;
  }
  if (data.prespace() < kWriteHeadRoom) {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "should have preserve space for performance");
    return QEL_ERR_NOMEM;
  }
  if (!engine_) {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "false");
    return QEL_ERR_SYNTAX;
  }
  int rc = engine_->write_proc(data, opcode_, false);
  if (rc < 0) return rc;
  return IStream::write(data, opt);
}

}  // namespace qel

// ---- HTTP client stream ----

namespace qel {

namespace {

// Largest chunk accepted: a chunk is buffered whole, and a buffer stays below 2^31 bytes.
const uint64_t kMaxChunk = 0x7FFF0000ull;

// Grows buffer towards room for total bytes behind its head room, at most to twice the bytes it
// holds (64 KiB at least): a length the server states sizes nothing before the bytes come, and
// a body arriving in many reads is still copied only a logarithmic number of times.
void make_room(RefBlock& buffer, uint64_t total) {
  const uint64_t target = buffer.prespace() + total;
  if (buffer.capacity() >= target) return;
  uint64_t next = 2 * static_cast<uint64_t>(buffer.prespace() + buffer.length());
  if (next < 65536) next = 65536;
  if (next > target) next = target;
  if (next > buffer.capacity()) buffer.resize(static_cast<size_t>(next));
}

int hex_digit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The framing a "Transfer-Encoding" list gives a response: chunks when its last coding is
// chunked, else the body runs to the close. False for a list that names no coding.
bool coding_frames_chunks(const std::string& list, bool* chunked) {
  std::string last;
  templates::StringSplitter<char> items(list.c_str(), ",");
  while (items.more()) {
    std::string item = trim_blanks(items.next());
    if (!item.empty()) last = std::move(item);
  }
  if (last.empty()) return false;
  *chunked = strcasecmp(last.c_str(), "chunked") == 0;
  return true;
}

// Parses a chunk-size line of len bytes (its CR LF not included): hexadecimal digits, then
// nothing, or extensions that start with ';' after optional blanks. False for anything else.
bool parse_chunk_size(const uint8_t* p, size_t len, uint64_t* size, bool* too_big) {
  size_t i = 0;
  uint64_t n = 0;
  for (; i < len && hex_digit(p[i]) >= 0; ++i) {
    n = n * 16 + static_cast<uint64_t>(hex_digit(p[i]));
    if (n > kMaxChunk) {
      *too_big = true;
      return false;
    }
  }
  if (i == 0) return false;
  const size_t digits = i;
  while (i < len && (p[i] == ' ' || p[i] == '\t')) ++i;
  if (i == len) {
    if (i != digits) return false;  // blanks with no extension behind them
  } else if (p[i] != ';') {
    return false;
  }
  for (; i < len; ++i)
    if (p[i] != '\t' && (p[i] < 0x20 || p[i] == 0x7F)) return false;
  *size = n;
  return true;
}

}  // namespace

qel_http_client::qel_http_client() : mode_(HTTP_CGI_PARSE), failed_(false), framing_(FRAMING_UNTIL_CLOSE) {}

qel_http_client::~qel_http_client() {}

int qel_http_client::request(const std::string& url, QEL_HTTP_REQUEST::METHOD_E method, const uint8_t* body,
                             size_t length, const std::map<std::string, std::string>& fields) {
  RefBlock out;
  int rc = _http_request(out, url, method, body, length, fields);
  if (rc < 0) {
    QLG_LOG(0, kFile, __LINE__, "%lld request len:%u err:%d", static_cast<long long>(__get_oid()),
            static_cast<unsigned>(length), rc);
    return rc;
  }
  rc = write(out, ISTREAM_WRITEOPT_DEFAULT);
  if (rc >= 0) sent_methods_.push_back(method);
  return rc;
}

void qel_http_client::fail(int code) {
  QLG_LOG(4, kFile, __LINE__, "unpack error %d", code);
  failed_ = true;
  drop_data(buffer_, 0);
  // What was gathered of the refused response is no response: the close must not deliver it.
  drop_data(body_, body_.prespace());
  close();
}

void qel_http_client::deliver_body(RefBlock& body) {
  const size_t len = body.length();
  SmartPtr<IStream> up = next_;
  if (up && len != 0) {
    // A counted copy travels with the bytes: the stream above may keep it after the next
    // response replaced response_. A copy starts with one reference, which the holder takes over.
    SmartPtr<QEL_HTTP_RESPONSE> copy(new QEL_HTTP_RESPONSE(response_));
    copy->__decref();
    up->on_read(body, Any(static_cast<Object*>(copy.get())));
  } else {
    on_http_response(response_, body);
  }
  on_prepare_nextres();
}

void qel_http_client::on_read(RefBlock& data, const Any& info) {
  static ObjectCounter counter("on_read");
  (void)info;
  QLG_LOG(0, kFile, __LINE__, "qel_http_client %lld len:%u", static_cast<long long>(__get_oid()),
          static_cast<unsigned>(data.length()));
  if (failed_) {
    drop_data(data, data.prespace());
    return;
  }
  SmartPtr<IStream> hold(this);
  if (!data.empty()) buffer_.merge(data);
  // One response part per turn; any wait for bytes returns.
  while (!failed_) {
    bool head_now = false;
    if (!response_.is_unpack_finished()) {
      if (buffer_.empty()) return;
      int rc = response_.unpack(mode_, buffer_.rd_ptr(), static_cast<int>(buffer_.length()));
      if (rc < 0) return fail(rc);
      const bool finished = response_.is_unpack_finished();
      if ((finished ? response_.header_length() : buffer_.length()) > MAX_HEAD_LENGTH)
        return fail(QEL_ERR_LENGTH_EXCEEDED);
      if (rc == 0 || !finished) return;
      buffer_.rd_ptr(static_cast<int>(response_.header_length()));
      head_now = true;
      const uint32_t status = response_.status_;
      if (status >= 100 && status < 200 && status != 101) {
        // An interim answer: the final response to the same request follows.
        response_ = QEL_HTTP_RESPONSE();
        compact(buffer_, 0);
        continue;
      }
      QEL_HTTP_REQUEST::METHOD_E method = QEL_HTTP_REQUEST::METHOD_UNKNOW;
      if (!sent_methods_.empty()) {
        method = sent_methods_.front();
        sent_methods_.pop_front();
      }
      if (method == QEL_HTTP_REQUEST::METHOD_HEAD || status == 101 || status == 204 || status == 304) {
        // No body whatever the head states: the next bytes start the next response.
        RefBlock none;
        deliver_body(none);
        compact(buffer_, 0);
        continue;
      }
      // A transfer coding frames the body whatever length is stated beside it, so a response
      // that states both can neither swallow nor split the one behind it: the list's last coding
      // chunked reads chunks, any other runs until the connection closes. The response then
      // states no length: only what framed it.
      const std::string& codings = response_.exparam(TEXT_HEADER::TRANSFER_ENCODING);
      if (!codings.empty()) {
        bool chunked = false;
        if (!coding_frames_chunks(codings, &chunked)) return fail(QEL_ERR_SYNTAX);
        framing_ = chunked ? FRAMING_CHUNKED : FRAMING_UNTIL_CLOSE;
        response_.body_length(-1);
      } else {
        framing_ = response_.has_body_length() ? FRAMING_LENGTH : FRAMING_UNTIL_CLOSE;
      }
    }
    if (framing_ == FRAMING_LENGTH) {
      const size_t want = response_.body_length();
      QLG_LOG(0, kFile, __LINE__, "qel_http_client %u %u", static_cast<unsigned>(want), static_cast<unsigned>(want));
      const size_t have = buffer_.length();
      if (have < want) {
        make_room(buffer_, want);
        return;
      }
      if (have == want) {
        const size_t head_room = buffer_.prespace();
        deliver_body(buffer_);
        drop_data(buffer_, head_room);
        return;
      }
      RefBlock body = BlockPool::acquire_dblock(want, counter);
      if (body.capacity() < want) {
        QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "false");
        return fail(QEL_ERR_NOMEM);
      }
      if (want > 0) body.copy(buffer_.rd_ptr(), want);
      deliver_body(body);
      buffer_.rd_ptr(static_cast<int>(want));
      compact(buffer_, 0);
      continue;
    }
    if (framing_ == FRAMING_CHUNKED) {
      if (buffer_.empty()) return;
      const uint8_t* p = buffer_.rd_ptr();
      const size_t have = buffer_.length();
      size_t line = 0;
      while (line < have && p[line] != '\r' && p[line] != '\n') ++line;
      if (line == have) {
        if (have > MAX_HEAD_LENGTH) return fail(QEL_ERR_LENGTH_EXCEEDED);
        return;
      }
      // The size: hexadecimal digits only, then nothing or extensions after ';'. A size read
      // from a prefix ("0x4" as 0) would end the body early and take the rest for trailers.
      uint64_t size = 0;
      bool too_big = false;
      if (!parse_chunk_size(p, line, &size, &too_big)) return fail(too_big ? QEL_ERR_OVERFLOW : QEL_ERR_SYNTAX);
      if (p[line] != '\r') return fail(QEL_ERR_SYNTAX);
      if (have < line + 2) return;
      if (p[line + 1] != '\n') return fail(QEL_ERR_SYNTAX);
      if (size == 0) {
        // The last chunk: trailer lines up to the empty line end the body.
        size_t end = 0;
        for (size_t i = line + 2; i + 1 < have; ++i) {
          if (p[i] == '\r' && p[i + 1] == '\n' && (i == line + 2 || (p[i - 2] == '\r' && p[i - 1] == '\n'))) {
            end = i + 2;
            break;
          }
        }
        if (end == 0) {
          if (have > MAX_HEAD_LENGTH) return fail(QEL_ERR_LENGTH_EXCEEDED);
          return;
        }
        buffer_.rd_ptr(static_cast<int>(end));
        compact(buffer_, 0);
        RefBlock end_of_body;
        on_http_continue(end_of_body);
        on_prepare_nextres();
        continue;
      }
      const uint64_t total = line + 2 + size + 2;
      if (have < total) {
        make_room(buffer_, total);
        return;
      }
      if (p[total - 2] != '\r' || p[total - 1] != '\n') return fail(QEL_ERR_SYNTAX);
      if (have == total) {
        const size_t head_room = buffer_.prespace();
        buffer_.rd_ptr(static_cast<int>(line + 2));
        buffer_.wr_ptr(-2);
        on_http_continue(buffer_);
        drop_data(buffer_, head_room);
        return;
      }
      RefBlock chunk = BlockPool::acquire_dblock(total, counter);
      if (chunk.capacity() < total) {
        QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "false");
        return fail(QEL_ERR_NOMEM);
      }
      chunk.copy(p, total);
      chunk.rd_ptr(static_cast<int>(line + 2));
      chunk.wr_ptr(-2);
      on_http_continue(chunk);
      buffer_.rd_ptr(static_cast<int>(total));
      compact(buffer_, 0);
      continue;
    }
    // The body runs until the connection closes.
    if (head_now) on_http_response(response_, RefBlock());
    if (!buffer_.empty()) on_http_continue(buffer_);
    return;
  }
}

void qel_http_client::on_http_continue(RefBlock& data) {
  if (data.empty()) {
    on_http_response(response_, body_);
    drop_data(body_, body_.prespace());
    return;
  }
  if (body_.empty()) {
    body_.swap(data);
    drop_data(data, data.prespace());
    return;
  }
  const size_t add = data.length();
  if (body_.space() < add) {
    size_t want = body_.prespace() + body_.length() + add;
    body_.resize(want > 4 * body_.capacity() ? want : 4 * body_.capacity());
  }
  if (body_.space() < add) {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "false");
    return;
  }
  body_.copy(data.rd_ptr(), add);
  drop_data(data, data.prespace());
}

void qel_http_client::on_prepare_nextres() {
  response_ = QEL_HTTP_RESPONSE();
  drop_data(body_, body_.prespace());
}

void qel_http_client::on_close() {
  // Only a body that runs to the close is complete at the close; a chunked one cut short is not.
  if (!body_.empty() && !failed_ && framing_ == FRAMING_UNTIL_CLOSE && response_.is_unpack_finished()) {
    on_http_response(response_, body_);
  }
  drop_data(body_, body_.prespace());
  if (next_) {
    IStream::on_close();
  } else {
    on_http_close();
    link(SmartPtr<IStream>());
  }
}

}  // namespace qel
