/* Socket addresses of the framework and the address and descriptor functions of the C utility
 * interface. All functions are reentrant and keep no state; qel_inet_aton with a host name
 * blocks in the system resolver. */
#pragma once

#include <netinet/in.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
#include <string>
#include <vector>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Every endpoint address: 128 bytes laid out like sockaddr_storage. IPv4 (family 2) has its
 * port at bytes 2-3 and the address at bytes 4-7; IPv6 (family 10) its port at bytes 2-3, the
 * flow information at 4-7, the address at 8-23 and the scope id at 24-27; ports in network
 * byte order. The length that goes with a filled address is 16 (IPv4) or 28 (IPv6). */
typedef union _qel_sockaddr_t {
  struct sockaddr sa;
  struct sockaddr_in sin;
  struct sockaddr_in6 sin6;
  struct sockaddr_storage ss;
} _qel_sockaddr_t;

/* An element of an address list "host:port:field2:field3;...": field3 comes first. */
typedef struct qel_addr_t {
  uint8_t field3;
  uint8_t field2;
  _qel_sockaddr_t addr;
} qel_addr_t;

/* Zeroes addr and fills it from an IPv4 or IPv6 literal, else by a blocking name look-up (an
 * empty or null host gives the loopback address); the port is stored in network byte order.
 * Returns 16 or 28, or -1 when the host cannot be resolved. */
int qel_inet_aton(_qel_sockaddr_t* addr, const char* host, int port);
/* The address text ("a.b.c.d" or the compressed IPv6 form, never bracketed), then ":port" when
 * with_port. Returns the text length; 0x81010002 for another family, 0x81010003 when the text
 * does not fit in size bytes with its terminator. */
int qel_inet_ntoa(char* buf, unsigned size, const _qel_sockaddr_t* addr, bool with_port);
/* Address texts of 4 or 16 bytes; the length, or 0x81010003 when the text and its terminator
 * do not fit (nothing written then). */
int qel_inet_ntop4(const unsigned char* a, char* buf, size_t size);
int qel_inet_ntop6(const unsigned char* a, char* buf, size_t size);
/* buf, or null for another family or a text that does not fit. */
const char* qel_inet_ntop(int family, const void* a, char* buf, size_t size);
/* 1 with the bytes stored, or 0 for a text that is not a literal of that family. */
int qel_inet_pton4(const char* text, void* out);
int qel_inet_pton6(const char* text, void* out);
/* The result of the two above for family 2 or 10; -1 for another family. */
int qel_inet_pton(int family, const char* text, void* out);

/* True when every character is a digit, a hexadecimal letter, '.' or ':' (an address literal
 * rather than a host name; the empty text counts as true); false for null. */
bool qel_inet_isip(const char* text);
/* IPv4 127.x.x.x or IPv6 ::1; false for everything else, IPv4-mapped loopback included. */
bool qel_inet_isloopback(const _qel_sockaddr_t* addr);

/* Splits "host", "host:port", "[v6]" or "[v6]:port": *host points into text (not terminated),
 * *host_len is its length and *port the port or 0. Returns 0; -1 for a null text, -2 for an
 * empty host, -3 for any other text (a port beyond INT_MAX included). */
int qel_inet_parse_host_port(const char** host, int* host_len, int* port, const char* text);

/* Sets or clears O_NONBLOCK. 0, or -1 after closing fd when the mode cannot be changed. */
int qel_set_block(int fd, bool block);
/* A pipe with both ends blocking. 0; -1 when no pipe can be made; -2 or -3 when the read or
 * the write end cannot be made blocking (both ends are closed then). */
int qel_create_pipe(int fds[2]);

#ifdef __cplusplus
}

/* Appends one element per non-empty ';'-separated entry "host:port:field2:field3" (missing
 * numbers are 0). A host that cannot be resolved still gives an element, with a zeroed
 * address. */
void qel_str2addrvec(std::vector<qel_addr_t>& out, const std::string& text);
/* Replaces out with the address texts of the machine's interfaces; returns out.size(). When the
 * interfaces cannot be listed, out is left as it was. */
int qel_list_ip(std::vector<std::string>& out);

static_assert(sizeof(_qel_sockaddr_t) == 128, "_qel_sockaddr_t is laid out like sockaddr_storage");
static_assert(sizeof(qel_addr_t) == 136, "qel_addr_t is two bytes and an aligned address");
#endif
