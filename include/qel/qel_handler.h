// The handles of a reactor's loop: qel::Signal, and the byte-stream chain over TCP, UDP, local
// sockets and standard input.
//
// qel::Signal watches one POSIX signal on a reactor's loop and calls a function on the reactor
// thread each time it arrives. Every operation, construction included, runs on the reactor
// thread. While its libuv handle is open the handle holds a reference to the object.
//
// Every owner of a handle here names its reactor through a qel::LoopRef and lists its open
// handle with a qel::LoopCloser: a reactor released while they are open closes them through
// their own close (a stream's layers hear on_close), on the releasing thread. An object kept
// after its reactor's release stays safe to call: a write is refused, a close does nothing.
//
// The stream chain: a qel::Socket transport (qel::Tcp, qel::Udp, qel::Pipe, qel::Tty) at the
// bottom, any number of filters above it and the application's node at the top, all
// qel::IStream nodes linked both ways with strong references. Events travel up (on_open,
// on_read, on_close); requests travel down (write, close). Every node of a chain, the
// connectors and acceptors that feed its transport, and every libuv callback belong to the
// reactor thread of the transport. Only a transport's write and close (and qel::Udp's listen)
// may be called from any thread: off the reactor thread they become tasks. qel::Acceptor's
// block-list operations may be called from any thread (under its lock). qel::SyncStream moves
// the nodes above it onto a task queue.
#pragma once

#include <uv.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "qel/qel_addr.h"
#include "qel/qel_any.h"
#include "qel/qel_counter.h"
#include "qel/qel_dblock.h"
#include "qel/qel_reactor.h"
#include "qel/qel_smartptr.h"
#include "qel/qel_sync.h"
#include "qel/qel_task_queue.h"
#include "qel/qel_timer.h"

namespace qel {

class Socket;

class Signal : public Object {
 public:
  // Opens the handle on the reactor's loop; a failure is logged and leaves no open handle.
  Signal(const SmartPtr<Reactor, MutexNull>& reactor, int signum, std::function<void(int)> callback);
  virtual ~Signal();

  // Called on the reactor thread with the signal number; the base calls the callback.
  virtual void onSignal(int signum);
  // 0; -1 when the handle is not open or is closing; else libuv's code (the handle is then closed).
  int start();
  // Stops watching and closes the handle; the handle's reference goes in the close callback.
  void close();

  struct Pimpl;

 private:
  ObjectCounterProxy counter_;
  Pimpl* pimpl_;
};

// A node of a stream chain. The base forwards events up and requests down; a layer overrides
// what it changes. prev_ points down towards the transport (null at the transport), next_ up
// towards the application (null at the top); both are strong references, so a chain lives until
// a close has travelled down (clearing each prev_) and its on_close back up (clearing each
// next_). No lock: every node of a chain runs on its transport's reactor thread (a
// qel::SyncStream guards its own prev_, which other threads read).
class IStream : virtual public Object {
 public:
  // The option passed with every write.
  enum OKT_ISTREAM_WRITEOPT : int {
    ISTREAM_WRITEOPT_DEFAULT = 0,  // a transport turns it into priority 4
    ISTREAM_WRITEOPT_PRIORITY1 = 1,  // 1 to 4: send priority, 4 the highest; only qel::Tcp sheds
    ISTREAM_WRITEOPT_PRIORITY2 = 2,  //   lower priorities when its peer reads too slowly
    ISTREAM_WRITEOPT_PRIORITY3 = 3,
    ISTREAM_WRITEOPT_PRIORITY4 = 4,
    ISTREAM_WRITEOPT_DESTADDR = 0x10,  // datagram sockets: the destination address lies in the
                                       // 128 bytes in front of the data (head room)
  };

  IStream();
  // Releases next_, then prev_.
  virtual ~IStream();

  // Upward events. passive: the far side opened the stream. The defaults forward to next_.
  virtual void on_open(bool passive, const _qel_sockaddr_t& remote);
  // data is the transport's read block: its readable window holds exactly this read. A layer
  // consumes bytes (advances the read position), keeps them (holds a copy, or merges the block
  // into an empty buffer of its own) or loses them when the call returns. info: what the layer
  // below says about the bytes (qel::Tcp: a 64-bit integer, the byte count).
  virtual void on_read(RefBlock& data, const Any& info);
  // Forwards once and clears next_.
  virtual void on_close();
  // Downward requests. An empty block asks the transport to close once everything written
  // before it is sent (a lingering close, see qel::Socket::LINGER_CLOSE_MSEC). Results: 1 handed
  // to the system at once; 0 queued, posted to the reactor or a close request accepted; -1 no
  // node below, closing or closed; QEL_ERR_OVERFLOW: the
  // transport's cap on queued bytes refused the write whole, none of it queued (see
  // qel::Socket::set_write_limit and qel::WriteUnit);
  // 0x81020000 plus a libuv error: the system refused the write. The default passes the call to
  // prev_ (-1 without one).
  virtual int write(RefBlock& data, OKT_ISTREAM_WRITEOPT opt);
  // Closes at once, discarding what is queued; the default passes it down and clears prev_.
  virtual void close();

  // Puts n above this node (n's prev_ becomes this node, under n's lock when n is a
  // qel::SyncStream; a null n only clears next_). 0.
  int link(const SmartPtr<IStream>& n);
  const SmartPtr<IStream>& prev() const { return prev_; }
  void prev(const SmartPtr<IStream>& p) { prev_ = p; }
  const SmartPtr<IStream>& next() const { return next_; }
  // The peer address of the first qel::Socket at or below this node; all zero without one.
  const _qel_sockaddr_t& get_remote_addr() const;
  // The first qel::Socket at or below this node (the chain's transport); null without one.
  Socket* transport() const;

