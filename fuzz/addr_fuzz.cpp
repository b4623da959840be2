// The address texts: IPv4 and IPv6 literals (an address read writes back to a text that reads to
// the same address), the host:port splitter and the literal test. Nothing here resolves names.
#include <string.h>
#include <sys/socket.h>

#include "fuzz_target.h"
#include "qel/qel_addr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexo_fuzz::quietLogs();
  const std::string text = vexo_fuzz::text(data, size);
  const char* c = text.c_str();

  unsigned char a4[4], b4[4], a6[16], b6[16];
  char buf[64];
  if (qel_inet_pton4(c, a4) == 1) {
    VEXO_FUZZ_CHECK(qel_inet_ntop4(a4, buf, sizeof(buf)) >= 0);
    VEXO_FUZZ_CHECK(qel_inet_pton4(buf, b4) == 1 && memcmp(a4, b4, 4) == 0);
  }
  if (qel_inet_pton6(c, a6) == 1) {
    VEXO_FUZZ_CHECK(qel_inet_ntop6(a6, buf, sizeof(buf)) >= 0);
    VEXO_FUZZ_CHECK(qel_inet_pton6(buf, b6) == 1 && memcmp(a6, b6, 16) == 0);
  }
  qel_inet_pton(AF_INET, c, a4);
  qel_inet_pton(AF_INET6, c, a6);
  qel_inet_isip(c);

  const char* host = nullptr;
  int host_len = -1;
  int port = -1;
  if (qel_inet_parse_host_port(&host, &host_len, &port, c) == 0) {
    VEXO_FUZZ_CHECK(host >= c && host_len > 0 && host + host_len <= c + strlen(c));
    VEXO_FUZZ_CHECK(port >= 0);
  }
  return 0;
}
