// Address texts, name look-up into _qel_sockaddr_t, interface lists and descriptor modes.
// Reentrant, no state; any thread (name look-ups block in the system resolver).
#include "qel/qel_addr.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <uv.h>

#include "qel/qel_error.h"
#include "qel/qel_log.h"
#include "qel/qel_string.h"

namespace {

const char kFile[] = "libsrc/libqel/core/qel_addr";

// Extra look-ups after the first when the resolver answers "try again".
const int kResolveRetries = 5;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Looks the host up and keeps only the first address of the result list. Returns the length of the
// socket address written, 16 for IPv4 or 28 for IPv6, or -1 when the look-up fails or gives
// another family.
int resolve(const char* host, int port, _qel_sockaddr_t* addr, bool passive) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  // One socket type is asked for so that the list does not repeat each address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  if (passive) hints.ai_flags = AI_PASSIVE;
  // getaddrinfo refuses a call with neither host nor service, so an empty host is sent with the
  // service "1". That port never reaches the caller, because the real one is written over it
  // below.
  bool no_host = host == nullptr || *host == '\0';
  struct addrinfo* res = nullptr;
  int ret = getaddrinfo(no_host ? nullptr : host, no_host ? "1" : nullptr, &hints, &res);
  // Retries follow at once, without a pause, so a resolver that keeps answering EAI_AGAIN is asked
  // six times in all.
  for (int retry = 0; ret == EAI_AGAIN && res == nullptr && retry < kResolveRetries; ++retry)
    ret = getaddrinfo(no_host ? nullptr : host, no_host ? "1" : nullptr, &hints, &res);
  if (ret != 0 || res == nullptr) {
    if (res) freeaddrinfo(res);
    return -1;
  }
  int len = -1;
  if (res->ai_family == AF_INET && res->ai_addrlen >= sizeof(struct sockaddr_in)) {
    memcpy(&addr->sin, res->ai_addr, sizeof(struct sockaddr_in));
    addr->sin.sin_port = htons(static_cast<uint16_t>(port));
    len = 16;
  } else if (res->ai_family == AF_INET6 && res->ai_addrlen >= sizeof(struct sockaddr_in6)) {
    memcpy(&addr->sin6, res->ai_addr, sizeof(struct sockaddr_in6));
    addr->sin6.sin6_port = htons(static_cast<uint16_t>(port));
    len = 28;
  }
  freeaddrinfo(res);
  return len;
}

// Literals are converted here; anything else goes to the resolver, whose passive mode gives
// the wildcard address for an empty host.
int _qel_aton_impl(const char* host, int port, _qel_sockaddr_t* addr, bool passive) {
  memset(addr, 0, sizeof *addr);
  if (host && *host) {
    // A colon can occur only in an IPv6 literal, so it picks the converter. A text the converter
    // rejects, such as "fe80::1%eth0" with its zone suffix, goes on to the resolver.
    if (strchr(host, ':')) {
      if (qel_inet_pton6(host, &addr->sin6.sin6_addr) == 1) {
        addr->sin6.sin6_family = AF_INET6;
        addr->sin6.sin6_port = htons(static_cast<uint16_t>(port));
        return 28;
      }
    } else if (qel_inet_pton4(host, &addr->sin.sin_addr) == 1) {
      addr->sin.sin_family = AF_INET;
      addr->sin.sin_port = htons(static_cast<uint16_t>(port));
      return 16;
    }
    memset(addr, 0, sizeof *addr);
  }
  return resolve(host, port, addr, passive);
}

// text must have its NUL at text[len], since len + 1 bytes are copied. When they do not fit, buf
// stays untouched.
int copy_text(const char* text, int len, char* buf, size_t size) {
  if (static_cast<size_t>(len) + 1 > size) return QEL_ERR_BUFFER_SHORT;
  memcpy(buf, text, static_cast<size_t>(len) + 1);
  return len;
}

}  // namespace

