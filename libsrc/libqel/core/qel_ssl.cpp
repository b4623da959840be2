// qel_ssl, the TLS filter, with the process-wide context cache and OpenSSL's start-up. The
// cache (__verified_client_ctx) is shared by every thread under __verified_client_lock; each
// filter belongs to the reactor thread of its chain.
#include "qel/qel_ssl.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <string.h>

#include <climits>
#include <map>
#include <string>

#include "qel/qel_log.h"
#include "qel/qel_logger.h"
#include "qel/qel_mbpool.h"
#include "qel/qel_string.h"
#include "qel/qel_sync.h"

using qel::Any;
using qel::BlockPool;
using qel::Guard;
using qel::Mutex;
using qel::ObjectCounter;
using qel::RefBlock;
using qel::SmartPtr;

namespace {

const char kFile[] = "libsrc/libqel/core/qel_ssl";

const char kCipherList[] = "HIGH:!aNULL:!eNULL:!MD5:!RC4";
// Server session cache without OpenSSL's internal store (SSL_SESS_CACHE_SERVER | NO_INTERNAL).
const long kServerSessionCacheMode = 0x302;
const uint64_t kContextOptions = SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_CRYPTOPRO_TLSEXT_BUG |
                                 SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS | SSL_OP_SAFARI_ECDHE_ECDSA_BUG |
                                 SSL_OP_TLSEXT_PADDING;
const int kHeadRoom = 16;
const size_t kBlockStep = 4096;
const size_t kMinSpace = 2048;
// Plaintext goes to the engine at most this much at a time, so a bulk write leaves as blocks of
// a few records instead of one block the size of the write.
const size_t kWriteChunk = 65536;
// A record's worst expansion: its header and the engine's largest encryption overhead.
const size_t kRecordOverhead = SSL3_RT_HEADER_LENGTH + SSL3_RT_MAX_ENCRYPTED_OVERHEAD;

// The most ciphertext len bytes of plaintext become.
size_t wire_size(size_t len) { return len + (len / SSL3_RT_MAX_PLAIN_LENGTH + 1) * kRecordOverhead; }

ObjectCounter& write_bio_counter() {
  static ObjectCounter counter("do_check_write_bio");
  return counter;
}
ObjectCounter& read_bio_counter() {
  static ObjectCounter counter("do_check_read_bio");
  return counter;
}

Mutex __verified_client_lock;
std::map<std::string, SSL_CTX*> __verified_client_ctx;  // under __verified_client_lock

// Only for contexts made with the explicit no-verify option.
int _tls_verify_peer(int, X509_STORE_CTX*) { return 1; }

// OpenSSL's start-up for TLS, at load; at exit the cached contexts go and the providers this
// object loaded are unloaded (other parts of the library hold their own).
struct TlsInit {
  TlsInit() : default_(nullptr), legacy_(nullptr) {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    default_ = load("default", "Failed to load default provider");
    legacy_ = load("legacy", "Failed to load legacy provider");
  }
  ~TlsInit() {
    {
      Guard<Mutex> guard(__verified_client_lock);
      for (auto& entry : __verified_client_ctx) SSL_CTX_free(entry.second);
      __verified_client_ctx.clear();
    }
    if (legacy_) OSSL_PROVIDER_unload(legacy_);
    if (default_) OSSL_PROVIDER_unload(default_);
  }
  static OSSL_PROVIDER* load(const char* name, const char* failure) {
    OSSL_PROVIDER* provider = OSSL_PROVIDER_load(nullptr, name);
    if (!provider) {
      unsigned long code = ERR_get_error();
      char text[256] = "";
      ERR_error_string_n(code, text, sizeof(text));
      QLG_WRITE(4, kFile, __LINE__, failure, static_cast<long>(code), text);
    }
    return provider;
  }
  OSSL_PROVIDER* default_;
  OSSL_PROVIDER* legacy_;
};
TlsInit _tls_init;

bool is_ip_literal(const char* host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

bool given(const char* text) { return text && *text; }

// A new context, or null (logged where a file is at fault).
SSL_CTX* init_ssl_ctx(bool server, const char* ca_file, const char* cert_file, const char* key_file, bool no_verify) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (!ctx) return nullptr;
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set_cipher_list(ctx, kCipherList) != 1) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  if (given(ca_file) && SSL_CTX_load_verify_locations(ctx, ca_file, nullptr) != 1) {
    SSL_CTX_free(ctx);
    QLG_WRITE(4, kFile, __LINE__, ca_file, "not exists");
    return nullptr;
  }
  if (no_verify) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, _tls_verify_peer);
  } else if (given(ca_file)) {
    SSL_CTX_set_verify(ctx, server ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_PEER, nullptr);
  } else if (!server) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(ctx);
  } else {
    // A server without a CA file asks for no client certificate.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  if (given(key_file) && given(cert_file)) {
    if (SSL_CTX_use_PrivateKey_file(ctx, key_file, SSL_FILETYPE_PEM) != 1) {
      SSL_CTX_free(ctx);
      QLG_WRITE(4, kFile, __LINE__, key_file, "not exists");
      return nullptr;
    }
    if (SSL_CTX_use_certificate_chain_file(ctx, cert_file) != 1) {
      QLG_WRITE(4, kFile, __LINE__, cert_file, "not exists");
      SSL_CTX_free(ctx);
      return nullptr;
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
      SSL_CTX_free(ctx);
      return nullptr;
    }
  }
  // Both roles send close_notify on an orderly close: without it a peer reading up to the close
  // cannot tell the whole stream from a cut one.
  if (server) SSL_CTX_set_session_cache_mode(ctx, kServerSessionCacheMode);
  SSL_CTX_set_options(ctx, kContextOptions);
  return ctx;
}