 protected:
  SmartPtr<IStream> prev_;  // the node below; reactor thread
  SmartPtr<IStream> next_;  // the node above; reactor thread
};

// The transport at the bottom of a chain: one libuv handle on one reactor, its read block with
// head room, its addresses and the counters that make closing and reading happen once.
// Subclasses (qel::Tcp here) initialise the handle in their constructor; the open handle holds
// one reference to the socket until its close callback (qel_close_cb) ran, and a reading socket
// one more until its on_close. write and close may be called from any thread; everything else
// runs on the reactor thread (a failed check logs an assertion). The three counters are atomic so
// that a foreign thread's write sees a close that began on the reactor thread.
// A subclass initialises its handle on the reactor thread, points the handle's data at
// static_cast<Socket*>(this) and adds the handle's reference and lists closer_ only when
// initialisation succeeded (do_close unlists it); it reads through start_read_stream /
// deliver_read, ends with close_event in its on_close, and takes write requests of
// QEL_SOCKET_REQ_SIZE bytes from the reactor's allocator.
class Socket : public IStream {
 public:
  // An entry of a write queue: a shared copy of the written block and its option.
  struct data_item {
    data_item() : opt(ISTREAM_WRITEOPT_DEFAULT) {}
    data_item(const RefBlock& d, OKT_ISTREAM_WRITEOPT o) : data(d), opt(o) {}
    RefBlock data;
    OKT_ISTREAM_WRITEOPT opt;
  };
  // True for an entry whose option is below the threshold.
  struct data_item_isless {
    explicit data_item_isless(int threshold) : threshold_(threshold) {}
    bool operator()(const data_item& item) const { return item.opt < threshold_; }
    int threshold_;
  };

  // head_room: bytes reserved in front of every read block (16 for the framework's transports).
  Socket(const SmartPtr<Reactor>& reactor, int head_room);
  virtual ~Socket();

  void on_open(bool passive, const _qel_sockaddr_t& remote) override;
  // Any thread. -1 when closing or closed. Option 0 becomes 4. On the reactor thread the result
  // of do_write; elsewhere the block is moved into the task "write" (the caller's block is left
  // empty) and the result is the post's: 0 accepted (a later failure is only logged), negative
  // refused. An accepted close request reports 0. Failures are logged at level 1. On the
  // reactor thread a stream keeps a shared copy of the block until it is sent: write a copy of a
  // block you will change afterwards.
  int write(RefBlock& data, OKT_ISTREAM_WRITEOPT opt) override;
  // Any thread: do_close on the reactor thread, else do_close_delegate.
  void close() override;

  // The most room one stream read is given once reads keep filling what they get (streams
  // without a read pause that keeps reads small).
  static constexpr uint32_t MAX_READ_ROOM = 64u << 10;

  // Write-queue limits of the sockets that queue writes (qel::Tcp, qel::Pipe). The settings may
  // be changed from any thread; they take effect at the next write or write completion.
  static constexpr size_t DEFAULT_WRITE_LIMIT = 64u << 20;
  static constexpr size_t DEFAULT_READ_PAUSE = 1u << 20;
  // What one queued block holds beside its data block's buffer: the pool's 72-byte block
  // object, the buffer's heap header and malloc's rounding (8 to 24 bytes) and the 40-byte queue
  // entry, about 130 bytes; counting a little more keeps the bounds on the safe side, and covers
  // a layer's own record of the block (a Storm client's count of its answers).
  static constexpr size_t QUEUED_BLOCK_OVERHEAD = 160;
  // What a queued block holds in memory: the whole buffer of its data block (capacity, not
  // length: a block with spare room, or a slice of a larger buffer, keeps all of it while it
  // waits) plus QUEUED_BLOCK_OVERHEAD; 0 for an empty block (a close request). Every queue that
  // bounds what it holds weighs its blocks by this. A buffer shared by several queues (one
  // publication fanned out to many connections) is weighed in each: each of them pins all of
  // it, so a bound per queue holds, while the memory of all of them together is less.
  static size_t queued_weight(const RefBlock& block) {
    return block.length() == 0 ? 0 : block.capacity() + QUEUED_BLOCK_OVERHEAD;
  }
  // Any thread. Bytes written and not yet taken by the system: queued or in flight.
  size_t queued_bytes() const { return queued_bytes_.load(); }
  // Any thread. What the queue holds in memory: the queued_weight of every block queued or in
  // flight. The cap and the read pause judge by it, so that a stream of small blocks, or of
  // blocks with room to spare, is bounded by what it really holds, not by its bytes.
  size_t queued_footprint() const { return queued_footprint_.load(); }
  // The cap on the queue's footprint (default DEFAULT_WRITE_LIMIT). A block that would take a
  // non-empty queue past it (its queued_weight; held bytes, see hold_bytes, count as queued) is
  // refused with QEL_ERR_OVERFLOW and the overflow handler runs; a close request is never
  // refused. A lone block larger than the cap still goes. The blocks of an open write unit
  // (qel::WriteUnit) are not checked one by one: the unit was admitted whole.
  void set_write_limit(size_t max_bytes) { write_limit_.store(max_bytes); }
  size_t write_limit() const { return write_limit_.load(); }
  // Reactor thread, before the stream carries data. Called with the queue's footprint (and held
  // bytes) when the cap refuses a block; a stream cut mid-way is corrupt, so the handler is
  // expected to close. The default (an empty handler) logs at level 4 and closes.
  void set_overflow_handler(std::function<void(size_t queued)> handler) { overflow_handler_ = std::move(handler); }
  // Reading pauses while the queue's footprint passes high_water and resumes once it fell to
  // half of it, so that a peer which sends without reading is slowed instead of growing the
  // queue. 0 (the default) never pauses. With a pause, reads are kept small (see read_room_), so
  // that what one read brings in, and the answers it makes, stay close to the mark; small_reads
  // false lets them grow as without one, for a layer that bounds the work one read makes itself.
  void set_read_pause(size_t high_water, bool small_reads = true) {
    small_reads_.store(small_reads);
    read_pause_.store(high_water);
  }
  // Reactor thread: true while reading is paused (by the queue or a layer above).
  bool read_paused() const { return read_paused_; }
  // Reactor thread. Low 32 bits of qel_tick() when reading last went on after a pause (when the
  // socket was made, before any): a layer that judges its peer's silence counts it from here at
  // the earliest, since the peer could not be heard while reading was paused.
  uint32_t read_resumed_tick() const { return read_resumed_tick_; }
  // Reactor thread. A layer above that must not be handed more bytes for now (a packet it waits
  // on a worker for) pauses reading here, so that the kernel pushes back on the peer instead of
  // the layer holding whatever arrives meanwhile. Every pause_read is matched by one
  // resume_read; reading goes on once neither a layer nor the queue holds it. A pause taken
  // before the stream reads holds from its first read: the stream reads nothing until it is
  // resumed. Reading that cannot go on closes the stream. A close request reads on
  // regardless, to discard.
  void pause_read();
  void resume_read();
  // Reactor thread, before the stream carries data. A layer above that still owes answers when
  // the peer ends its sending side takes the end over: the handler runs in place of the default
  // (send what is queued, then close), and the layer asks for the close itself once it is done.
  // A closed stream drops its handler. It does not run once a close request was made.
  void set_end_handler(std::function<void()> handler) { end_handler_ = std::move(handler); }

