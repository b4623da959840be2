// The qdp packet stream and the functions that build its packets.
//
// qdp_serialize_dblock finishes a packet in place: the body lies behind a 10-byte head slot in
// one block and the head is written into the slot (the body compressed into a new block when
// asked). Any thread; a packet block is not shared while it is built.
//
// qel::qdp::qdp_stream is the chain node that turns a byte stream into qdp packets and back: it
// reassembles packets from arbitrary read chunks, expands compressed bodies, hands each packet
// to the node above (or to on_packet when there is none), numbers outgoing requests, remembers
// the requests that wait for an answer, matches answers to them, fires per-request time-outs and
// reports every request that will never be answered as a failed answer (a 10-byte packet whose
// length field is the failed-response marker) to the node above. Every operation runs on the
// reactor thread of the chain except next_seq, do_request, the sending templates and close,
// which may be called from any thread (the send, or the close, is then posted to the reactor:
// the links to the chain's other nodes are touched on the reactor thread only).
//
// Message ids: a request has an even id, its answer the request's id + 1; id 0 is the control
// message, sent without waiting. Requests are numbered by the stream (even, 2 to 0xFFFFE); an
// answer carries its request's sequence. A record sent with request, response or qdp_serialize
// has one fixed message id, qdp_msgid<T>::value.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "qel/qdp_schema.h"
#include "qel/qds_schema.h"
#include "qel/qel_any.h"
#include "qel/qel_counter.h"
#include "qel/qel_dblock.h"
#include "qel/qel_error.h"
#include "qel/qel_handler.h"
#include "qel/qel_log.h"
#include "qel/qel_mbpool.h"
#include "qel/qel_process.h"
#include "qel/qel_reactor.h"
#include "qel/qel_smartptr.h"
#include "qel/qel_sync.h"
#include "qel/qel_timer.h"

namespace qel {

template <class T>
class WeakRef;

namespace qdp {

// Compression choice: bzip2 when the body has 1200 bytes or more, else none.
constexpr OKT_QEL_COMPRESS QDP_COMPRESS_AUTO = static_cast<OKT_QEL_COMPRESS>(-1);
// Head room the sending templates leave in front of a packet's head.
constexpr int QDP_HEAD_ROOM = 32;
// Bodies above this size are sampled before they are compressed (qdp_serialize_dblock), and
// their expansion may leave the reactor thread (qdp_stream::set_unzip_runner).
constexpr uint32_t QDP_SAMPLE_ABOVE = 10240;

// Finishes a packet. On entry packet's read position is at a 10-byte head slot followed by
// body_length body bytes. compression -1 means bzip2 from 1200 body bytes up, else none; when
// bzip2 is chosen the body goes to a new pool block (reserve bytes of head room in front of the
// head) as the 4-byte big-endian plain length and the bzip2 stream, unless no block can be had
// or the compressed form does not fit max(10 + reserve + body_length + 4, 2048) bytes: then
// the packet goes out plain from the caller's block. A body of more than QDP_SAMPLE_ABOVE bytes
// is judged from a sample of it first: one that looks incompressible (bytes spread evenly and
// hardly a repeat) goes out plain without being compressed. Returns 10 plus the body bytes sent, or
// 0x81010003 when packet holds fewer than 10 + body_length bytes (nothing is changed), or
// 0x81010004 when the body to send has 0xFFFFFFF bytes or more (the length field's limit and
// failed-response marker; no head is written).
int qdp_serialize_dblock(RefBlock& packet, uint16_t msgmid, uint32_t msgseq, OKT_QEL_COMPRESS compression,
                         uint32_t body_length, int reserve, int rev);

// The message id a record type is sent under: by default the type's constant T::MSGID. A record
// type that carries no id of its own (a shared record sent under an id its protocol names)
// specialises this template.
template <class T>
struct qdp_msgid {
  static constexpr uint16_t value = T::MSGID;
};

class qdp_stream;

// One request that waits for its answer: its full 20-bit sequence, the id of the expected answer,
// the caller's context, the stream (kept alive while the request waits) and its one-shot timer.
// Reactor thread.
class qdp_resctx : public Object {
 public:
  qdp_resctx(const SmartPtr<qdp_stream>& stream, uint32_t seq, uint16_t msgid, const Any& context);
  // Cancels a timer still set.
  virtual ~qdp_resctx();