// The shared context for these settings, made on first use; null when it cannot be made.
SSL_CTX* shared_ctx(bool server, const char* ca_file, const char* cert_file, const char* key_file, bool no_verify) {
  std::string key = qel_string_format(2048, "%s_%s_%s_%s_%s", server ? "t" : "f", ca_file ? ca_file : "",
                                       cert_file ? cert_file : "", key_file ? key_file : "", no_verify ? "n" : "v");
  Guard<Mutex> guard(__verified_client_lock);
  auto it = __verified_client_ctx.find(key);
  if (it != __verified_client_ctx.end()) return it->second;
  SSL_CTX* ctx = init_ssl_ctx(server, ca_file, cert_file, key_file, no_verify);
  // A failed context is not kept: the next filter tries again.
  if (ctx) __verified_client_ctx[key] = ctx;
  ERR_clear_error();
  return ctx;
}

}  // namespace

qel_ssl::qel_ssl(bool server, const char* sni_host, const char* ca_file, const char* cert_file, const char* key_file,
                 bool no_verify)
    : ssl_(nullptr), server_(server), rbio_(nullptr), wbio_(nullptr) {
  SSL_CTX* ctx = shared_ctx(server, ca_file, cert_file, key_file, no_verify);
  if (!ctx) return;
  // One method for every filter of the process, made on first use (thread-safe) and kept.
  static BIO_METHOD* const write_method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qel_ssl write");
    if (m && (BIO_meth_set_write(m, &qel_ssl::bio_write) != 1 || BIO_meth_set_read(m, &qel_ssl::bio_read) != 1 ||
              BIO_meth_set_ctrl(m, &qel_ssl::bio_ctrl) != 1)) {
      BIO_meth_free(m);
      m = nullptr;
    }
    return m;
  }();
  ssl_ = SSL_new(ctx);
  rbio_ = BIO_new(BIO_s_mem());
  wbio_ = write_method ? BIO_new(write_method) : nullptr;
  if (wbio_) {
    BIO_set_data(wbio_, this);
    BIO_set_init(wbio_, 1);
  }
  if (!ssl_ || !rbio_ || !wbio_) {
    SSL_free(ssl_);
    BIO_free(rbio_);
    BIO_free(wbio_);
    ssl_ = nullptr;
    rbio_ = wbio_ = nullptr;
    ERR_clear_error();
    return;
  }
  // Plaintext that waits for the peer is retried from pending_, whose bytes may have moved.
  SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (server) {
    SSL_set_accept_state(ssl_);
  } else {
    SSL_set_connect_state(ssl_);
    if (given(sni_host)) {
      SSL_set_tlsext_host_name(ssl_, sni_host);
      if (SSL_get_verify_mode(ssl_) & SSL_VERIFY_PEER) {
        if (is_ip_literal(sni_host)) {
          X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), sni_host);
        } else {
          SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
          SSL_set1_host(ssl_, sni_host);
        }
      }
    }
  }
  SSL_set_bio(ssl_, rbio_, wbio_);
  ERR_clear_error();
}