  // The lingering close of the sockets that queue writes (qel::Tcp, qel::Pipe). From the moment
  // a close request is queued, nothing the peer sends reaches the layers above: it is read and
  // discarded (a read pause ends). Once everything before the request is written, the sending
  // side is shut down and the stream waits for the peer's end of stream, a read error or
  // LINGER_CLOSE_MSEC, whichever comes first, and then closes. Closing while unread bytes lie in
  // the kernel would make it answer with a reset that destroys what it had not yet sent. close()
  // and a refused write still close at once, and so does a socket still lingering when its
  // loop ends. The idle time-out of qel::Tcp stays the outer bound.
  static constexpr uint32_t LINGER_CLOSE_MSEC = 3000;
  // Any thread, before the close request. This stream's bound (0: close at once once the queue
  // is sent, without shutting down).
  void set_linger_close(uint32_t ms) { linger_ms_.store(ms); }
  uint32_t linger_close() const { return linger_ms_.load(); }

  // Reactor thread. A layer above that keeps written bytes back after they were admitted
  // (plaintext the TLS filter holds while its engine waits on the peer) counts them here: they
  // count toward the cap like queued bytes, but never pause reading, which the peer's answer
  // needs. held_bytes: any thread.
  void hold_bytes(size_t len) { held_bytes_.store(held_bytes_.load() + len); }
  void release_bytes(size_t len) {
    const size_t held = held_bytes_.load();
    held_bytes_.store(held > len ? held - len : 0);
    check_drain();
  }
  size_t held_bytes() const { return held_bytes_.load(); }

  // Reactor thread. For a layer that keeps what it has to send in a queue of its own and hands
  // the transport only a little at a time: drained runs once, on the reactor thread at the next
  // turn of the loop (never inside a write or its completion), when the queue's footprint and
  // the held bytes come to mark or less; at the next turn when they are already. One watch at a
  // time: a later one replaces it unrun. A close drops it unrun.
  void watch_drain(size_t mark, std::function<void()> drained);

  // Reactor thread only. dest: the destination of a datagram (null for streams).
  virtual int do_write(RefBlock& data, const _qel_sockaddr_t* dest, OKT_ISTREAM_WRITEOPT opt) = 0;
  // The libuv handle; its data field points back to this socket while it is open.
  virtual uv_handle_t* handle() const = 0;
  // 0 or a negative libuv code; -1 where the socket type has no address.
  virtual int get_local_addr(_qel_sockaddr_t& addr) const = 0;

  const SmartPtr<Reactor>& reactor() const { return reactor_; }
  const _qel_sockaddr_t& remote_addr() const { return remote_addr_; }
  // The read buffer for libuv (qel_alloc_cb): the read block's free space, at least 2048 bytes
  // (a fresh 2048-byte block with head room, a reused one grown once). No block to be had gives
  // libuv an empty buffer, which ends the stream.
  void alloc_writebuf(size_t suggested, char** base, size_t* len);
  // Closes the handle once (later calls only count). Reactor thread.
  void do_close();
  // Hands do_close to the reactor as the completion "do_close_delegate", which neither a full
  // task queue nor a stopped loop refuses (a stopped loop closes the socket at its next start;
  // a released one has closed it already). One is handed over per socket: later calls, while
  // it waits or after it ran, add nothing.
  void do_close_delegate();
  // True on the reactor's thread.
  bool in_reactor_thread() const;
  // Reactor thread (the read callbacks). The peer ended its sending side: the end handler runs
  // when one is set; else with bytes queued or in flight the stream sends them and then closes,
  // as a close request does, and otherwise it closes now. After a close request it only ends
  // the linger. A read error (a reset) closes at once through close.
  void end_of_stream();
  // The sending side's shutdown completed (status 0) or failed (shutdown callback).
  void on_shutdown(int status);
  // The loop is ending while this socket lingers: it closes at once.
  void end_linger();

 protected:
  // The read start of every stream socket: takes the reading reference on success. libuv's
  // result, or -1 when already reading.
  int start_read_stream(uv_stream_t* stream, uv_read_cb read_cb);
  // Hands the nread bytes libuv put at buf up the chain, then rewinds the read block when no
  // layer kept it, else lets it go.
  void deliver_read(const char* buf, unsigned nread);
  // Reactor thread. What the next read is given of read_dblock_'s free space: all of it, but
  // once reads have grown, no more than read_room_.
  size_t read_given() const;
  // The close event of every stream socket: once, releases the reading reference and tells the
  // layers above.
  void close_event();
  // The queue accounting of Tcp and Pipe, all on the reactor thread. admit_write: 0 when block
  // may be queued (always while a write unit is open), else QEL_ERR_OVERFLOW after the overflow
  // handler ran.
  int admit_write(const RefBlock& block);
  // A block entered the queue (may pause reading); blocks of len bytes and weight (the sum of
  // their queued_weight) in all left it, sent or shed (may resume it).
  void queued_more(const RefBlock& block);
  void queued_less(size_t len, size_t weight);
  // A close request entered the queue: reads are discarded from now on, and a paused read
  // resumes so that the peer's bytes do not lie unread at the close.
  void close_requested();
  // The close request reached the front of the queue: shut down the sending side and linger.
  void linger_close_now(uv_stream_t* stream);
  // Stops reading unless it is stopped already, has not begun, ended, or must go on for a close.
  void pause_reading();
  // Restarts a paused read; false when reading cannot go on.
  bool resume_reading();

