/*
 * Builds the connecting chain from the bottom up, transport, optional TLS, then the caller's node,
 * and starts to connect only once all are linked, so that no event can arrive before its receiver
 * is in place.
 */
#include "support/transport_chain.h"

#include "qel/qel_ssl.h"

namespace vexo_test {

qel::SmartPtr<qel::Socket> connect_chain(const qel::SmartPtr<qel::Reactor>& reactor, const TransportCase& t,
                                         const std::string& path, uint16_t port,
                                         const qel::SmartPtr<qel::IStream>& top,
                                         const std::function<qel::Tcp*()>& make_tcp) {
  qel::SmartPtr<qel::Socket> socket;
  qel::SmartPtr<qel::Tcp> tcp;
  qel::SmartPtr<qel::Pipe> pipe;
  if (t.pipe) {
    pipe = new qel::Pipe(reactor, 16);
    socket = pipe.get();
  } else {
    tcp = make_tcp ? make_tcp() : new qel::Tcp(reactor, 16);
    socket = tcp.get();
  }
  qel::SmartPtr<qel::IStream> below(socket.get());
  // below is the highest node so far: a Tls12 case ends as Tcp, qel_ssl, top, a plain one as Tcp,
  // top.
  if (t.tls) {
    qel::SmartPtr<qel::IStream> ssl(new qel_ssl(false, nullptr, nullptr, nullptr, nullptr, true));
    below->link(ssl);
    below = ssl;
  }
  below->link(top);
  if (pipe) {
    qel::SmartPtr<qel::PipeConnector> connector(new qel::PipeConnector(pipe, path));
    connector->start_connect();
  } else {
    tcp->connect("127.0.0.1", port);
  }
  return socket;
}

}  // namespace vexo_test
