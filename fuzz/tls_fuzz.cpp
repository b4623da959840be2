// The TLS filter over its memory BIOs: a client qel_ssl and a server qel_ssl joined back to back,
// their ciphertext carried between them in pieces cut at sizes taken from the input, one byte of
// it changed in flight when the input asks. The input's rest is plaintext that the client writes
// in chunks after the handshake. Properties: without tampering, the handshake completes (each
// side opens its node above once) and the server's node gets exactly the plaintext written; with
// tampering, whatever reaches a node above is a prefix of what its peer wrote. A third mode feeds
// the input as a client's bytes to a server: no handshake completes and no plaintext goes up.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "fuzz_target.h"
#include "qel/qel_ssl.h"

using qel::Any;
using qel::IStream;
using qel::RefBlock;
using qel::SmartPtr;

namespace {

// A self-signed P-256 certificate for the server, written once into a private folder.
struct ServerFiles {
  std::string cert, key;
  ServerFiles() {
    char dir[] = "/tmp/vexo-tls-fuzz-XXXXXX";
    VEXO_FUZZ_CHECK(mkdtemp(dir) != nullptr);
    cert = std::string(dir) + "/server.pem";
    key = std::string(dir) + "/server.key";
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    VEXO_FUZZ_CHECK(pkey != nullptr);
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365 * 20);
    X509_set_pubkey(x, pkey);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    VEXO_FUZZ_CHECK(X509_sign(x, pkey, EVP_sha256()) > 0);
    FILE* f = fopen(cert.c_str(), "w");
    VEXO_FUZZ_CHECK(f && PEM_write_X509(f, x) == 1);
    fclose(f);
    f = fopen(key.c_str(), "w");
    VEXO_FUZZ_CHECK(f && PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1);
    fclose(f);
    X509_free(x);
    EVP_PKEY_free(pkey);
  }
  ~ServerFiles() {
    unlink(cert.c_str());
    unlink(key.c_str());
    rmdir(cert.substr(0, cert.rfind('/')).c_str());
  }
};

const ServerFiles& files() {
  static const ServerFiles f;
  return f;
}

class Top : public IStream {
 public:
  void on_open(bool, const _qel_sockaddr_t&) override { ++opens; }
  void on_read(RefBlock& data, const Any&) override {
    VEXO_FUZZ_CHECK(opens == 1);
    plain.append(reinterpret_cast<const char*>(data.rd_ptr()), data.length());
  }
  int opens = 0;
  std::string plain;
};

// The transport: ciphertext written down waits here for the peer; a zero-length write closes.
class Wire : public IStream {
 public:
  int write(RefBlock& data, OKT_ISTREAM_WRITEOPT) override {
    if (data.length() == 0) {
      closed = true;
      return 0;
    }
    out.append(reinterpret_cast<const char*>(data.rd_ptr()), data.length());
    return static_cast<int>(data.length());
  }
  void close() override { closed = true; }
  std::string out;
  bool closed = false;
};

struct End {
  explicit End(bool server)
      : wire(new Wire), top(new Top) {
    const ServerFiles& f = files();
    tls = server ? SmartPtr<qel_ssl>(new qel_ssl(true, nullptr, nullptr, f.cert.c_str(), f.key.c_str(), true))
                 : SmartPtr<qel_ssl>(new qel_ssl(false, nullptr, nullptr, nullptr, nullptr, true));
    wire->link(SmartPtr<IStream>(tls.get()));
    tls->link(SmartPtr<IStream>(top.get()));
  }
  ~End() {
    for (IStream* n : {static_cast<IStream*>(wire.get()), static_cast<IStream*>(tls.get()), static_cast<IStream*>(top.get())}) {
      n->link(SmartPtr<IStream>());
      n->prev(SmartPtr<IStream>());
    }
  }
  SmartPtr<Wire> wire;
  SmartPtr<qel_ssl> tls;
  SmartPtr<Top> top;
};