qel_ssl::~qel_ssl() {
  if (ssl_) SSL_free(ssl_);
}

int qel_ssl::get_sslstatus(int ret) {
  switch (SSL_get_error(ssl_, ret)) {
    case SSL_ERROR_NONE:
      return 0;
    case SSL_ERROR_WANT_READ:
      return 1;
    case SSL_ERROR_WANT_WRITE:
      return 2;
    case SSL_ERROR_SSL:
    case SSL_ERROR_SYSCALL:
      // The whole queue goes: entries left behind would make the next call on this thread,
      // for any connection, look failed.
      ERR_clear_error();
      failed_ = true;
      return 3;
    case SSL_ERROR_ZERO_RETURN:
      return 3;  // the peer's close_notify: an end, not a failure
    default:
      QLG_ASSERT_FAILED("get_sslstatus", kFile, __LINE__, "false");
      ERR_clear_error();
      failed_ = true;
      return 3;
  }
}

int qel_ssl::do_ssl_handshake() {
  int status = get_sslstatus(SSL_do_handshake(ssl_));
  if ((status == 1 || status == 2) && do_check_write_bio() == 3) return 3;
  return status;
}

int qel_ssl::bio_write(BIO* bio, const char* data, int len) {
  BIO_clear_retry_flags(bio);
  qel_ssl* self = static_cast<qel_ssl*>(BIO_get_data(bio));
  if (!self || len < 0) return -1;
  size_t n = static_cast<size_t>(len);
  RefBlock& block = self->write_block_;
  if (block.capacity() == 0) {
    if (!self->take_write_block(n)) return -1;
  } else if (block.space() < n) {
    // More than encrypt() made room for (a handshake flight, an unusual record size).
    size_t before = block.capacity();
    block.resize(before + (n < kBlockStep ? kBlockStep : n));
    if (block.space() < n) return -1;
  }
  block.copy(data, n);
  return len;
}

int qel_ssl::bio_read(BIO* bio, char* data, int len) {
  BIO_clear_retry_flags(bio);
  qel_ssl* self = static_cast<qel_ssl*>(BIO_get_data(bio));
  if (!self || len <= 0) return 0;
  RefBlock& block = self->write_block_;
  size_t n = block.length() < static_cast<size_t>(len) ? block.length() : static_cast<size_t>(len);
  if (n == 0) {
    BIO_set_retry_read(bio);
    return -1;
  }
  memcpy(data, block.rd_ptr(), n);
  block.rd_ptr(static_cast<int>(n));
  return static_cast<int>(n);
}

long qel_ssl::bio_ctrl(BIO* bio, int cmd, long, void*) {
  qel_ssl* self = static_cast<qel_ssl*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;  // the records are sent by do_check_write_bio, after the engine's call
    case BIO_CTRL_PENDING:
    case BIO_CTRL_WPENDING:
      return self ? static_cast<long>(self->write_block_.length()) : 0;
    default:
      return 0;
  }
}

bool qel_ssl::take_write_block(size_t need) {
  size_t size = need + kHeadRoom;
  for (RefBlock& sent : sent_blocks_) {
    if (sent.capacity() >= size && sent.is_fullown()) {
      write_block_ = std::move(sent);
      write_block_.reset(0);
      write_block_.preserv(kHeadRoom);
      return true;
    }
  }
  write_block_ = BlockPool::acquire_dblock(size < kBlockStep ? kBlockStep : size, write_bio_counter());
  if (write_block_.capacity() == 0) return false;
  write_block_.preserv(kHeadRoom);
  return true;
}

