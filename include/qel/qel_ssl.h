// qel_ssl: TLS as one filter node of a stream chain. Ciphertext below, plaintext above; OpenSSL
// reads from a memory BIO and writes into a block this filter keeps. Contexts are made once per role, CA file, certificate file, key
// file and verification choice and shared by every filter of the process (the cache is under
// its own lock, any thread); everything else runs on the reactor thread of the chain's transport.
#pragma once

#include "qel/qel_handler.h"

typedef struct ssl_st SSL;
typedef struct bio_st BIO;

// One TLS endpoint in a chain: transport (or any node) below, the application's node above.
// The node above sees on_open only once the handshake is complete (passive true for a server,
// false for a client, with the peer address of the transport below, all zero when there is no
// socket below), then plaintext in on_read (info: a qel::Any integer 0) and write.
//
// Peer verification: with a CA file the peer's certificate must chain to it (a server then
// requires a client certificate); a client without a CA file verifies against the system's
// trust store. A client given an SNI host name also requires the certificate to name that host
// (an IP literal is matched against the certificate's IP addresses). Only the constructor's
// no_verify option turns verification off. TLS 1.2 at least; ciphers "HIGH:!aNULL:!eNULL:!MD5:!RC4".
//
// Closing: close() or a zero-length write after the handshake sends close_notify (both roles),
// then a zero-length write down, so the transport closes once everything before it is sent
// (lingering for the peer's end, see qel::Socket::LINGER_CLOSE_MSEC). The peer's close_notify is
// answered the same way, after the plaintext that came before it went up. A close before the
// handshake completed sends no close_notify: only an alert the engine produced, then the
// zero-length write down. A failed TLS step or a fatal alert sends only the alert the engine
// produced, and then the node below is closed at once.
//
// Plaintext that waits inside the filter for the peer (a renegotiation under way) counts toward
// the transport's cap on queued bytes like queued ciphertext, by the whole buffer it waits in
// (qel::Socket::hold_bytes).
class qel_ssl : public qel::IStream {
 public:
  // sni_host, ca_file, cert_file, key_file may be null (or empty: the same as null). A context
  // that cannot be made (a file missing, key and certificate not matching) leaves the filter
  // without a connection: its on_open and on_read close the chain at once and write returns -1;
  // a failed context is not cached, so the next filter with the same files tries again.
  // no_verify: accept any peer certificate (and request none as a server); part of the context
  // key, so it never changes the contexts of filters that verify.
  qel_ssl(bool server, const char* sni_host, const char* ca_file, const char* cert_file, const char* key_file,
          bool no_verify = false);
  // Frees the connection with both BIOs.
  virtual ~qel_ssl();

  // Client: writes the first handshake message down. Server: waits for the client. Not
  // forwarded; the node above gets on_open when the handshake completes.
  void on_open(bool passive, const _qel_sockaddr_t& remote) override;
  // Feeds ciphertext to the engine: advances the handshake, delivers plaintext upward, sends what
  // the engine produced, then resumes plaintext that an earlier write had to leave waiting. The
  // peer's close_notify then gets ours and the close request (as a zero-length write does).
  void on_read(qel::RefBlock& data, const qel::Any& info) override;
  // Encrypts the block (consumed: the caller's block is left with nothing to read) and sends
  // the ciphertext down with option 0, as one write unit (qel::WriteUnit) of the plaintext and
  // its records' overhead. 0 on success, also when the engine must first hear from the peer
  // (renegotiation): the rest then waits, in order, for the next on_read, and later writes
  // queue behind it. QEL_ERR_OVERFLOW: the transport's cap refused the write whole (nothing was
  // encrypted; the overflow handler ran). -1 before the handshake completed (nothing is kept),
  // without a connection, after a close request or close_notify sent, on a closing transport,
  // or when encryption fails (the stream is then closed); the negative result of the node below
  // when it did not take the records (nothing more is encrypted and the stream is closed).
  // A zero-length block is the close request: close_notify (after any waiting plaintext), then
  // the empty block down with the caller's option; the result of that write, or 0 while
  // plaintext still waits. The cap never refuses it.
  int write(qel::RefBlock& data, OKT_ISTREAM_WRITEOPT opt) override;
  // Drops waiting plaintext, sends close_notify and the zero-length write down, and clears
  // prev_; it does not call close on the node below.
  void close() override;