  uint32_t seq() const { return seq_; }
  uint16_t msgid() const { return msgid_; }
  const Any& context() const { return context_; }

  // Starts a one-shot timer of ms on the stream's reactor that calls handle_timeout (its function
  // holds a reference to this context until it fires or is cancelled).
  void timeout(int ms);
  // Cancels and drops the timer when one is set.
  void cancel_timer();
  // The timer fired: nothing when it was already dropped; otherwise the timer is dropped, then the
  // stream's on_timeout runs with this context (and may start another timer for it).
  void handle_timeout(const Any& unused);

 private:
  uint32_t seq_;              // the request's sequence, 20 bits
  uint16_t msgid_;            // the request's id + 1
  Any context_;
  SmartPtr<qdp_stream> stream_;
  SmartPtr<Timer> timer_;     // null when no timer runs
};

class qdp_stream : public IStream {
 public:
  // The default largest body a packet may announce, and a compressed body may expand to.
  static const uint32_t DEFAULT_MAX_BODY = 64u << 20;
  // What a packet handed on pins, at most, relative to its length: a layer may keep a packet it
  // is handed (on_packet's body and whole, the block the node above gets), and with it the data
  // block the packet lies in. A packet alone in the reassembly buffer is handed on in that
  // buffer when its data block holds at most KEPT_FACTOR times the packet's length (a large
  // packet that grew the buffer to its own size goes so, uncopied); otherwise, and when bytes
  // follow it in the buffer, it is handed on as a copy in a block of its own length. A kept
  // packet thus holds at most twice its length of block (an expanded body: exactly its own),
  // and a cap that judges kept packets by their length bounds their blocks within twice itself.
  static constexpr size_t KEPT_FACTOR = 2;
  // The reassembly buffer is kept for the packets that follow while its data block holds at most
  // this many bytes (a transport's largest read block fits). When the next bytes come, an emptied
  // buffer passes to the transport the stream lies on as its read block (the bytes' block comes
  // to the stream instead), so that in a run of large packets the kernel writes the next one
  // straight into a block of its size. A block grown larger, the buffer or the read block it
  // became, is kept only while it holds at most KEPT_FACTOR times the packet in hand (or the
  // bytes buffered, when they are more, as behind a held packet): the packet at the front of the
  // buffer once its head is read, or, with nothing buffered, the last packet taken from it (a
  // large packet handed on in the buffer that no layer kept comes back so). At the end of each
  // turn it is let go otherwise: when a smaller packet was taken, or only the start of a head is
  // buffered (the bytes buffered are copied out). However the bytes arrive, a stream and its
  // transport's read block thus pin at most REUSE_MAX each, or KEPT_FACTOR times the packet in
  // hand each, and nothing above REUSE_MAX once a smaller packet is taken.
  static constexpr size_t REUSE_MAX = 128u << 10;

  // The unsigned argument has no effect.
  qdp_stream(const SmartPtr<Reactor>& reactor, unsigned unused);
  // Drops the pending requests without reporting them.
  virtual ~qdp_stream();

  // Reassembly. Bytes not starting with 'Q', 'B' or 'J', and a head carrying the failed-response
  // marker, are dropped with everything buffered (level-5 line "%s 0x%x invalid head"); the
  // stream stays open. A head announcing more than max_body_size(), or a buffer that cannot grow
  // to the packet, logs at level 4, drops the buffer and closes the stream.
  void on_read(RefBlock& data, const Any& info) override;
  // Reports every pending request as a failed answer in sequence order, then forwards upward.
  void on_close() override;
  // Any thread. The close of the stream, asked for by its protocol or by a node above (whose
  // close travels down through this one): from now on nothing more is handed on, neither the
  // packets read behind the one being handed on, nor an expansion that comes back, nor what a
  // hold's release would hand on, and bytes still read are dropped. Then the close goes on down
  // as IStream::close: at once on the reactor thread (or without a reactor); from another thread
  // as the completion "close", which neither a full task queue nor a stopped loop refuses (one
  // waits at a time), since the node below belongs to the reactor thread. A subclass that
  // overrides close calls this one, on the reactor thread before it returns (from another thread
  // it may post itself there first). It holds for the rest of the connection: a stream that
  // serves another one afterwards starts it with new_connection().
  void close() override;
  // Any thread. True once close() was asked for.
  bool close_asked() const { return close_asked_.load(std::memory_order_relaxed); }
  // Reactor thread. Passes the block to the node below; 0x8101000C without one.
  int write(RefBlock& data, OKT_ISTREAM_WRITEOPT opt) override;