  ObjectCounterProxy counter_;
  AtomicLong closed_;       // on_close calls; only the first does the work
  AtomicLong closing_;      // do_close calls; only the first closes the handle; > 0: no writes
  std::atomic<bool> close_handed_{false};  // do_close_delegate handed the close over
  AtomicLong read_refcnt_;  // 1 while reading (the reading reference is held)
  LoopRef reactor_;
  LoopCloser closer_;       // listed while the handle is open; the release calls close
  RefBlock read_dblock_;           // reactor thread
  _qel_sockaddr_t local_addr_;     // reactor thread
  _qel_sockaddr_t remote_addr_;    // written on the reactor thread when the stream opens
  uint32_t suggest_size_;          // 2048
  // Reactor thread: the room the next stream read is given. It starts at suggest_size_, doubles
  // (up to MAX_READ_ROOM) each time a read fills all it was given, unless a read pause with
  // small reads is set, and halves back toward suggest_size_ when a read takes less than a
  // quarter of it.
  uint32_t read_room_;
  uint32_t preserved_size_;        // head room of each read block
  std::atomic<size_t> queued_bytes_{0};                   // written on the reactor thread
  std::atomic<size_t> queued_footprint_{0};               // written on the reactor thread
  std::atomic<size_t> write_limit_{DEFAULT_WRITE_LIMIT};
  std::atomic<size_t> read_pause_{0};
  std::atomic<bool> small_reads_{true};
  std::function<void(size_t)> overflow_handler_;          // reactor thread
  std::function<void()> end_handler_;                     // reactor thread
  std::function<void()> drain_watch_;                     // reactor thread; see watch_drain
  size_t drain_mark_ = 0;                                 // reactor thread
  uint32_t write_units_ = 0;       // reactor thread: qel::WriteUnit objects open on this socket
  uv_read_cb read_cb_ = nullptr;   // reactor thread: what reading restarts with after a pause
  bool read_paused_ = false;       // reactor thread: reading stopped for the queue or a layer
  uint32_t read_resumed_tick_;     // reactor thread: see read_resumed_tick
  bool queue_hold_ = false;        // reactor thread: the queue passed its read pause, not yet half
  uint32_t layer_holds_ = 0;       // reactor thread: pause_read calls not yet resumed
  bool read_ended_ = false;        // reactor thread: end of stream seen, reading never resumes
  bool close_requested_ = false;   // reactor thread: a close request is queued; reads discarded
  bool lingering_ = false;         // reactor thread: sending side shut down, awaiting the peer
  std::atomic<uint32_t> linger_ms_{LINGER_CLOSE_MSEC};
  std::atomic<size_t> held_bytes_{0};                     // written on the reactor thread
  SmartPtr<Timer> linger_timer_;   // reactor thread: bounds the linger; null when none
  uint64_t stop_hook_ = 0;         // reactor thread: the loop's stop ends the linger; 0 when none

 private:
  friend class WriteUnit;
  // The cap's test for a block (or write unit) that holds weight bytes: 0, or QEL_ERR_OVERFLOW
  // after the overflow handler ran.
  int admit(size_t weight);
  // Hands the drain watch to the loop's next turn once the queue is down to its mark.
  void check_drain();
};

// One caller's write held together at the chain's transport, for a layer that turns a write into
// several blocks (TLS records) or sends blocks that belong to a close request (close_notify, a
// WebSocket close frame). The cap on queued bytes (Socket::set_write_limit) then refuses the
// write whole, before any of its bytes is queued, or takes every block of it: a stream cut
// mid-way would be corrupt. The layer makes a WriteUnit on its stack, opens it with the bytes the
// write puts on the wire (payload plus its framing), writes its blocks down and lets the object
// go, which ends the unit. Units nest: only the outermost one is checked, and everything written
// to the transport while one is open (a nested layer's blocks, or a write made from an on_read
// the layer raised meanwhile) is part of it.
// Reactor thread of the transport. A unit never outlives the call that opened it: tasks posted
// by writes from other threads run outside every unit and are checked block by block.
class WriteUnit {
 public:
  WriteUnit() = default;
  // end().
  ~WriteUnit();
  WriteUnit(const WriteUnit&) = delete;
  WriteUnit& operator=(const WriteUnit&) = delete;

  // Opens the unit at the first qel::Socket at or below layer. 0: open (bytes admitted by the
  // same rule as one block: refused only when the queue is not empty and bytes would take it
  // past the cap, so 0 is always admitted, for bytes accepted earlier or a close request);
  // QEL_ERR_OVERFLOW: refused, after the overflow handler ran (nothing is open); -1: the
  // transport is closing or closed (nothing is open). Also 0, with nothing open, without a
  // transport below, off the transport's reactor thread, or when this unit is open already.
  int open(const IStream* layer, size_t bytes);
  // Ends the unit; the transport checks each block again once no unit is open. Later calls do
  // nothing.
  void end();

 private:
  SmartPtr<Socket> socket_;  // the transport holding the unit open; null when none is
};

namespace tcp_detail {
// The idle period of Tcp streams that start reading afterwards, in ms: Tcp::IDLE_TIMEOUT_MSEC
// unless a test shortens it (0 restores it). Any thread.
uint32_t idleTimeoutMs();
void setIdleTimeoutMs(uint32_t ms);
}  // namespace tcp_detail

// A TCP stream: the libuv TCP handle, a write queue with exactly one write in flight, send
// priorities with load shedding for slow peers, and an idle timer that closes a connection on
// which the peer showed no sign of life for 300000 ms (it ticks every 300000 ms, so between 300
// and 600 s). A sign of life is a read (not bytes read only to be discarded after a close
// request), or bytes the peer took from a write that waits on it (see handle_timeout); writes
// the peer's side takes at once do not count. Opened by qel::Connector (outgoing) or
// qel::Acceptor (accepted). The end of the peer's stream sends what is queued, then closes
// (unless a layer took the end over, see set_end_handler); a read error closes at once.
// Reactor thread, except write and close (any thread). The write queue is under write_lock_.
class Tcp : public Socket {
 public:
  static const uint32_t IDLE_TIMEOUT_MSEC = 300000;

  // On failure to initialise the handle an assertion is logged and the object is unusable.
  // REQUIRES: made on the reactor thread (libuv handles are initialised on their loop's thread).
  Tcp(const SmartPtr<Reactor>& reactor, int head_room);
  virtual ~Tcp();

  // Connects to host (literal or name) without a time-out through a qel::Connector; the result
  // of its start_connect.
  int connect(const char* host, unsigned short port);

  // Records the peer address, starts reading (and the idle timer), forwards upward.
  void on_open(bool passive, const _qel_sockaddr_t& remote) override;
  // Drops the idle timer, then the shared close event.
  void on_close() override;
  // On the reactor thread drops the idle timer first; then qel::Socket::close.
  void close() override;
  // Queues the block (or sheds it, see do_priority) and starts the next write. -1 when the
  // handle is not writable or the stream is closing; else start_write's result.
  int do_write(RefBlock& data, const _qel_sockaddr_t* dest, OKT_ISTREAM_WRITEOPT opt) override;
  uv_handle_t* handle() const override;
  int get_local_addr(_qel_sockaddr_t& addr) const override;