struct Cutter {
  std::vector<uint8_t> cuts;
  size_t next = 0;
  // Hands what from wrote to the peer's filter in pieces; flips one byte at position flipAt of
  // everything carried (counted over the whole run) when asked.
  long flipAt = -1;
  long carried = 0;
  bool carry(Wire& from, IStream& to) {
    if (from.out.empty()) return false;
    std::string bytes;
    bytes.swap(from.out);
    for (size_t at = 0; at < bytes.size();) {
      size_t step = cuts.empty() ? 0 : cuts[next++ % cuts.size()];
      if (step == 0 || step > bytes.size() - at) step = bytes.size() - at;
      RefBlock b(new qel::DataBlock(step + 16, nullptr, nullptr));
      b.copy(bytes.data() + at, step);
      if (flipAt >= carried && flipAt < carried + static_cast<long>(step))
        b.rd_ptr_cow()[flipAt - carried] ^= 0x20;
      carried += static_cast<long>(step);
      to.on_read(b, Any(int64_t{0}, false));
      at += step;
    }
    return true;
  }
};

void pump(End& client, End& server, Cutter& cut) {
  for (int rounds = 0; rounds < 64; ++rounds) {
    bool moved = false;
    if (!server.wire->closed) moved |= cut.carry(*client.wire, *server.tls);
    if (!client.wire->closed) moved |= cut.carry(*server.wire, *client.tls);
    if (!moved) return;
  }
}

void pair(const uint8_t* p, size_t n, Cutter& cut) {
  End client(false), server(true);
  _qel_sockaddr_t addr;
  memset(&addr, 0, sizeof addr);
  server.tls->on_open(true, addr);
  client.tls->on_open(false, addr);
  pump(client, server, cut);
  const bool tampered = cut.flipAt >= 0 && cut.flipAt < cut.carried;
  if (!tampered) {
    VEXO_FUZZ_CHECK(client.top->opens == 1 && server.top->opens == 1);
  }
  std::string sent;
  if (client.top->opens == 1) {
    // Plaintext in chunks of the sizes given by the first byte of each.
    for (size_t at = 0; at < n;) {
      size_t len = (p[at] % 64) + 1;
      at += 1;
      if (len > n - at) len = n - at;
      if (len == 0) break;
      RefBlock b(new qel::DataBlock(len + 16, nullptr, nullptr));
      b.copy(p + at, len);
      if (client.tls->write(b, IStream::ISTREAM_WRITEOPT_DEFAULT) == 0) sent.append(reinterpret_cast<const char*>(p + at), len);
      at += len;
      pump(client, server, cut);
    }
  }
  const std::string& got = server.top->plain;
  VEXO_FUZZ_CHECK(got.size() <= sent.size() && sent.compare(0, got.size(), got) == 0);
  if (!(cut.flipAt >= 0 && cut.flipAt < cut.carried)) VEXO_FUZZ_CHECK(got == sent);
  VEXO_FUZZ_CHECK(client.top->plain.empty());
}

void serverOnly(const uint8_t* p, size_t n, Cutter& cut) {
  End server(true);
  _qel_sockaddr_t addr;
  memset(&addr, 0, sizeof addr);
  server.tls->on_open(true, addr);
  Wire peer;
  peer.out.assign(reinterpret_cast<const char*>(p), n);
  cut.carry(peer, *server.tls);
  VEXO_FUZZ_CHECK(server.top->opens == 0 && server.top->plain.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexo_fuzz::quietLogs();
  // Byte 0: bits 0-1 the mode (0 clean pair, 1 tampered pair, 2 and 3 bytes to a server), bits
  // 4-6 how many cut sizes follow; with mode 1 two bytes give the position of the changed byte.
  if (size < 1) return 0;
  const int mode = data[0] & 3;
  const size_t ncuts = (data[0] >> 4) & 7;
  size_t at = 1;
  if (size < at + ncuts) return 0;
  Cutter cut;
  cut.cuts.assign(data + at, data + at + ncuts);
  at += ncuts;
  if (mode == 1) {
    if (size < at + 2) return 0;
    cut.flipAt = (long{data[at]} << 8) | data[at + 1];
    at += 2;
  }
  if (mode <= 1) pair(data + at, size - at, cut);
  else serverOnly(data + at, size - at, cut);
  return 0;
}