int qel_ssl::do_check_write_bio(int* below) {
  if (write_block_.length() == 0) return 0;
  RefBlock block = fitted_records();
  if (block.capacity() == 0) {
    block = std::move(write_block_);
    // Kept where a slot is free or holds a block no longer in use; the layers below share it
    // until the bytes are written.
    for (RefBlock& sent : sent_blocks_) {
      if (sent.capacity() == 0 || sent.is_fullown()) {
        sent = block;
        break;
      }
    }
  }
  const int ret = IStream::write(block, ISTREAM_WRITEOPT_DEFAULT);
  if (below) *below = ret;
  return 0;
}

RefBlock qel_ssl::fitted_records() {
  const size_t size = kHeadRoom + write_block_.length();
  // Up to a small block the copy costs little next to the encryption before it. A bulk write
  // fills most of its block, which goes down as it is.
  if (size > kBlockStep && size > write_block_.capacity() / 2) return RefBlock();
  RefBlock fitted = BlockPool::acquire_dblock(size, write_bio_counter());
  if (fitted.capacity() == 0) return fitted;
  fitted.preserv(kHeadRoom);
  fitted.copy(write_block_.rd_ptr(), write_block_.length());
  write_block_.reset(kHeadRoom);
  return fitted;
}

int qel_ssl::do_check_read_bio() {
  // Most reads of a bulk transfer end inside a record and yield nothing: the block is kept
  // for the next call instead of taken from the pool each time.
  if (read_block_.capacity() == 0) {
    read_block_ = BlockPool::acquire_dblock(kBlockStep, read_bio_counter());
    if (read_block_.capacity() == 0) return 3;
  }
  RefBlock& block = read_block_;
  int result = 0;
  for (;;) {
    if (block.space() < kMinSpace) {
      size_t before = block.capacity();
      block.resize(before + kBlockStep);
      if (block.capacity() == before) {
        result = 3;
        break;
      }
    }
    int n = SSL_read(ssl_, block.wr_ptr_cow(), static_cast<int>(block.space() > INT_MAX ? INT_MAX : block.space()));
    if (n > 0) {
      block.wr_ptr(n);
      continue;
    }
    // Nothing more to read, or the peer's close_notify (a clean end, left to the transport's
    // close); a broken record or another engine failure fails the read.
    if (get_sslstatus(n) == 3 && failed_) result = 3;
    break;
  }
  if (block.length() == 0) return result;
  // Records decrypted before a failure were sent by the peer intact: they go up first. The
  // block goes up as this filter's own; a layer that keeps it gets it, else it is reused.
  RefBlock up(std::move(read_block_));
  IStream::on_read(up, Any(0));
  if (up.capacity() != 0 && up.is_fullown()) {
    up.reset(0);
    if (read_block_.capacity() == 0) read_block_ = std::move(up);
  }
  return result;
}

int qel_ssl::do_ssl_shutdown() {
  if (!failed_) {
    int ret = 0;
    // The first call sends close_notify; a second one looks for the peer's and, over memory
    // BIOs, ends wanting to read.
    for (int i = 0; i < 2 && (ret = SSL_shutdown(ssl_)) == 0; ++i) {
    }
    if (ret < 0 && get_sslstatus(ret) == 3) {
      do_check_write_bio();
      return 3;
    }
    if (do_check_read_bio() == 3) {
      do_check_write_bio();
      return 3;
    }
  }
  return do_check_write_bio();
}

void qel_ssl::on_open(bool, const _qel_sockaddr_t&) {
  if (!ssl_) {
    IStream::close();
    return;
  }
  if (server_) return;
  ERR_clear_error();
  SmartPtr<qel_ssl> self(this);
  if (do_ssl_handshake() == 3) {
    QLG_ASSERT_FAILED("on_open", kFile, __LINE__, "do_ssl_handshake() != 3");
    close();
  }
}