  // A write request finished (qel_tcp_write_cb): an error closes the stream, else the next
  // queued block is started.
  virtual void on_written(void* req, int status);
  // nread bytes arrived at data: marks the stream active, then delivers them.
  virtual void on_read_data(const char* data, unsigned nread);

  // Reactor thread. The shared read start with qel_tcp_read_cb; on success the idle timer starts.
  int start_read();
  // One tick of the idle timer. A write waits on the peer while libuv holds bytes of it that the
  // kernel has no room for, or while blocks queue behind it. When one waits now or waited at the
  // previous tick, and the peer took bytes since (libuv's queue shrank: the kernel only makes room
  // as the peer acknowledges), the stream is active; otherwise it closes when nothing was read for
  // the idle period or more. So a peer that takes nothing is closed within two periods of its last
  // sign of life, however much the program writes.
  void handle_timeout(const Any& unused);
  // The most queued blocks one write takes out at once.
  static constexpr size_t MAX_WRITE_BATCH = 64;
  // Starts the front entry, with the blocks queued behind it up to the next close request (at
  // most MAX_WRITE_BATCH in all), when no write is in flight. 1 started; 0 nothing to start;
  // 0x8101000A closing; 0x8101000B the close request reached the front (the stream closes);
  // 0x81020000 plus the libuv error: the system refused the write (the stream closes).
  int start_write();
  uv_tcp_t* tcp_handle() { return &tcp_; }

 protected:
  // With write_lock_ held, for writes of priority 1 to 3: every 256th such write (and then
  // every one until the minimum changes) raises min_prio_ when more than 255 entries wait,
  // dropping queued entries below the new minimum + 1 (never a close request), or lowers it
  // when fewer than 64 wait. The bytes dropped from the queue; shed_weight: their
  // queued_weight in all.
  size_t do_priority(size_t& shed_weight);

  uv_tcp_t tcp_;                          // data: this Tcp while the handle is open
  Mutex write_lock_;                      // guards write_queue_ and writing_
  std::deque<data_item> write_queue_;     // under write_lock_
  // Reactor thread: the blocks that went out behind the request's own in the write in flight.
  std::vector<RefBlock> sending_;
  SmartPtr<Timer> idle_timer_;            // reactor thread
  uint32_t last_active_;                  // low 32 bits of qel_tick() at the last read
  uint32_t idle_ms_;                      // the idle period, fixed when reading starts
  uint64_t handed_bytes_ = 0;             // reactor thread: all bytes ever given to uv_write
  uint64_t taken_at_tick_ = 0;            // reactor thread: bytes the kernel took, at the last tick
  bool waited_at_tick_ = false;           // reactor thread: a write waited on the peer then
  uint32_t prio_counter_;                 // under write_lock_
  int32_t min_prio_;                      // under write_lock_; 0 to 4
  uint8_t writing_;                       // under write_lock_; 1 while a write is in flight
};

// A SOCKS version 5 client (RFC 1928, user/password of RFC 1929) between a qel::Tcp connected
// to the proxy and the application's node: on the proxy connection's on_open it greets the
// proxy, authenticates when it has a user name, asks for a CONNECT to the target host by name
// and, when the proxy agrees, takes itself out of the chain (the Tcp is linked straight to the
// node above), raises on_open (passive false) above with the proxy's bound address (family and
// port filled; all zero but the port for a name) and hands up any bytes that came behind the
// reply. Any failure closes the Tcp, so the node above sees on_close without on_open. The
// password is never logged. Reactor thread of the Tcp below.
class SocksStream : public IStream {
 public:
  // host: the target, sent as a domain name (at most 248 bytes); port in host byte order; an
  // empty user offers no authentication. user and password: at most 255 bytes each.
  SocksStream(const std::string& host, unsigned short port, const std::string& user, const std::string& password);
  virtual ~SocksStream();

  // passive false (the proxy connection opened): sends the greeting; nothing goes up yet.
  void on_open(bool passive, const _qel_sockaddr_t& remote) override;
  // Buffers the proxy's bytes and acts on each complete answer.
  void on_read(RefBlock& data, const Any& info) override;
  // Writes the CONNECT request for host_ and port_; a host over 248 bytes is logged and closes.
  // 0 sent; -1 closed instead.
  int send_cmd_connect();

 protected:
  // The method choice (state 0), the user/password answer (state 1), the CONNECT reply (state 2).
  void proc_begin_ack();
  void proc_auth_ack();
  void proc_connect_ack(const Any& info);
  // Closes the node below (the proxy connection).
  void close_below();

  std::string user_;
  std::string password_;  // never logged
  std::string host_;
  RefBlock buffer_;       // the proxy's bytes not yet used
  uint16_t port_;         // host byte order
  int state_;             // 0 greeting sent, 1 user/password sent, 2 CONNECT sent
};

// Opens an outgoing connection for a qel::Tcp: resolves a host name through the reactor's DNS
// cache (literals are parsed, never looked up on the loop), connects, bounds the attempt by an
// optional time-out, and ends by raising on_open (passive false) on the Tcp or by closing it.
// One attempt per Connector; tcp_ is cleared when it ends, so a late event does nothing.
// start_connect from any thread; everything else on the Tcp's reactor thread.
class Connector : public Object {
 public:
  // timeout_sec 0: no time-out. REQUIRES: owned through a SmartPtr before start_connect; tcp
  // new (not yet open).
  Connector(const SmartPtr<Tcp>& tcp, const std::string& host, unsigned short port, unsigned short timeout_sec);
  virtual ~Connector();

  // On the reactor thread: 0 or more when the attempt started (its end comes as on_open or a
  // close), negative when it ended at once (the Tcp is then closed and its layers told).
  // Elsewhere: the result of posting the task "start_connect" (negative: nothing happens).
  int start_connect();
  const SmartPtr<Reactor>& reactor() const { return tcp_reactor_; }
  uv_connect_t* handle() { return req_; }

  // The resolver's answer (reactor thread).
  void on_resolved(int status, const _qel_sockaddr_t& addr);
  // The connect completed, or was refused at start (reactor thread).
  virtual void on_connect(int status);
  // The time-out fired: closes the Tcp, whose pending connect then completes as cancelled.
  void handle_timeout(const Any& unused);