extern "C" {

// Returns 16 or 28, the length of the address stored, or -1. The look-up is not passive, so a null
// or empty host gives the loopback address, not the wildcard.
int qel_inet_aton(_qel_sockaddr_t* addr, const char* host, int port) {
  return _qel_aton_impl(host, port, addr, false);
}

int qel_inet_ntop4(const unsigned char* a, char* buf, size_t size) {
  char text[16];
  int len = snprintf(text, sizeof text, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  return copy_text(text, len, buf, size);
}

// Writes the shortened form in three steps: join the bytes into eight groups, find the zero run to
// replace by "::", then print the groups around it.
int qel_inet_ntop6(const unsigned char* a, char* buf, size_t size) {
  unsigned words[8];
  for (int i = 0; i < 8; ++i) words[i] = (a[2 * i] << 8) | a[2 * i + 1];
  // The longest run of zero groups, the first on a tie.
  int best_base = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && words[j] == 0) ++j;
    // With groups 1:0:0:2:0:0:3:4 both runs have length 2; the strict comparison keeps the first,
    // giving "1::2:0:0:3:4".
    if (j - i > best_len) {
      best_base = i;
      best_len = j - i;
    }
    i = j;
  }
  // A single zero group is printed as "0"; "::" replaces two groups or more.
  if (best_len < 2) best_base = -1;

  char text[64];
  char* p = text;
  for (int i = 0; i < 8; ++i) {
    if (best_base >= 0 && i >= best_base && i < best_base + best_len) {
      // The run adds one ':' here; the second comes from the separator of the group after it, or
      // from the check behind the loop when the run reaches the end, as in "1::".
      if (i == best_base) *p++ = ':';
      continue;
    }
    if (i != 0) *p++ = ':';
    if (i == 6 && best_base == 0 && (best_len == 6 || (best_len == 5 && words[5] == 0xffff))) {
      p += snprintf(p, 16, "%u.%u.%u.%u", a[12], a[13], a[14], a[15]);
      break;
    }
    p += snprintf(p, 5, "%x", words[i]);
  }
  if (best_base >= 0 && best_base + best_len == 8) *p++ = ':';
  *p = '\0';
  return copy_text(text, static_cast<int>(p - text), buf, size);
}

const char* qel_inet_ntop(int family, const void* a, char* buf, size_t size) {
  int ret;
  if (family == AF_INET)
    ret = qel_inet_ntop4(static_cast<const unsigned char*>(a), buf, size);
  else if (family == AF_INET6)
    ret = qel_inet_ntop6(static_cast<const unsigned char*>(a), buf, size);
  else
    return nullptr;
  return ret >= 0 ? buf : nullptr;
}

int qel_inet_ntoa(char* buf, unsigned size, const _qel_sockaddr_t* addr, bool with_port) {
  int ret;
  uint16_t port;
  if (addr->sa.sa_family == AF_INET) {
    ret = qel_inet_ntop4(reinterpret_cast<const unsigned char*>(&addr->sin.sin_addr), buf, size);
    port = ntohs(addr->sin.sin_port);
  } else if (addr->sa.sa_family == AF_INET6) {
    ret = qel_inet_ntop6(addr->sin6.sin6_addr.s6_addr, buf, size);
    port = ntohs(addr->sin6.sin6_port);
  } else {
    return QEL_ERR_NOTSUPPORTED;
  }
  // A port that does not fit is as short a buffer as an address that does not: a length
  // beyond what was written would be a lie.
  if (ret >= 0 && with_port) {
    int n = snprintf(buf + ret, size - static_cast<unsigned>(ret), ":%d", port);
    ret = static_cast<unsigned>(ret + n) < size ? ret + n : QEL_ERR_BUFFER_SHORT;
  }
  if (!(ret >= 0)) QLG_ASSERT_FAILED("qel_inet_ntoa", kFile, __LINE__, "ret >= 0");
  return ret;
}

// Accepts exactly four decimal parts of 0 to 255 and returns 1, otherwise 0. The bytes are
// collected locally, so out is written only on success.
int qel_inet_pton4(const char* text, void* out) {
  unsigned char bytes[4];
  int parts = 0;
  bool in_part = false;
  unsigned value = 0;
  for (const char* p = text; *p; ++p) {
    char c = *p;
    if (is_digit(c)) {
      // A value of 0 inside a part means its first digit was '0': "0" alone passes, "01" does not.
      if (in_part && value == 0) return 0;  // leading zero
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 255) return 0;
      if (!in_part) {
        if (++parts > 4) return 0;
        in_part = true;
      }
    } else if (c == '.' && in_part) {
      if (parts == 4) return 0;
      bytes[parts - 1] = static_cast<unsigned char>(value);
      value = 0;
      in_part = false;
    } else {
      return 0;
    }
  }
  if (parts < 4 || !in_part) return 0;
  // The dots stored the first three parts; the last one has no dot behind it and is stored here.
  bytes[3] = static_cast<unsigned char>(value);
  memcpy(out, bytes, 4);
  return 1;
}