void qel_ssl::on_read(RefBlock& data, const Any&) {
  if (!ssl_) {
    IStream::close();
    return;
  }
  if (!prev_) return;  // closed: nothing more is read
  ERR_clear_error();
  SmartPtr<qel_ssl> self(this);  // a layer above may drop the chain while it is called
  RefBlock* src = &data;
  if (buffer_.length() > 0) {
    buffer_.merge(data);
    src = &buffer_;
  }
  while (src->length() > 0) {
    int n = BIO_write(rbio_, src->rd_ptr(), static_cast<int>(src->length() > INT_MAX ? INT_MAX : src->length()));
    if (n < 1) {
      QLG_ASSERT_FAILED("on_read", kFile, __LINE__, "BIO_write() > 0");
      close();
      return;
    }
    src->rd_ptr(n);
    if (!handshake_done_) {
      int status = do_ssl_handshake();
      if (status == 3) {
        QLG_ASSERT_FAILED("on_read", kFile, __LINE__, "do_ssl_handshake() != 3");
        close();
        return;
      }
      if (status != 0) {
        if (do_check_write_bio() == 3) {
          QLG_ASSERT_FAILED("on_read", kFile, __LINE__, "do_check_write_bio() != 3");
          close();
          return;
        }
        continue;  // the rest of the handshake is still to come
      }
      handshake_done_ = true;
      // Over any node below: the address is the transport's, all zero without one.
      IStream::on_open(server_, get_remote_addr());
      if (!prev_) return;  // the node above closed the stream in its on_open
    }
    if (do_check_read_bio() == 3) {
      close();
      return;
    }
    if (do_check_write_bio() == 3) {
      QLG_ASSERT_FAILED("on_read", kFile, __LINE__, "do_check_write_bio() != 3");
      close();
      return;
    }
    if (!prev_) return;
  }
  if (src == &buffer_) {
    if (buffer_.length() != 0) QLG_ASSERT_FAILED("on_read", kFile, __LINE__, "dblock.length() == 0");
    if (buffer_.capacity() != 0 && buffer_.is_fullown()) {
      buffer_.reset(0);
    } else {
      buffer_ = RefBlock();
    }
  }
  if (!handshake_done_) return;
  resume_pending();
  // The peer's close_notify ended its side. Ours answers it behind what was written before, and
  // the transport closes once that is sent, as at the transport's own end of stream.
  if (prev_ && !failed_ && !shutdown_pending_ &&
      (SSL_get_shutdown(ssl_) & (SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN)) == SSL_RECEIVED_SHUTDOWN) {
    RefBlock end;
    write(end, ISTREAM_WRITEOPT_DEFAULT);
  }
}

int qel_ssl::encrypt(RefBlock& src) {
  int below = 0;
  while (src.length() > 0) {
    size_t chunk = src.length() < kWriteChunk ? src.length() : kWriteChunk;
    // Room for the chunk's records, so the engine's output is copied once and never moved.
    size_t need = wire_size(chunk);
    if (write_block_.space() < need && write_block_.length() == 0 && !take_write_block(need)) {
      close();
      return -1;
    }
    int n = SSL_write(ssl_, src.rd_ptr(), static_cast<int>(chunk));
    if (get_sslstatus(n) == 3) {
      QLG_ASSERT_FAILED("write", kFile, __LINE__, "get_sslstatus() != 3");
      close();
      return -1;
    }
    if (n <= 0) {
      // Wanting to read (a renegotiation under way): the engine needs the peer first, and
      // trying again now would only spin. Its handshake messages go down; the rest of src
      // waits for on_read, which also hands up any plaintext the engine took in meanwhile.
      if (do_check_write_bio(&below) == 3) {
        QLG_ASSERT_FAILED("write", kFile, __LINE__, "do_check_write_bio() != 3");
        close();
        return -1;
      }
      break;
    }
    // Without partial writes the engine took the whole chunk. Plaintext waiting to go up is
    // handed up only once all of src is taken: a layer above that writes again from that
    // on_read cannot get ahead of these bytes.
    src.rd_ptr(n);
    if ((src.length() == 0 && do_check_read_bio() == 3) || do_check_write_bio(&below) == 3) {
      QLG_ASSERT_FAILED("write", kFile, __LINE__, "do_check_write_bio() != 3");
      close();
      return -1;
    }
    if (below < 0) break;
  }
  if (below < 0) {
    // The node below refused records or is closed: the peer's stream has a gap from here on, so
    // nothing more is encrypted and the stream closes.
    close();
    return below;
  }
  return 0;
}

