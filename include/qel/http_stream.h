// HTTP/1.x and WebSocket: the incremental head parser (qel::QEL_HTTP_HEADER), the request and
// response heads with their first lines and packers, the small HTTP helpers (URL coding, gzip of
// a body, the method and status tables), and the stream filters built on them: the HTTP server
// stream (qel::HttpStream), the RFC 6455 frame engine (qel::qel_websocket_pimpl), the WebSocket
// server and client streams and the HTTP client stream (qel::qel_http_client). A head belongs to
// one thread at a time; the tables are constant and may be read from any thread. Every stream
// filter runs on the reactor thread of the transport below it; only HttpStream's process-wide
// settings may be read and changed from any thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <map>
#include <string>

#include "qel/qel_dblock.h"
#include "qel/qel_handler.h"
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
  // Malformed field lines: a line without a colon or with nothing before it, a line that starts
  // with white space (a folded line), white space or a control byte in a name or before the
  // colon, a control byte other than HTAB in a value (NUL, DEL, a lone CR or LF).
  // Spaces and tabs around a value are not part of it. Repeated "Transfer-Encoding" lines are
  // joined into one list (", " between them); of any other field the first line is kept.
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

// ---- HTTP server stream ----

// The server side of one HTTP/1.x connection, a filter above a transport: gathers request bytes in
// buffer_, parses each head, waits for the whole body and delivers every complete request once
// (keep-alive and pipelining: requests are taken from the buffer one after another). A request
// that says "Connection: close", or an HTTP/1.0 request without "Connection: keep-alive", is
// the last one taken: its answer by write_ack ends the connection. An HTTP/1.1 request with
// "Expect: 100-continue" gets "100 Continue" once its head is accepted, unless body bytes came
// with it. Malformed or oversized requests are answered with a short refusal and a lingering
// close. Subclass it and answer requests from on_http_request with write_ack. Reactor thread of the transport only; the
// process-wide settings are atomics (the trusted proxies under a mutex).
class HttpStream : public IStream {
 public:
  // A request head may not exceed this many bytes (buffered unfinished head, or finished head).
  static const uint32_t MAX_HEAD_LENGTH = 8191;
  // The buffer is kept for the requests that follow while its block holds at most this many
  // bytes. When the next bytes come, an emptied buffer passes to the transport below as its read
  // block (the bytes' block comes here instead). A block grown larger for a request, the buffer
  // or the read block it became, is kept only while it holds at most twice what the request in
  // hand takes (its head room, head and body), or the bytes buffered when they are more: the
  // request whose head starts the buffer, or, with nothing buffered, the last one taken; at the
  // end of each read it is let go otherwise (bytes still buffered are copied out). After a large upload, smaller requests thus leave
  // no block above this size on the connection.
  static constexpr size_t REUSE_MAX = 128u << 10;
  typedef std::map<std::string, std::string> field_map;

  explicit HttpStream(HTTP_CGI_E mode = HTTP_CGI_PARSE);
  virtual ~HttpStream();

  // Hooks, after those of IStream. A complete request; body holds exactly its body bytes (it is
  // the receive buffer: hold a copy to keep it). The base only logs the assertion "not implement".
  virtual void on_http_request(const SmartPtr<QEL_HTTP_REQUEST>& request, const RefBlock& body);
  // Bytes that follow a request which kept the connection (a finished head with body length 0
  // that on_prepare_nextreq did not replace: an upgraded connection). The base does nothing.
  virtual void on_http_continue(RefBlock& data);
  // Makes room for the next request: request_ becomes prev_request_, a new empty request_.
  virtual void on_prepare_nextreq();

  // Records the peer's address and port, then tells the stream above.
  void on_open(bool passive, const _qel_sockaddr_t& remote) override;
  void on_read(RefBlock& data, const Any& info) override;