 private:
  int _prepare_connect();
  int _do_connect(const _qel_sockaddr_t& addr);
  // The attempt ended before a connect started: tell the layers above and close the handle.
  void _fail_before_connect();

  ObjectCounterProxy counter_;
  uv_connect_t* req_;            // data: this Connector
  SmartPtr<Tcp> tcp_;            // reactor thread; null once the attempt ended
  LoopRef tcp_reactor_;
  std::string host_;
  uint16_t port_;                // host byte order
  uint16_t timeout_;             // seconds
  SmartPtr<Timer> timer_;        // reactor thread
};

// Listens on one address and port, makes a qel::Tcp for each connection through the owner's
// factory and raises on_open (passive true) on it, unless the peer's address is on the block
// list. IPv4-mapped IPv6 peers are keyed as IPv4, so a blocked address is also refused on "::".
// listen and close from any thread (handed to the reactor); the block list from any thread
// under block_lock_; the rest on the reactor thread. REQUIRES: close called once to end listening.
class Acceptor : public Object {
 public:
  struct block_t {
    uint32_t start_time;  // seconds since 1970 when first blocked
    uint32_t end_time;    // seconds since 1970 when the block ends
    std::string reason;
  };
  using Factory = std::function<Tcp*()>;

  // REQUIRES: made on the reactor thread. factory runs on the reactor thread for each connection;
  // a Tcp it returns must be new (not open) and on this reactor.
  Acceptor(const SmartPtr<Reactor>& reactor, Factory factory);
  virtual ~Acceptor();

  // host: not null; "" listens on "0.0.0.0". port 0: the system picks one (port() afterwards).
  // on_port (may be empty) gets the bound port, or 0 on failure. On the reactor thread: 0 or the
  // failure (qel_inet_aton's -1, or libuv's code of bind, listen or the bound address).
  // Elsewhere: the result of posting the task "listen".
  int listen(const char* host, unsigned short port, std::function<void(unsigned short)> on_port);
  // Closes the listening handle; later calls do nothing. From another thread the close is handed
  // to the reactor as the completion "close", which neither a full task queue nor a stopped loop
  // refuses (a stopped loop closes the handle at its next start; a released one has closed it).
  void close();
  const SmartPtr<Reactor>& reactor() const { return reactor_; }
  unsigned short port() const { return port_; }
  const std::string& host() const { return host_; }

  // Blocks every port of addr until end_timet (seconds since 1970, after now; else an assertion
  // and nothing changes). Blocking again replaces the end and reason and keeps the start. More
  // than 1024 entries purges the expired ones. 0.
  int block_remote(const _qel_sockaddr_t& addr, unsigned end_timet, const std::string& reason);
  void unblock_remote(const _qel_sockaddr_t& addr);
  // Erases the entries whose end time is not after now; their number.
  int purgeExpiredBlocks();

  // A connection waits (qel_tcp_accpet_cb).
  void on_connect(int status);
  // The listening handle closed (qel_tcp_accpet_closecb); nothing to do.
  void on_close();

  // The block-list key of addr: port 0, IPv4-mapped IPv6 as IPv4, IPv6 without flow label.
  static _qel_sockaddr_t block_key(const _qel_sockaddr_t& addr);

 protected:
  int do_listen(const std::function<void(unsigned short)>& on_port);

  uv_tcp_t* handle_;             // data: this Acceptor while open
  LoopRef reactor_;
  LoopCloser closer_;            // listed while the handle is open; the release calls close
  Factory factory_;
  std::string host_;
  uint16_t port_;
  bool closed_ = false;          // reactor thread
  std::atomic<bool> close_handed_{false};  // close handed to the reactor from another thread
  AtomicLong block_count_;       // entries in blocks_; read without the lock
  MutexReadWrite block_lock_;    // guards blocks_
  std::map<_qel_sockaddr_t, block_t> blocks_;
};

// A datagram transport: the libuv UDP handle, bound by listen or connected by connect (either
// starts receiving). Each datagram goes up as one on_read whose info is the sender's address
// (a qel::Any IPv4 or IPv6 address with its port in host byte order); the first one also raises
// on_open (passive true, the sender) before it. A datagram longer than the read block's free
// space arrives cut. A written block is sent as one datagram to the connected peer, to the
// address in the 128 bytes in front of its data (option ISTREAM_WRITEOPT_DESTADDR) or to the
// destination given to the three-argument write. write, close and listen from any thread;
// everything else on the reactor thread. bconnected_ is atomic because write reads it anywhere.
class Udp : public Socket {
 public:
  // REQUIRES: made on the reactor thread.
  Udp(const SmartPtr<Reactor>& reactor, int head_room);
  virtual ~Udp();

  // Binds host (literal, or a name looked up blocking) and port (0: the system picks one, which
  // is then kept in the local-address record) and starts receiving. Any thread; off the reactor
  // thread the bind runs as the waited task "listen". 0, qel_inet_aton's -1, libuv's error, or
  // the refusal of the post.
  int listen(const char* host, unsigned short port);
  // Connects to host and port (qel_inet_aton's -1 when they do not parse); as below.
  int connect(const char* host, unsigned short port);
  // Reactor thread. Fixes the peer and starts receiving; a head room above 133 bytes shrinks by
  // 128 (replies carry no destination in front). 0; -1 when already connected; libuv's error.
  int connect(const _qel_sockaddr_t* addr);

  // Once: the shared close event (a second call is a failed check).
  void on_close() override;
  // Connected: qel::Socket::write to the peer. Otherwise the destination is the address in the
  // 128 bytes in front of the data when opt has ISTREAM_WRITEOPT_DESTADDR (-1, and nothing
  // read there, when the block has 128 bytes of head room or less), else none; then the
  // three-argument write.
  int write(RefBlock& data, OKT_ISTREAM_WRITEOPT opt) override;
  // Any thread. -1 when closing or closed. On the reactor thread do_write's result (0 sent, or
  // libuv's negative refusal); elsewhere the block (moved out of data) and a copy of dest go to
  // the task "write", whose failure is only logged, and the result is the post's.
  int write(RefBlock& data, const _qel_sockaddr_t* dest, OKT_ISTREAM_WRITEOPT opt);
  // Sends one datagram to dest, else to the connected peer, else to the peer record. 0 started
  // (a failure at completion is ignored); libuv's negative refusal; -1 without a handle.
  int do_write(RefBlock& data, const _qel_sockaddr_t* dest, OKT_ISTREAM_WRITEOPT opt) override;
  uv_handle_t* handle() const override;
  // The bound address (libuv's result).
  int get_local_addr(_qel_sockaddr_t& addr) const override;