void qel_ssl::sync_held() {
  // The whole buffer, as the transport weighs a queued block: a short write in a large block
  // keeps all of it while it waits.
  const size_t now = pending_.length() == 0 ? 0 : pending_.capacity();
  if (now == held_) return;
  qel::Socket* socket = transport();
  if (socket) {
    if (now > held_) {
      socket->hold_bytes(now - held_);
    } else {
      socket->release_bytes(held_ - now);
    }
  }
  held_ = now;
}

void qel_ssl::resume_pending() {
  if (pending_.length() == 0 && !shutdown_pending_) return;
  // These bytes were admitted when they were written, and close_notify goes with its close
  // request, which the cap never refuses.
  qel::WriteUnit unit;
  unit.open(this, 0);
  if (pending_.length() > 0) {
    const int ret = encrypt(pending_);
    sync_held();
    if (ret < 0 || pending_.length() > 0) return;
    pending_ = RefBlock();
  }
  if (shutdown_pending_) {
    shutdown_pending_ = false;
    do_ssl_shutdown();
    RefBlock empty;
    IStream::write(empty, ISTREAM_WRITEOPT_DEFAULT);
  }
}

int qel_ssl::write(RefBlock& data, OKT_ISTREAM_WRITEOPT opt) {
  if (!ssl_ || !prev_) return -1;
  ERR_clear_error();
  if (data.length() == 0) {
    if (shutdown_pending_) return 0;
    if (handshake_done_ && pending_.length() > 0) {
      // close_notify must follow the plaintext written before it.
      shutdown_pending_ = true;
      return 0;
    }
    // close_notify goes with the close request, which the cap never refuses.
    qel::WriteUnit unit;
    unit.open(this, 0);
    if (handshake_done_) do_ssl_shutdown();
    return IStream::write(data, opt);
  }
  if (!handshake_done_) {
    QLG_ASSERT_FAILED("write", kFile, __LINE__, "SSL_is_init_finished(ssl_)");
    return -1;
  }
  // After close_notify (ours, or the answer to the peer's) nothing more may be encrypted.
  if (shutdown_pending_ || (SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN)) return -1;
  SmartPtr<qel_ssl> self(this);
  // The write becomes many records: the transport's cap takes them as one write or refuses the
  // write before the engine sees any of it, since records once sent cannot be taken back.
  qel::WriteUnit unit;
  const int admitted = unit.open(this, wire_size(data.length()));
  if (admitted < 0) return admitted;
  if (pending_.length() > 0) {
    pending_.merge(data);
    data = RefBlock();
    sync_held();
    return 0;
  }
  const int ret = encrypt(data);
  if (ret < 0) return ret;
  if (data.length() > 0) {
    pending_.merge(data);
    data = RefBlock();
    sync_held();
  }
  return 0;
}

void qel_ssl::close() {
  if (!ssl_) {
    IStream::close();
    return;
  }
  if (!prev_) return;
  SmartPtr<qel_ssl> self(this);
  ERR_clear_error();
  pending_ = RefBlock();
  sync_held();
  shutdown_pending_ = false;
  {
    // The alert goes with the close request, which the cap never refuses.
    qel::WriteUnit unit;
    unit.open(this, 0);
    if (handshake_done_ && !failed_) {
      do_ssl_shutdown();
    } else {
      do_check_write_bio();  // an alert the failed step produced
    }
  }
  if (failed_) {
    // A failed handshake or a broken record ends the connection at once: the transport does not
    // linger for a peer that cannot be spoken to.
    IStream::close();
    return;
  }
  RefBlock empty;
  IStream::write(empty, ISTREAM_WRITEOPT_DEFAULT);
  prev_ = nullptr;
}