  // The current request's "X-Forwarded-For" when the peer is a trusted proxy (see
  // set_trusted_proxies) and the value is not empty; else the peer's address.
  const std::string& get_x_forward_for() const;
  // Builds and writes one response (head and body in one block of their size, which is what the
  // transport's queue holds for it while it waits; gzip above 1024 bytes when the
  // request accepts it and "Force-Raw" is not among fields). fields: the response's fields; gets
  // "Content-Encoding" = "gzip" when the body goes out compressed. A compressed body is announced
  // with its compressed length; a caller's "Content-Length" holds only for a raw body. A final
  // answer (status 200 and above) to a request that ends the connection carries
  // "Connection: close" and is followed by a close request. The write's result, or the
  // packer's error (nothing written).
  int write_ack(unsigned status, const uint8_t* data, size_t len, field_map& fields);
  // Does nothing; 0.
  int write_continue(const uint8_t* data, size_t len);
  // Answers status with reason ("Connection: close", no body), drops the buffered request and
  // lingers: swallows at most the announced rest of the body (remaining_body, -1 for unknown)
  // within the linger budget and time, then asks the transport to close.
  void refuseRequest(unsigned status, const char* reason, long remaining_body);
  // One step of request extraction from buffer (buffer_).
  void proc_dblock(RefBlock& buffer, const Any& info);

  // Process-wide settings, any thread.
  static void set_max_body_length(unsigned bytes);   // default 8388608
  static unsigned get_max_body_length();
  static void set_linger_close(unsigned timeout_ms, unsigned max_bytes);  // 5000 ms, 1048576
  static unsigned get_linger_timeout_ms();
  static unsigned get_linger_max_bytes();
  // The peer addresses (texts as qel_inet_ntoa gives them, without port, separated by ',' or
  // white space) whose "X-Forwarded-For" is believed. Empty by default: the field is ignored.
  static void set_trusted_proxies(const std::string& addresses);
  static std::string get_trusted_proxies();

 protected:
  // Address text without port into remote_addr_, port (host order) into remote_port_.
  void record_remote(const _qel_sockaddr_t& remote);

  HTTP_CGI_E mode_;
  SmartPtr<QEL_HTTP_REQUEST> prev_request_;  // delivered, not yet answered; null after write_ack
  SmartPtr<QEL_HTTP_REQUEST> request_;       // the request being received
  std::string remote_addr_;
  uint16_t remote_port_;
  RefBlock buffer_;                          // received bytes not yet consumed

 private:
  // Writes "HTTP/1.1 100 Continue" below this stream.
  void write_interim_continue();
  // The bytes of the request in hand (see REUSE_MAX); 0 while its head is not finished.
  size_t request_in_hand() const;
  // True when block may stay for this stream's reads (see REUSE_MAX).
  bool may_keep(const RefBlock& block) const;
  // At the end of a read: a buffer this stream may not keep gives way to a block of the bytes it
  // still holds, and the read's block (data) is let go.
  void fit_blocks(RefBlock& data);

  size_t last_request_ = 0;  // head room, head and body of the last request taken
  bool continue_sent_;       // "100 Continue" went out for request_
  bool last_request_taken_;  // a request asked to end the connection: no later one is taken
};

// ---- WebSocket ----

// The RFC 6455 frame engine of one WebSocket connection, owned by a WebSocket stream: cuts the
// bytes after the upgrade into frames, checks them strictly (a text message that is not UTF-8
// fails the connection with 1007), answers pings and close frames, reassembles fragmented
// messages (at most 4 MiB) and passes each message to the stream above its owner; frames
// outgoing payloads in place in their head room. The owner holds the engine; the engine does not
// hold its owner. Owner's reactor thread only.
class qel_websocket_pimpl : public Object {
 public:
  static const uint32_t WS_MAX_CONTROL_PAYLOAD = 125;
  static const uint32_t WS_MAX_PAYLOAD = 4194304;  // one frame, and one assembled message

  qel_websocket_pimpl(IStream* owner, bool server);
  virtual ~qel_websocket_pimpl();