  // A datagram of count bytes (count >= 1) from sender arrived in the read block (qel_udp_recv_cb).
  virtual void on_read_data(const char* data, unsigned count, const _qel_sockaddr_t* sender);
  // A send finished (qel_udp_send_cb); nothing to do.
  virtual void on_written(void* req, int status);

  // Reactor thread: binds the local-address record and starts receiving; the bind result, or
  // the receive start's when binding succeeded and receiving did not start.
  int do_listen();
  uv_udp_t* udp_handle() { return &udp_; }

 protected:
  // The read start rule of every socket, for the datagram handle.
  int start_recv();

  uv_udp_t udp_;                        // data: this Udp while the handle is open
  uint8_t opened_;                      // reactor thread; set by the first datagram
  std::atomic<bool> bconnected_;        // set on the reactor thread by connect; read anywhere
};

// A stream over a local stream socket (a socket file, or a descriptor the owner hands over):
// the libuv pipe handle, a write queue with exactly one write in flight and the zero-length
// close request, as qel::Tcp without priorities and idle time-out. Opened by qel::PipeConnector
// (passive false), qel::PipeAcceptor (passive true) or open (no on_open). The peer-address
// record stays all zero. write and close from any thread; everything else on the reactor
// thread. The write queue is under the Pimpl's write lock.
class Pipe : public Socket {
 public:
  // On failure to initialise the handle an assertion is logged and the object is unusable.
  // REQUIRES: made on the reactor thread.
  Pipe(const SmartPtr<Reactor>& reactor, int head_room);
  virtual ~Pipe();

  // Takes over fd (closed with the handle) and starts reading; raises no on_open. libuv's
  // result (an invalid descriptor: its error, and nothing is read); -1 without a handle.
  int open(int fd);

  // Starts reading, then forwards upward.
  void on_open(bool passive, const _qel_sockaddr_t& remote) override;
  // The shared close event.
  void on_close() override;
  // Queues the block and starts the next write: start_write's result; -1 when the handle is not
  // writable or the stream is closing.
  int do_write(RefBlock& data, const _qel_sockaddr_t* dest, OKT_ISTREAM_WRITEOPT opt) override;
  uv_handle_t* handle() const override;
  // -1: a local socket has no such address.
  int get_local_addr(_qel_sockaddr_t& addr) const override;

  // A write request finished (qel_pipe_write_cb): an error closes the stream, else the next
  // queued block is started (start_write's result).
  virtual int on_written(void* req, int status);
  // nread bytes arrived at data.
  virtual void on_read_data(const char* data, unsigned nread);
  // The socket's path into buf; *size: in the capacity, out the length. libuv's result.
  virtual int get_local_addr(char* buf, size_t* size) const;

  // Reactor thread. The shared read start with qel_pipe_read_cb; -1 without a handle.
  int start_read();
  // As qel::Tcp::start_write: 1 started; 0 nothing to start; 0x8101000A closing; 0x8101000B the
  // close request reached the front; 0x81020000 plus the libuv error: refused (the stream closes).
  int start_write();
  uv_pipe_t* pipe_handle();

  struct Pimpl;

 private:
  Pimpl* pimpl_;
};

// The process's standard input (descriptor 0) as a stream: each read goes up as one on_read
// (info: the byte count), end of input or a read error closes it, and every write is discarded
// with result 0. Reads only when standard input is a terminal or a pipe: libuv refuses a file
// or the null device, which is logged at level 4 and leaves the object unusable. Reactor
// thread, except write and close (any thread).
class Tty : public Socket {
 public:
  // REQUIRES: made on the reactor thread.
  Tty(const SmartPtr<Reactor>& reactor, int head_room);
  virtual ~Tty();

  // Starts reading (no on_open); 0.
  int open(int unused);
  // Starts reading, then forwards upward.
  void on_open(bool passive, const _qel_sockaddr_t& remote) override;
  void on_close() override;
  // Discards the block: 0.
  int do_write(RefBlock& data, const _qel_sockaddr_t* dest, OKT_ISTREAM_WRITEOPT opt) override;
  uv_handle_t* handle() const override;
  // -1: a terminal has no address.
  int get_local_addr(_qel_sockaddr_t& addr) const override;
  // nread bytes arrived at data.
  virtual void on_read_data(const char* data, unsigned nread);

  // Reactor thread. The shared read start with qel_tty_read_cb; -1 without a handle.
  int start_read();

 protected:
  uv_tty_t* tty_;  // data: this Tty while the handle is open
};

// Connects a qel::Pipe to a local socket path and ends by raising its on_open (passive false,
// an all-zero address) or by closing it (its layers then get on_close). One attempt per
// connector. Reactor thread only.
class PipeConnector : public Object {
 public:
  // path is taken over. REQUIRES: owned through a SmartPtr; pipe new (not yet open).
  PipeConnector(const SmartPtr<Pipe>& pipe, std::string path);
  virtual ~PipeConnector();

  // 0 when the attempt started. UV_ENAMETOOLONG for a path of 108 bytes or more (the system
  // would cut it and reach another socket) and -1 without a usable Pipe: the Pipe is closed.
  // -1 for a second call.
  int start_connect();
  // The connect completed (qel_pipe_conn_cb).
  void on_connect(int status);

  struct Pimpl;

 private:
  ObjectCounterProxy counter_;
  Pimpl* pimpl_;
};

// Listens on a local socket path and makes a qel::Pipe for each connection through the owner's
// factory, raising its on_open (passive true, an all-zero address). The socket file is mode
// 0600; before binding only a socket left at the path is removed (any other file makes the bind
// fail and stays), and closing removes the path only while it is a socket. Put the path in a
// directory of mode 0700. Reactor thread only. REQUIRES: close called to end listening.
class PipeAcceptor : public Object {
 public:
  using Factory = std::function<Pipe*()>;

  // ipc: the handle passes descriptors. factory runs on the reactor thread for each connection;
  // a Pipe it returns must be new (not open) and on this reactor. REQUIRES: made on the reactor
  // thread.
  PipeAcceptor(const SmartPtr<Reactor>& reactor, Factory factory, bool ipc);
  virtual ~PipeAcceptor();