  // A packet arrived and no node is linked above. head: as parsed, method bits cleared; body:
  // the (expanded) body; whole: the packet as received; ctx: the matched request's context for
  // an answer, else the integer 0. The protocol's result (0 when handled, or the result of the
  // answer it sent); the stream does not look at it. The base logs an assertion and returns -1.
  virtual int on_packet(const qdp_head& head, const RefBlock& body, const RefBlock& whole, const Any& ctx);
  // A request's timer fired. The base, when ctx is still the pending entry of its sequence,
  // removes it and reports a failed answer (level-0 line "timeout"); it returns 0. The stream
  // does not look at the result. A protocol that keeps the request waiting instead starts another
  // timer for it (qdp_resctx::timeout) and does not call the base.
  virtual int on_timeout(qdp_resctx* ctx);

  // The next request sequence: even, 2 to 0xFFFFE, then 2 again; never 0. Any thread.
  uint32_t next_seq();
  // Numbers a finished request packet (read position at its head) and sends it; with a positive
  // timeout the request waits for its answer (id + 1, same sequence) that long. On the reactor
  // thread the write's result; from another thread the packet is moved into the task
  // "do_request" (the caller's block is left empty) and the result is the post's, a failed send
  // being reported upward as a failed answer with the request's id and sequence. -1 for an
  // empty packet or one starting with neither 'Q' nor 'G'; qdp_unpack's code for a bad head.
  // Each answer reaches only its own request: a request never takes a number (after a full wrap
  // of the numbers) that another still waits under, nor one whose request timed out before its
  // answer came (given up): it takes the next free one instead. A late answer finds its number
  // given up and is dropped, which frees the number. The numbers given up are kept in a sorted
  // list while there are at most 1,024 of them (4 bytes each), then as one bit each: 64 KiB at
  // most per connection. With every number waiting or given up (524,287 of them), the request is
  // refused with 0x8101000D (QEL_ERR_OVERFLOW) and nothing is sent.
  int do_request(RefBlock& packet, int timeout, const Any& ctx);
  // Sends a body lying in a block with at least 10 bytes of head room: the head goes into the
  // room (automatic compression, 32 bytes of head room for a compressed packet), then
  // do_request. 0x81010003, with nothing moved, when the head room is below 10.
  int request(int msgid, RefBlock body, int timeout, const Any& ctx);

  // Serializes rec (sequence 0, revision 0, head room 32) and sends it with do_request.
  template <class T>
  int request(const T& rec, int timeout, const Any& ctx, OKT_QEL_COMPRESS compression);
  // Serializes rec as the answer of sequence seq (head room 32) and writes it with option 0 (from
  // another thread through the task "write"; the result is then the post's).
  template <class T>
  int response(const T& rec, uint32_t seq, uint8_t rev, OKT_QEL_COMPRESS compression);
  // The values encoded one after the other (tagged) as the body of a request of msgid, sent with
  // do_request. head_room: 0 to 32 (larger asks are cut to 32).
  template <class... V>
  int requestArgs(int msgid, int timeout, const Any& ctx, OKT_QEL_COMPRESS compression, int head_room,
                  const V&... values);
  // The values encoded one after the other as the answer msgid of sequence seq (head room 32),
  // written as response writes its record. rev has no effect.
  template <class... V>
  int responseArgs(int msgid, uint32_t seq, uint8_t rev, OKT_QEL_COMPRESS compression, const V&... values);

  // Low 32 bits of qel_tick() at construction, at every on_read and when reading resumes after
  // the stream paused it (for an expansion or a hold). Reactor thread.
  uint32_t last_recv_tick() const { return last_recv_tick_; }
  const SmartPtr<Reactor>& reactor_ptr() const { return reactor_; }
  // The largest body a packet may announce (or a compressed body state); reactor thread.
  uint32_t max_body_size() const { return max_body_size_; }
  void set_max_body_size(uint32_t bytes) { max_body_size_ = bytes; }