  // Takes data's bytes over (data is left empty) and parses as far as they go. 0; -1 when the
  // receive buffer cannot grow (the connection is then failed with 1009).
  int on_http_continue(RefBlock& data);
  // Turns payload into one final frame in place (masked with a random key when !server).
  // 0; 0x81010001 when the block has fewer than 14 bytes of head room (block unchanged).
  int write_proc(RefBlock& payload, int opcode, bool server);
  // One control frame through the owner's IStream::write; -1 without an owner.
  int send_control(uint8_t opcode, const uint8_t* data, unsigned len);
  // A close frame carrying code, an empty one for 0. Part of a close request: the transport's
  // cap on queued bytes never refuses it.
  void send_close(uint16_t code);
  // The owner's own end of the connection: a close frame carrying code, unless a close frame was
  // already sent or answered; nothing is parsed afterwards. The owner then asks the transport to
  // close.
  void start_close(uint16_t code);
  // Sends close code and closes, once.
  void fail_connection(uint16_t code);
  // Tells the application (the owner's on_close) and asks the transport to close.
  void finish_close();
  static bool is_valid_close_code(uint16_t code);
  // Clears the owner pointer (the owner is going away).
  void detach() { stream_ = nullptr; }

 private:
  void do_proc();
  void complete_proc();
  void on_complete(RefBlock& frame);
  void on_data_frame(RefBlock& payload);
  void deliver(RefBlock& message);

  IStream* stream_;    // the owner; not counted
  bool server_;
  bool closing_;       // a close was answered or the connection failed: parse nothing more
  uint8_t frame_b0_;   // FIN, reserved bits, opcode
  uint8_t frame_b1_;   // MASK, length code
  uint8_t head_len_;   // 2 to 14
  uint32_t payload_len_;
  RefBlock recv_;      // received bytes not yet consumed
  uint8_t msg_opcode_; // opcode of the fragmented message being assembled, 0 when none
  RefBlock msg_;       // the fragmented message so far
};

// The server side: an HTTP server stream whose request hook answers the upgrade; the stream
// above sees its open only after a successful handshake, then receives whole messages and
// writes whole messages (each one final frame of opcode_; 16 bytes of head room required).
// Reactor thread of the transport only.
class WebSocketStream : public HttpStream {
 public:
  // opcode: of every data frame written, 1 text or 2 binary.
  explicit WebSocketStream(int opcode);
  virtual ~WebSocketStream();

  // Records and saves the open; tells the stream above only after the handshake.
  void on_open(bool passive, const _qel_sockaddr_t& remote) override;
  // After the handshake tells the stream above; before it only unlinks it.
  void on_close() override;
  // Empty block: a close request, after the handshake preceded by a close frame (1000) unless a
  // close frame went already. Before the handshake 0x81010010; head room below 16 bytes
  // 0x81010001; else the frame is written with opt.
  int write(RefBlock& data, OKT_ISTREAM_WRITEOPT opt) override;

  // The handshake.
  void on_http_request(const SmartPtr<QEL_HTTP_REQUEST>& request, const RefBlock& body) override;
  // After the handshake the engine takes the bytes; before it they are dropped (logged).
  void on_http_continue(RefBlock& data) override;
  // Keeps the upgrade request current: every later byte goes to on_http_continue. An upgrade
  // request that carried a body is refused (400) and the connection closed.
  void on_prepare_nextreq() override;
  // Answers status and reason, then a close request.
  void writeHandshakeError(unsigned status, const char* reason);

 protected:
  SmartPtr<qel_websocket_pimpl> engine_;
  int opcode_;
  _qel_sockaddr_t saved_addr_;
  bool passive_;
  bool open_;
};

// The client side: sends the upgrade request when the transport opens, checks the 101 answer
// and its accept value, then hands everything to the engine. The stream above sees its open
// only after a matching 101; any other answer closes. Reactor thread of the transport only.
class qel_websocket_client : public IStream {
 public:
  // host: the "Host" field; url: the request target; opcode: of every data frame written.
  qel_websocket_client(const std::string& host, const std::string& url, int opcode);
  virtual ~qel_websocket_client();

