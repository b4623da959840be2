// Helpers of the HTTP heads shared by the HTTP and WebSocket streams and their tests; not for
// linked programs. Reentrant; any thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>

#include "qel/http_stream.h"

namespace qel {

// The reason text of the first status-table row with code, "" when no row has it.
const char* get_http_status_str(uint32_t code);

// Builds a complete HTTP/1.1 request in out: a fresh pool block with 32 bytes of head room, the
// head (every given field through exparam, "Content-Length" always stated, at most 1024 bytes),
// the body, and one zero byte after the data that is not part of its length. The packed head
// length, or the packer's error (out then holds no message).
int _http_request(RefBlock& out, const std::string& url, QEL_HTTP_REQUEST::METHOD_E method,
                  const uint8_t* body, size_t body_len,
                  const std::map<std::string, std::string>& fields);

// The accept value of a WebSocket key: Base64 of the SHA-1 of key followed by the RFC 6455 GUID.
std::string websocket_accept(const std::string& key);

// The WebSocket client's level-0 lines: the request it sent (object id, length, write result,
// text) and what it received (object id, length, and the text unless with_text is false). Texts
// are cut at the 4096 bytes a log line can hold.
std::string websocket_request_line(int64_t oid, const std::string& request, int result);
std::string websocket_read_line(int64_t oid, const RefBlock& data, bool with_text);

}  // namespace qel