 protected:
  // Runs a piece of work off the reactor thread; 0 when it took it, else negative (the stream
  // then does the work itself).
  typedef std::function<int(std::function<void()>)> unzip_runner;
  // Compressed packets whose body expands to more than QDP_SAMPLE_ABOVE bytes are expanded
  // through run instead of on the reactor thread, when the chain has a transport (IStream::
  // transport) on this thread. Until the expanded packet is handed on, the transport's reading
  // is paused (the kernel holds the peer back) and the bytes read behind the packet wait in the
  // reassembly buffer; then they are taken in the order they arrived, and reading goes on. The
  // worker hands the result back as a completion (qel::Reactor::delegateCompletion), which a
  // full task queue does not refuse. Neither the work given to run nor its completion keeps the
  // stream: they name it through self_link(), and the work holds the reactor only until it has
  // handed the completion over. Set before the stream opens.
  void set_unzip_runner(unzip_runner run) { unzip_runner_ = std::move(run); }
  // Reactor thread; REQUIRES: the stream is held (by a SmartPtr). A link to this stream that
  // does not keep it, made on first use and cut when the stream goes: work that may wait where
  // nobody runs it (a completion handed to a reactor whose loop is stopped, and whose owner may
  // let it go) finds the stream through it, so that it keeps neither the stream nor, through
  // the stream, the reactor.
  const SmartPtr<WeakRef<qdp_stream>>& self_link();
  // Reactor thread. Bytes read and not yet handed on (the reassembly buffer's).
  size_t buffered_bytes() const { return dblock_.length(); }
  // Reactor thread. Requests sent that still wait for their answers (or their time-outs).
  size_t awaited_answers() const { return pending_.size(); }
  // Reactor thread. ctx is the pending entry of its sequence: its request still waits.
  bool awaits(const qdp_resctx* ctx) const {
    auto it = ctx ? pending_.find(ctx->seq()) : pending_.end();
    return it != pending_.end() && it->second.get() == ctx;
  }
  // Reactor thread. A protocol whose work on a packet goes on elsewhere, and that must not be
  // handed more for now, holds the stream: no further packet is handed on (the one being handed
  // on finishes) and the transport's reading pauses, so the kernel holds the peer back; the bytes
  // already read wait in the reassembly buffer. release_packets hands them on in the order they
  // arrived, then reading goes on, once no expansion waits either. A second hold before the
  // release changes nothing; a close ends the hold. A hold taken before the transport reads
  // holds from its first read: the transport does not start reading until the release (under
  // a TLS filter its handshake waits too, and the stream opens after the release); one taken
  // before the stream is linked above its transport takes the pause at the first read that
  // reaches the stream. Packets are handed on one at a time, in the order they arrived, never
  // from inside the hand-on of another: a release made while a packet is handed on (from
  // on_packet, or from the node above) lets the hand-on under way go on with the next packet
  // once that call has returned. REQUIRES: the chain's transport runs on this reactor thread
  // (IStream::transport), or nothing holds the peer back.
  void hold_packets();
  void release_packets();
  // Set before the stream opens. A held stream whose own requests wait for their answers, which
  // only reading brings, reads on for them: the answers read meanwhile are handed on, and every
  // other packet is parked, in the order it arrived, until the release hands the parked packets
  // on first. Parked packets are weighed as a transport weighs its queue (Socket::queued_weight);
  // once they weigh bytes or more, or no request waits, reading pauses as for any hold. 0 (the
  // default): a hold pauses reading at once.
  void set_park_limit(size_t bytes) { park_limit_ = bytes; }
  // Reactor thread. False while packets wait: the stream is held, or an expansion waits.
  bool handing_on() const { return !held_ && !unzip_job_; }
  // Reactor thread, at the close: nothing read is handed on any more (a hold ends, an expansion
  // that ends later delivers nothing), the read pause is given back and what was buffered is
  // dropped. on_close does it first; a protocol whose close handling takes the place of
  // on_close's calls it.
  void end_reading();
  // Reactor thread. A stream linked above a new transport once its last connection closed (a
  // hosted child's link, which its child opens again) starts the new connection: a close asked
  // for the last one no longer holds, nor do its numbers given up: no late answer of the last
  // connection comes on this one.
  void new_connection() {
    close_asked_.store(false, std::memory_order_relaxed);
    std::vector<uint32_t>().swap(given_up_list_);
    std::vector<uint64_t>().swap(given_up_bits_);
  }