  // 0 listening (logged at level 2); else the failure, logged at level 4, with no path kept:
  // UV_ENAMETOOLONG for 108 bytes or more (nothing touched), libuv's bind or listen error, or
  // -1 for a null path, an unusable or closed handle, or while listening already. A socket file
  // at path that no socket is bound to any more is removed first; anything else there (a socket
  // still bound, another user's socket, a file, directory or link) stays and the bind fails with
  // UV_EADDRINUSE. The socket file is owner-only (0600) from the moment it exists.
  int listen(const char* path);
  // Closes the listening handle; its close callback removes the socket file. Later calls do
  // nothing.
  void close();
  // The listening handle closed (qel_pipe_accept_close_cb).
  void on_close();
  // A connection waits (qel_pipe_accept_cb). One that gets no Pipe is taken and closed, so that
  // the listener keeps serving the next.
  void on_connect(int status);
  // The path listened on; empty when not listening.
  const std::string& path() const;

  struct Pimpl;

 private:
  Pimpl* pimpl_;
};

// Moves a chain across threads: the nodes below run on reactor_, the nodes above on a
// qel::TaskQueue. Upward events are re-posted to the queue in order (the tasks "on_open",
// "SyncStream::read_task", "on_close"); write and close are posted to the reactor (the task
// "write" and the completion "close"; posted from the reactor's own thread they run at once).
// Without a queue, events are forwarded directly on the reactor thread until do_match_queue
// picks one. A refused post is a failed check "ret >= 0". Upward calls on the reactor thread;
// write and close from any number of threads at once: prev_ is read and taken under
// below_lock_, so one close takes it and hands it down and the others find nothing to close.
// prev_ is set by link on the node below (also when a layer below takes itself out of the chain
// on the reactor thread) and cleared only by close and its completion; next_ is changed only by
// the on_close path.
class SyncStream : public IStream {
 public:
  // REQUIRES: reactor set. A null queue is a failed check; do_match_queue may choose one later.
  SyncStream(const SmartPtr<TaskQueue>& queue, const SmartPtr<Reactor>& reactor);
  virtual ~SyncStream();

  void on_open(bool passive, const _qel_sockaddr_t& remote) override;
  // Without a queue, asks do_match_queue first; a negative answer drops the block.
  void on_read(RefBlock& data, const Any& info) override;
  void on_close() override;
  // Any thread. Moves the block out of data (left empty) into the task "write", which holds the
  // node below as it was when write was called; the post's result (0 accepted; the write's own
  // result is not reported). -1 without a reactor.
  int write(RefBlock& data, OKT_ISTREAM_WRITEOPT opt) override;
  // Any thread. Takes prev_ (cleared at once) and hands the close of that node down; nothing once
  // prev_ is clear, so of closes made at once exactly one goes down. The close goes as a
  // completion, which neither a full task queue nor a stopped loop refuses (a stopped loop
  // closes the transport at its next start; a released one has closed it already). When a layer
  // below took itself out of the chain before the completion ran (relinking this stream onto the
  // node under it), the completion closes that node as well.
  void close() override;

  // The hook that may choose the queue (set queue) on a block that arrives while there is none;
  // negative drops the block. The default: 0, no queue.
  virtual int do_match_queue(SmartPtr<TaskQueue>& queue, const RefBlock& data, const Any& info);

 protected:
  ObjectCounterProxy counter_;
  SmartPtr<TaskQueue> taskdeque_ptr_;  // reactor thread (the upward events) once set
  LoopRef reactor_;

 private:
  friend class IStream;
  // prev_ under below_lock_: a copy, taken out (left null), or set to lower (by IStream::link;
  // the node it replaces is let go after the lock is released).
  SmartPtr<IStream> copy_below();
  SmartPtr<IStream> take_below();
  void set_below(IStream* lower);

  std::mutex below_lock_;  // guards prev_
};

}  // namespace qel

// A libuv write request of a stream socket, carved from the reactor's allocator. data: the
// owning socket (the handle's reference keeps it alive).
struct qel_write_req {
  uv_write_t req;
  qel::RefBlock data;
};
// A libuv datagram-send request of a datagram socket.
struct qel_udpsend_req {
  uv_udp_send_t req;
  qel::RefBlock data;
};
// Every request is taken from the reactor's allocator with this size, which fixes its chunks.
static const unsigned QEL_SOCKET_REQ_SIZE = 352;
static_assert(sizeof(qel_write_req) <= QEL_SOCKET_REQ_SIZE, "a write request fits a reactor chunk");
static_assert(sizeof(qel_udpsend_req) <= QEL_SOCKET_REQ_SIZE, "a datagram request fits a reactor chunk");

// Orders addresses by family, then (IPv4) the address bytes read as one host-order integer and
// the port as stored, (IPv6) the 28 bytes from byte 8 and the port, (others) all 128 bytes.
bool operator<(const _qel_sockaddr_t& a, const _qel_sockaddr_t& b);
// First byte, second byte, then the addresses.
bool operator<(const qel_addr_t& a, const qel_addr_t& b);

// The libuv callbacks of the sockets, the connector and the acceptor; each routes the event to
// the object in its handle's or request's data field (reactor thread).
extern "C" {
void qel_alloc_cb(uv_handle_t* handle, size_t suggested, uv_buf_t* buf);
void qel_close_cb(uv_handle_t* handle);
void qel_tcp_read_cb(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
void qel_tcp_write_cb(uv_write_t* req, int status);
void qel_tcp_conn_cb(uv_connect_t* req, int status);
void qel_tcp_accpet_cb(uv_stream_t* server, int status);
void qel_tcp_accpet_closecb(uv_handle_t* handle);
void qel_udp_recv_cb(uv_udp_t* handle, ssize_t nread, const uv_buf_t* buf, const struct sockaddr* addr, unsigned flags);
void qel_udp_send_cb(uv_udp_send_t* req, int status);
void qel_pipe_read_cb(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
void qel_pipe_write_cb(uv_write_t* req, int status);
void qel_pipe_conn_cb(uv_connect_t* req, int status);
void qel_pipe_accept_cb(uv_stream_t* server, int status);
void qel_pipe_accept_close_cb(uv_handle_t* handle);
void qel_tty_read_cb(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
}