  // Sends the upgrade request; the stream above is told after the handshake.
  void on_open(bool passive, const _qel_sockaddr_t& remote) override;
  void on_read(RefBlock& data, const Any& info) override;
  // Empty block: a close request, after the handshake preceded by a close frame (1000) unless a
  // close frame went already. Before the handshake 0x81010010; head room below 16 bytes
  // 0x81010001; else the masked frame is written with opt.
  int write(RefBlock& data, OKT_ISTREAM_WRITEOPT opt) override;

  void on_http_response(const QEL_HTTP_RESPONSE& response, const RefBlock& body);
  void on_http_continue(RefBlock& data);
  const std::string& key() const { return key_; }

 private:
  ObjectCounterProxy counter_;
  SmartPtr<qel_websocket_pimpl> engine_;
  HTTP_CGI_E mode_;
  QEL_HTTP_RESPONSE response_;
  RefBlock buffer_;
  std::string key_;
  std::string host_;
  std::string url_;
  _qel_sockaddr_t saved_addr_;
  int opcode_;
  bool open_;    // a 101 with the right accept value arrived
  bool failed_;  // the handshake failed: later bytes are dropped
};

// ---- HTTP client stream ----

// The client side of an HTTP/1.x connection, a filter above a transport: writes requests and
// parses the responses (stated length, chunked, or body until close). A "Transfer-Encoding"
// (every line of it, one list) wins over a "Content-Length" beside it: when its last coding is
// "chunked" the body is read by chunks, otherwise to the close, and the response then states no
// length (has_body_length() false). Each response is framed by the request it answers: interim
// 1xx answers (but 101) are skipped, and a response to HEAD or with status 101, 204 or 304 has no
// body whatever its head states. Abstract: implement on_http_response and on_http_close. A
// response head above 8191 bytes, a malformed head, a "Transfer-Encoding" naming no coding or a
// malformed chunk (a size that is not hexadecimal digits optionally followed by extensions after
// ';', or data not ended by CR LF) closes the stream ("unpack error" at level 4) and nothing of
// that response is delivered; neither is a chunked body the close cut short. Reactor thread of
// the transport only.
class qel_http_client : public IStream {
 public:
  static const uint32_t MAX_HEAD_LENGTH = 8191;

  qel_http_client();
  virtual ~qel_http_client();

  // Hooks, after those of IStream. A response (or, for a body until close, its head) arrived.
  virtual void on_http_response(const QEL_HTTP_RESPONSE& response, const RefBlock& body) = 0;
  // Body data of a chunked or unframed body; an empty block ends the body. The default gathers
  // it in body_ and calls on_http_response at the end.
  virtual void on_http_continue(RefBlock& data);
  // The connection closed while no stream was linked above.
  virtual void on_http_close() = 0;
  // A fresh response and an empty body_.
  virtual void on_prepare_nextres();

  void on_read(RefBlock& data, const Any& info) override;
  void on_close() override;

  // Writes one HTTP/1.1 request and keeps its method for framing the answer; the write's
  // result or the builder's error.
  int request(const std::string& url, QEL_HTTP_REQUEST::METHOD_E method, const uint8_t* body,
              size_t length, const std::map<std::string, std::string>& fields);

 protected:
  // Hands a complete stated-length body up (with a counted copy of the response as info) or to
  // on_http_response, then prepares the next response.
  void deliver_body(RefBlock& body);
  // "unpack error" at level 4 and close; nothing is parsed afterwards.
  void fail(int code);

  HTTP_CGI_E mode_;
  QEL_HTTP_RESPONSE response_;
  RefBlock buffer_;
  RefBlock body_;
  bool failed_;
  // The methods of the requests written by request() and not yet answered, oldest first: a
  // response to HEAD has no body.
  std::deque<QEL_HTTP_REQUEST::METHOD_E> sent_methods_;
  // How the body of the response whose head is finished is framed.
  enum Framing : uint8_t { FRAMING_LENGTH, FRAMING_CHUNKED, FRAMING_UNTIL_CLOSE };
  Framing framing_;
};

}  // namespace qel
