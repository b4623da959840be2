// Our connecting side of a stream test over one of the transport cases: the transport, TLS as a
// client when the case asks (it accepts any certificate), and the node under test on top.
// Reactor thread of the chain.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>

#include "qel/qel_handler.h"
#include "qel/qel_smartptr.h"
#include "support/transport_case.h"

namespace vexo_test {

// Builds the chain on reactor with top on top and connects it: to the local socket at path for a
// pipe case, else to 127.0.0.1:port. make_tcp, when given, makes the Tcp (a test's subclass).
// The transport.
qel::SmartPtr<qel::Socket> connect_chain(const qel::SmartPtr<qel::Reactor>& reactor, const TransportCase& t,
                                         const std::string& path, uint16_t port,
                                         const qel::SmartPtr<qel::IStream>& top,
                                         const std::function<qel::Tcp*()>& make_tcp = nullptr);

}  // namespace vexo_test
