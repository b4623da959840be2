// The transports a stream test runs over: TCP, a local socket, and TCP under TLS 1.2 and 1.3.
#pragma once

#include <openssl/tls1.h>

#include <ostream>

namespace vexo_test {

struct TransportCase {
  const char* name;
  bool pipe;  // a local socket, else TCP
  int tls;    // 0 plain, else the only TLS version both ends allow
};

inline const TransportCase kTransports[] = {
    {"Tcp", false, 0}, {"Pipe", true, 0}, {"Tls12", false, TLS1_2_VERSION}, {"Tls13", false, TLS1_3_VERSION}};

inline void PrintTo(const TransportCase& t, std::ostream* os) { *os << t.name; }

}  // namespace vexo_test