// Fills bytes from the left, with tp as the write position and colonp marking where "::" stood.
// The groups behind that mark are moved to the end once the text is read. out is written only on
// success.
int qel_inet_pton6(const char* text, void* out) {
  unsigned char bytes[16] = {0};
  unsigned char* tp = bytes;
  unsigned char* const endp = bytes + 16;
  unsigned char* colonp = nullptr;
  const char* src = text;
  // A leading ':' must be the start of "::". src then stands on the second colon, which the loop
  // sees as a colon without digits and records as the gap.
  if (*src == ':' && *++src != ':') return 0;
  const char* curtok = src;
  bool saw_xdigit = false;
  unsigned val = 0;
  char ch;
  while ((ch = *src++) != '\0') {
    int d = hex_value(ch);
    if (d >= 0) {
      val = (val << 4) | static_cast<unsigned>(d);
      if (val > 0xffff) return 0;
      saw_xdigit = true;
      continue;
    }
    if (ch == ':') {
      curtok = src;
      if (!saw_xdigit) {
        // A second "::" would leave the size of both gaps open.
        if (colonp) return 0;
        colonp = tp;
        continue;
      }
      // Rejects a single ':' at the end, as in "1:"; in "1::" another colon follows here.
      if (*src == '\0') return 0;
      if (tp + 2 > endp) return 0;
      *tp++ = static_cast<unsigned char>(val >> 8);
      *tp++ = static_cast<unsigned char>(val);
      saw_xdigit = false;
      val = 0;
      continue;
    }
    // The digits before the dot were already read as hex, so the part is read again from curtok as
    // IPv4. qel_inet_pton4 accepts only if it consumes the rest of the text, which is why the loop
    // can stop here.
    if (ch == '.' && tp + 4 <= endp && qel_inet_pton4(curtok, tp) > 0) {
      tp += 4;
      saw_xdigit = false;
      break;
    }
    return 0;
  }
  if (saw_xdigit) {
    if (tp + 2 > endp) return 0;
    *tp++ = static_cast<unsigned char>(val >> 8);
    *tp++ = static_cast<unsigned char>(val);
  }
  if (colonp) {
    // "::" has to stand for at least one group, so a text that already fills all 16 bytes fails.
    if (tp == endp) return 0;
    long n = tp - colonp;
    // For "1::2" colonp is at byte 2 and tp at 4, so n is 2: the bytes of "2" move to 14 and 15,
    // and the 12 bytes from 2 to 13 become zero. The two ranges can overlap, hence memmove.
    memmove(endp - n, colonp, static_cast<size_t>(n));
    memset(colonp, 0, static_cast<size_t>(endp - n - colonp));
    tp = endp;
  }
  if (tp != endp) return 0;
  memcpy(out, bytes, 16);
  return 1;
}

// -1 means an unsupported family, as opposed to 0 for a text that is not an address.
int qel_inet_pton(int family, const char* text, void* out) {
  if (family == AF_INET) return qel_inet_pton4(text, out);
  if (family == AF_INET6) return qel_inet_pton6(text, out);
  return -1;
}

// Tests characters only, not the form: true does not mean that qel_inet_pton accepts the text. An
// empty text gives true.
bool qel_inet_isip(const char* text) {
  if (!text) return false;
  for (; *text; ++text)
    if (hex_value(*text) < 0 && *text != '.' && *text != ':') return false;
  return true;
}

bool qel_inet_isloopback(const _qel_sockaddr_t* addr) {
  if (addr->sa.sa_family == AF_INET)
    return reinterpret_cast<const unsigned char*>(&addr->sin.sin_addr)[0] == 127;
  if (addr->sa.sa_family == AF_INET6) return IN6_IS_ADDR_LOOPBACK(&addr->sin6.sin6_addr);
  return false;
}