  // The send step on the reactor thread: writes the packet, then remembers it when timeout > 0.
  int _do_request(RefBlock& packet, const qdp_head& head, int timeout, const Any& ctx);
  // Hands a failed answer (the 10-byte marker packet) with ctx to the node above: 0, or -1
  // without one (nothing is reported).
  int do_failed_process(uint16_t msgid, uint32_t seq, const Any& ctx);
  // Reactor thread. Every request still waiting for its answer now times out ms from now
  // (nothing for ms <= 0). For a protocol whose peer shows, while it has not answered yet, that
  // it still has the requests in hand: a wait it announces does not count against them.
  void renew_pending(int ms);

 private:
  typedef std::map<uint32_t, SmartPtr<qdp_resctx>> pending_map;

  class unzip_job;

  // The one way packets are handed on. A turn hands on the expanded packet at the front (once its
  // expansion is back), then the whole packets at the front of the reassembly buffer, one after
  // the other, until it holds no whole packet, a packet's expansion runs off the reactor thread
  // or the stream is held. Called again while a turn runs (from a layer it hands a packet to,
  // or a completion run there), it leaves the packets to the turn under way. At its end the
  // turn gives the read pause back when nothing keeps the stream from handing on, or takes it
  // when something does and it was not taken yet (a hold taken before the stream reached its
  // transport).
  void take_packets();
  void take_front_packets();
  // One whole packet: matching, expansion, delivery.
  void proc_next(const qdp_head& head, RefBlock& packet);
  // Gives the expansion of packet to the runner and holds reading; false when it stays here (no
  // runner, no transport on this thread to hold, or the runner refused).
  bool unzip_elsewhere(const qdp_head& head, const RefBlock& packet);
  // The front expansion is back: the next turn hands it on.
  void on_unzipped(const SmartPtr<unzip_job>& job);
  // After expansion (zipped) or without it: the answer's entry goes, then the packet is handed on.
  void deliver(qdp_head head, RefBlock& packet, RefBlock& expanded, bool zipped);
  // The chain's transport when it runs on this stream's reactor thread (the caller's), else null.
  Socket* own_transport() const;
  // Pauses the transport's reading, unless this stream holds it paused already: a stream takes
  // one read pause at most, whatever keeps it from handing packets on.
  void hold_reading();
  // Resumes the transport's reading when this stream holds it paused; the silence counted by
  // last_recv_tick starts again, since the peer could not be heard meanwhile.
  void release_reading();
  // The pending entry an answer belongs to, or end() (the answer is dropped; a late one frees
  // its given-up number).
  pending_map::iterator peek_response_context(uint16_t msgid, uint32_t seq);
  // The numbers given up (see do_request).
  static constexpr size_t FEW_GIVEN_UP = 1024;
  bool given_up(uint32_t seq) const;
  void give_up(uint32_t seq);
  void take_back(uint32_t seq);
  // Gives the packet (numbered head.msgseq) a number no request waits under and none given up:
  // its own, else the next free one. 0, QEL_ERR_OVERFLOW when none is free (logged), or
  // QEL_ERR_NOMEM.
  int free_number(qdp_head& head, RefBlock& packet);
  // A held stream reads on and parks what is not an answer (see set_park_limit).
  bool parks() const { return park_limit_ != 0 && !pending_.empty() && parked_weight_ < park_limit_; }
  void park(const qdp_head& head, RefBlock& packet);
  // Reading goes on: nothing keeps the stream from handing packets on, or it parks.
  bool reads_on() const { return !unzip_job_ && (!held_ || parks()); }
  // Drops everything buffered after a head that cannot start a packet.
  void drop_invalid_head(uint8_t kind);
  // The buffer holds nothing more: it stays for the next bytes up to REUSE_MAX, else it goes.
  void empty_buffer();
  // The length of the packet in hand (see REUSE_MAX): the one whose head starts the buffer, or
  // with nothing buffered the last one taken; 0 while only the start of a head is buffered.
  size_t packet_in_hand() const;
  // True when block may stay for the stream's reads: it holds at most REUSE_MAX, or at most
  // KEPT_FACTOR times the packet in hand or the bytes buffered.
  bool may_keep(const RefBlock& block) const;
  // At a turn's end: a buffer the stream may not keep gives way to a block of its own bytes.
  void trim_buffer();
  // A copy of the first length bytes of the buffer in a block of room bytes of its own (no head
  // room); false, with the level-4 line logged, when no block could be had.
  bool copy_front(size_t length, size_t room, RefBlock& out);
  // Drops everything buffered and closes the stream (level-4 line already logged).
  void drop_and_close();
  // True on the running reactor's thread. REQUIRES: reactor_ set.
  bool on_reactor_thread() const;
  // Any thread. Writes a finished packet with option 0 (the answers of the sending templates):
  // on the reactor thread (or without a reactor) the result of write; from another thread the
  // packet is moved into the task "write" (the caller's block is left empty), which calls write
  // on the reactor thread, and the result is the post's.
  int write_packet(RefBlock& packet);