  bool server() const { return server_; }
  // The OpenSSL connection (null without a context), for looking at the peer's certificate or
  // the negotiated version. Reactor thread.
  SSL* ssl() const { return ssl_; }

 private:
  // The engine's state after a call that returned ret: 0 fine, 1 wants to read, 2 wants to
  // write, 3 failed or ended (a failure marks the connection failed and clears OpenSSL's error
  // queue; the peer's close_notify is the one ending that does not).
  int get_sslstatus(int ret);
  // One handshake step; on 1 or 2 flushes the write BIO (3 when that fails). Its status.
  int do_ssl_handshake();
  // Sends what the engine produced down in one block with 16 bytes of head room: the records'
  // own block when they fill little of write_block_ (see fitted_records), else write_block_
  // itself. 0 (3 is kept for a failing BIO; this one fails the engine's own call instead). below,
  // when given, gets the result of the write down (left as it was when there was nothing to
  // send).
  int do_check_write_bio(int* below = nullptr);
  // The write BIO: the engine's records are appended to write_block_ (for a bulk write the only
  // copy made of them before the kernel's); reading it takes what is not sent yet.
  static int bio_write(BIO* bio, const char* data, int len);
  static int bio_read(BIO* bio, char* data, int len);
  static long bio_ctrl(BIO* bio, int cmd, long num, void* ptr);
  // Makes write_block_ a block with at least need bytes free after the head room: a sent
  // block the layers below gave back, else a new one. False when none could be had.
  bool take_write_block(size_t need);
  // A queued block weighs its whole buffer against the transport's cap, and write_block_ is
  // sized for the worst a write may become: records that fill little of it (a short message, a
  // handshake flight) are copied into a block of their own size, and write_block_ is emptied for
  // the next ones. An empty RefBlock when write_block_ should go down itself (the records fill
  // most of it, or no block could be had).
  qel::RefBlock fitted_records();
  // Hands the plaintext the engine can give up in one block. 0, or 3 when decryption failed
  // (plaintext decrypted before the failure is still handed up).
  int do_check_read_bio();
  // close_notify: shutdown, pending plaintext up, the alert down. 0, or 3 on failure.
  int do_ssl_shutdown();
  // Gives src to the engine until it is taken or the engine waits on the peer. 0 (src may
  // still hold bytes), or negative after a failure, or a refusal below, closed the stream.
  int encrypt(qel::RefBlock& src);
  // Sends waiting plaintext (and the close request behind it) once the engine can take it.
  void resume_pending();
  // Tells the transport what the plaintext waiting in pending_ holds (its whole buffer), so that
  // it counts toward the cap.
  void sync_held();

  SSL* ssl_;               // null without a context; owns rbio_ and wbio_
  bool server_;
  qel::RefBlock buffer_;   // ciphertext from below that the read BIO has not taken yet
  BIO* rbio_;              // ciphertext in (memory BIO)
  BIO* wbio_;              // ciphertext out (into write_block_)
  qel::RefBlock write_block_;  // ciphertext not sent down yet; never shared
  // Blocks sent down, reused once the layers below let go of them: a bulk transfer cycles
  // through these instead of the heap.
  static const int kSentBlocks = 4;
  qel::RefBlock sent_blocks_[kSentBlocks];
  qel::RefBlock pending_;  // plaintext written while the engine waited on the peer, in order
  size_t held_ = 0;        // pending_'s buffer as the transport counts it (Socket::hold_bytes)
  qel::RefBlock read_block_;  // plaintext is read into it; reused while no layer keeps it
  bool handshake_done_ = false;     // the first handshake completed and on_open went up
  bool shutdown_pending_ = false;   // a close request waits behind pending_
  bool failed_ = false;             // a fatal engine error: no further shutdown attempt
};