// Matches the whole text against (\[([^\]]+)\]|([A-Za-z0-9\.-]+))(:(\d+))? by hand: the
// pattern needs no backtracking, and a regex engine would recurse once per character.
int qel_inet_parse_host_port(const char** host, int* host_len, int* port, const char* text) {
  // On success host points into text, without a NUL of its own, and brackets are left out:
  // "[::1]:8080" gives "::1", length 3 and port 8080. Without a port the port is 0. host_len may
  // already be set when -3 is returned.
  if (!text) return -1;
  const char* h;
  const char* p;
  if (*text == '[') {
    h = text + 1;
    const char* close = strchr(h, ']');
    if (!close || close == h) return -3;
    p = close + 1;
    if (close - h > INT_MAX) return -3;
    *host_len = static_cast<int>(close - h);
  } else {
    h = text;
    p = text;
    while ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || is_digit(*p) || *p == '.' || *p == '-') ++p;
    if (p == h) return -3;
    if (p - h > INT_MAX) return -3;
    *host_len = static_cast<int>(p - h);
  }
  long long value = 0;
  if (*p == ':') {
    ++p;
    if (!is_digit(*p)) return -3;
    for (; is_digit(*p); ++p) {
      value = value * 10 + (*p - '0');
      // Checked after each digit, so value cannot overflow however long the digits run.
      if (value > INT_MAX) return -3;
    }
  }
  if (*p != '\0') return -3;
  if (*host_len == 0) return -2;
  *host = h;
  *port = static_cast<int>(value);
  return 0;
}

// Takes over fd on failure: it is closed before -1 is returned, and the caller must not close it
// again.
int qel_set_block(int fd, bool block) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, block ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) < 0) {
    close(fd);
    return -1;
  }
  return 0;
}

int qel_create_pipe(int fds[2]) {
  if (pipe(fds) != 0) return -1;
  if (qel_set_block(fds[0], true) != 0) {
    // qel_set_block has already closed the end it failed on, so only the other one is left to
    // close. After any failure both numbers in fds are dead.
    close(fds[1]);
    return -2;
  }
  if (qel_set_block(fds[1], true) != 0) {
    close(fds[0]);
    return -3;
  }
  return 0;
}

}  // extern "C"

void qel_str2addrvec(std::vector<qel_addr_t>& out, const std::string& text) {
  for (const std::string& entry : qel::split(text.c_str(), ";")) {
    if (entry.empty()) continue;
    std::vector<std::string> fields = qel::split(entry.c_str(), ":");
    auto number = [&fields](size_t i) { return i < fields.size() ? atoi(fields[i].c_str()) : 0; };
    qel_addr_t element;
    memset(&element, 0, sizeof(element));
    // A host that cannot be resolved still gives its element, with a zeroed address.
    if (qel_inet_aton(&element.addr, fields.empty() ? "" : fields[0].c_str(), number(1)) < 0)
      memset(&element.addr, 0, sizeof(element.addr));
    element.field2 = static_cast<uint8_t>(number(2));
    element.field3 = static_cast<uint8_t>(number(3));
    out.push_back(element);
  }
}

// Returns the size of out, not an error code: when the interface query fails or finds none, out
// keeps what it held. Otherwise its old content is replaced, one text per interface address.
int qel_list_ip(std::vector<std::string>& out) {
  uv_interface_address_t* info = nullptr;
  int count = 0;
  if (uv_interface_addresses(&info, &count) < 0) return static_cast<int>(out.size());
  if (count > 0) {
    out.resize(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      char buf[64] = {0};
      int ret;
      // The family field is shared by both members of the address union, so it can be read through
      // address4 before the kind is known.
      if (info[i].address.address4.sin_family == AF_INET)
        ret = qel_inet_ntop4(reinterpret_cast<const unsigned char*>(&info[i].address.address4.sin_addr), buf,
                             sizeof buf);
      else
        ret = qel_inet_ntop6(info[i].address.address6.sin6_addr.s6_addr, buf, sizeof buf);
      if (!(ret >= 0)) QLG_ASSERT_FAILED("qel_list_ip", kFile, __LINE__, "ret >= 0");
      out[static_cast<size_t>(i)] = buf;
    }
  }
  uv_free_interface_addresses(info, count);
  return static_cast<int>(out.size());
}