  RefBlock dblock_;             // reassembly buffer; reactor thread
  size_t last_packet_ = 0;      // reactor thread: the length of the last packet taken from dblock_
  LoopRef reactor_;
  uint32_t last_recv_tick_;     // reactor thread
  AtomicLong seq_counter_;      // any thread
  pending_map pending_;         // keyed by the full 20-bit sequence; reactor thread
  // Reactor thread: the numbers given up, sorted, while there are at most FEW_GIVEN_UP; then
  // given_up_bits_ holds them instead, bit seq / 2 for number seq (and the list is empty).
  std::vector<uint32_t> given_up_list_;
  std::vector<uint64_t> given_up_bits_;
  uint32_t max_body_size_;      // reactor thread
  unzip_runner unzip_runner_;   // set before the stream opens
  // Reactor thread: the expansion at the front, given to the runner and not yet handed on (back
  // from the worker or not); null when none waits. While one waits, or the stream is held, no
  // other packet is handed on and paused_ holds the transport's reading (when the chain has one
  // on this thread).
  SmartPtr<unzip_job> unzip_job_;
  SmartPtr<WeakRef<qdp_stream>> self_link_;  // reactor thread; made by self_link()
  bool held_ = false;           // reactor thread: hold_packets not yet released
  // Reactor thread: packets read while held and not handed on (see set_park_limit), oldest
  // first, and what they weigh.
  struct parked_packet {
    qdp_head head;
    RefBlock packet;
  };
  std::deque<parked_packet> parked_;
  size_t parked_weight_ = 0;
  size_t park_limit_ = 0;       // set before the stream opens
  bool taking_ = false;         // reactor thread: take_packets is under way
  // Set by close() on any thread, never cleared: no packet is handed on once it is set.
  std::atomic<bool> close_asked_{false};
  // Any thread: a close from another thread waits in the reactor's queue.
  std::atomic<bool> close_handed_{false};
  SmartPtr<Socket> paused_;     // reactor thread: the transport whose reading this stream holds
};

// ---- the sending templates ----

namespace detail {
// Soft assertions of the templates carry the header's name.
constexpr const char kStreamHeader[] = "include/qel/qdp_stream";
}  // namespace detail

// Builds the whole packet of rec into out (a new pool block with head_room bytes in front of the
// head): measures the body, encodes it behind the head slot and finishes the head with the
// record's message id. The packet length; a negative encoder result unchanged; 0x81010001 no
// block; 0x81010006 the encoder wrote another length than it measured.
template <class T>
int qdp_serialize(RefBlock& out, uint32_t seq, const T& rec, uint8_t rev, OKT_QEL_COMPRESS compression,
                  int head_room) {
  static ObjectCounter counter("qdp_serialize");
  const int bodylen = qds_pack(nullptr, 0, rec, static_cast<qds_context_t*>(nullptr), true);
  if (bodylen < 0) return bodylen;
  const size_t room = head_room > 0 ? static_cast<size_t>(head_room) : 0;
  const size_t need = room + QDP_HEADLEN + static_cast<size_t>(bodylen);
  out = BlockPool::acquire_dblock(need, counter);
  if (out.space() < need) return QEL_ERR_NOMEM;
  if (room != 0) out.preserv(room);
  if (bodylen == 0) {
    compression = QEL_COMPRESS_NONE;
    out.wr_ptr(QDP_HEADLEN);
  } else {
    uint8_t* p = out.wr_ptr_cow();
    const int ret = qds_pack(p + QDP_HEADLEN, static_cast<int>(out.space()) - QDP_HEADLEN, rec,
                             static_cast<qds_context_t*>(nullptr), true);
    if (ret != bodylen) {
      QLG_ASSERT_FAILED(__func__, detail::kStreamHeader, __LINE__, "bodylen == ret");
      return ret < 0 ? ret : QEL_ERR_SYNTAX;
    }
    out.wr_ptr(QDP_HEADLEN + bodylen);
  }
  const int ret = qdp_serialize_dblock(out, qdp_msgid<T>::value, seq, compression, static_cast<uint32_t>(bodylen),
                                       head_room, rev);
  if (ret < 0) QLG_ASSERT_FAILED(__func__, detail::kStreamHeader, __LINE__, "ret >= 0");
  return ret;
}

namespace detail {
// The packet of several values: a pool block of body + 10 + 32 bytes, head_room in front of the
// head, the values behind it. The packet length or a negative code.
template <class... V>
int serialize_args(RefBlock& out, ObjectCounter& counter, int msgid, uint32_t seq, OKT_QEL_COMPRESS compression,
                   int head_room, const V&... values) {
  const int bodylen = qds_pack_multi(nullptr, 0, nullptr, true, values...);
  if (bodylen < 0) return bodylen;
  if (head_room < 0) head_room = 0;
  if (head_room > QDP_HEAD_ROOM) head_room = QDP_HEAD_ROOM;
  const size_t need = static_cast<size_t>(bodylen) + QDP_HEADLEN + QDP_HEAD_ROOM;
  out = BlockPool::acquire_dblock(need, counter);
  if (out.space() < need) return QEL_ERR_NOMEM;
  if (head_room != 0) out.preserv(static_cast<size_t>(head_room));
  if (bodylen == 0) {
    compression = QEL_COMPRESS_NONE;
    out.wr_ptr(QDP_HEADLEN);
  } else {
    uint8_t* p = out.wr_ptr_cow();
    const int ret = qds_pack_multi(p + QDP_HEADLEN, static_cast<int>(out.space()) - QDP_HEADLEN, nullptr, true,
                                   values...);
    if (ret != bodylen) {
      QLG_ASSERT_FAILED(__func__, kStreamHeader, __LINE__, "bodylen == ret");
      return ret < 0 ? ret : QEL_ERR_SYNTAX;
    }
    out.wr_ptr(QDP_HEADLEN + bodylen);
  }
  const int ret = qdp_serialize_dblock(out, static_cast<uint16_t>(msgid), seq, compression,
                                       static_cast<uint32_t>(bodylen), head_room, 0);
  if (ret < 0) QLG_ASSERT_FAILED(__func__, kStreamHeader, __LINE__, "ret >= 0");
  return ret;
}
}  // namespace detail

template <class T>
int qdp_stream::request(const T& rec, int timeout, const Any& ctx, OKT_QEL_COMPRESS compression) {
  RefBlock packet;
  const int ret = qdp_serialize(packet, 0, rec, 0, compression, QDP_HEAD_ROOM);
  if (ret < 0) {
    QLG_ASSERT_FAILED(__func__, detail::kStreamHeader, __LINE__, "ret >= 0");
    return ret;
  }
  return do_request(packet, timeout, ctx);
}

template <class T>
int qdp_stream::response(const T& rec, uint32_t seq, uint8_t rev, OKT_QEL_COMPRESS compression) {
  RefBlock packet;
  const int ret = qdp_serialize(packet, seq, rec, rev, compression, QDP_HEAD_ROOM);
  if (ret < 0) {
    QLG_ASSERT_FAILED(__func__, detail::kStreamHeader, __LINE__, "ret >= 0");
    return ret;
  }
  return write_packet(packet);
}

template <class... V>
int qdp_stream::requestArgs(int msgid, int timeout, const Any& ctx, OKT_QEL_COMPRESS compression, int head_room,
                            const V&... values) {
  static ObjectCounter counter("requestArgs");
  RefBlock packet;
  const int ret = detail::serialize_args(packet, counter, msgid, 0, compression, head_room, values...);
  if (ret < 0) return ret;
  return do_request(packet, timeout, ctx);
}

template <class... V>
int qdp_stream::responseArgs(int msgid, uint32_t seq, uint8_t, OKT_QEL_COMPRESS compression, const V&... values) {
  static ObjectCounter counter("responseArgs");
  RefBlock packet;
  const int ret = detail::serialize_args(packet, counter, msgid, seq, compression, QDP_HEAD_ROOM, values...);
  if (ret < 0) return ret;
  return write_packet(packet);
}

}  // namespace qdp
}  // namespace qel
