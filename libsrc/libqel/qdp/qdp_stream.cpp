// Finishing qdp packets in place, and the qdp packet stream: reassembly, expansion, numbered
// requests, matched answers, time-outs and failures on close. qdp_serialize_dblock: any thread.
// qdp_stream and qdp_resctx: the chain's reactor thread, except next_seq, do_request,
// write_packet (the sending templates' answers) and close (any thread; the counter is atomic, and
// the send or the close is posted to the reactor).
#include "qel/qdp_stream.h"

#include <limits.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "qel/qel_addr.h"
#include "qel/qel_counter.h"
#include "qel/qel_error.h"
#include "qel/qel_log.h"
#include "qel/qel_mbpool.h"
#include "qel/qel_process.h"
#include "qel/qel_time.h"
#include "libqel/core/qel_thread_internal.h"
#include "libqel/core/qel_weak_ref.h"
#include "libqel/qdp/qdp_sample.h"

namespace qel {
namespace qdp {

namespace {

const char kFile[] = "libsrc/libqel/qdp/qdp_stream";

// Bodies from this size up are compressed when the choice is automatic.
constexpr uint32_t kAutoCompressFrom = 1200;
// Bytes of the plain-length prefix of a compressed body.
constexpr int kZipPrefix = 4;

// The sample of a large body: kSlices slices of kSlice bytes; fewer bits a byte than kEvenBits
// (or many repeats) mean it shrinks.
constexpr size_t kSlice = 512;
constexpr size_t kSlices = 8;
constexpr double kEvenBits = 7.6;

}  // namespace

bool qdp_sample_shrinks(const uint8_t* p, size_t n) {
  uint32_t hist[256] = {};
  uint32_t table[4096] = {};  // 4-byte sequences seen, by hash; 0 marks an empty slot
  size_t taken = 0;
  size_t repeats = 0;
  const size_t slices = n <= kSlice * kSlices ? 1 : kSlices;
  const size_t slice = slices == 1 ? n : kSlice;
  for (size_t i = 0; i < slices; ++i) {
    const size_t at = slices == 1 ? 0 : i * ((n - slice) / (slices - 1));
    const uint8_t* q = p + at;
    uint32_t v = 0;
    for (size_t k = 0; k < slice; ++k) {
      ++hist[q[k]];
      v = (v << 8) | q[k];
      if (k < 3) continue;
      const uint32_t key = v | 1u;  // never 0; the lost bit only merges near twins
      uint32_t& slot = table[(v * 2654435761u) >> 20];
      if (slot == key) {
        ++repeats;
      } else {
        slot = key;
      }
    }
    taken += slice;
  }
  if (taken == 0) return false;
  if (repeats * 16 > taken) return true;
  double bits = 0;
  for (uint32_t c : hist) {
    if (c == 0) continue;
    const double f = static_cast<double>(c) / static_cast<double>(taken);
    bits -= f * log2(f);
  }
  return bits < kEvenBits;
}

int qdp_serialize_dblock(RefBlock& packet, uint16_t msgmid, uint32_t msgseq, OKT_QEL_COMPRESS compression,
                         uint32_t body_length, int reserve, int rev) {
  static ObjectCounter counter("qdp_serialize_dblock");
  if (packet.length() < static_cast<size_t>(QDP_HEADLEN) + body_length) return QEL_ERR_BUFFER_SHORT;
  int choice = static_cast<int>(compression);
  if (choice == -1) choice = body_length >= kAutoCompressFrom ? QEL_COMPRESS_BZIP2 : QEL_COMPRESS_NONE;
  if (choice != QEL_COMPRESS_NONE && body_length > QDP_SAMPLE_ABOVE &&
      !qdp_sample_shrinks(packet.rd_ptr() + QDP_HEADLEN, body_length)) {
    QLG_LOG(0, kFile, __LINE__, "org_size:%u looks incompressible, plain", static_cast<unsigned>(body_length));
    choice = QEL_COMPRESS_NONE;
  }
  if (choice != QEL_COMPRESS_NONE) {
    size_t reserved = reserve > 0 ? static_cast<size_t>(reserve) : 0;
    size_t size = QDP_HEADLEN + reserved + body_length + kZipPrefix;
    if (size < 2048) size = 2048;
    RefBlock block = BlockPool::acquire_dblock(size, counter);
    if (block.space() == 0) {
      QLG_LOG(4, kFile, __LINE__, "ASSERT! alloc %u failed, won's cps", static_cast<unsigned>(size));
      choice = QEL_COMPRESS_NONE;
    } else {
      if (reserved != 0) block.preserv(reserved);
      uint8_t* dst = block.wr_ptr_cow();
      dst[QDP_HEADLEN] = static_cast<uint8_t>(body_length >> 24);
      dst[QDP_HEADLEN + 1] = static_cast<uint8_t>(body_length >> 16);
      dst[QDP_HEADLEN + 2] = static_cast<uint8_t>(body_length >> 8);
      dst[QDP_HEADLEN + 3] = static_cast<uint8_t>(body_length);
      size_t room = block.space() - QDP_HEADLEN - kZipPrefix;
      int ret = qel_compress(static_cast<OKT_QEL_COMPRESS>(choice), dst + QDP_HEADLEN + kZipPrefix, &room,
                             packet.rd_ptr() + QDP_HEADLEN, body_length);
      if (ret < 0) {
        QLG_LOG(1, kFile, __LINE__, "qel_compress:%d rollback", ret);
        choice = QEL_COMPRESS_NONE;
      } else {
        QLG_LOG(0, kFile, __LINE__, "qel_compress:%d org_size:%d => compressed_size:%d", ret,
                static_cast<int>(body_length), static_cast<int>(room + kZipPrefix));
        body_length = static_cast<uint32_t>(room + kZipPrefix);
        packet = std::move(block);
        packet.wr_ptr(QDP_HEADLEN + static_cast<int>(body_length));
      }
    }
  }
  // The 28-bit length field cannot carry more, and its all-ones value marks a failed response:
  // such a packet would reach the peer cut or as a failure.
  if (body_length >= QDP_FAILED_LENGTH) return QEL_ERR_LENGTH_EXCEEDED;
  qdp_head head;
  head.kind = 'Q';
  head.flags = static_cast<uint8_t>(choice);
  head.length = static_cast<int32_t>(body_length);
  head.msgmid = msgmid;
  head.msgseq = msgseq;
  int ret = qdp_pack(head, packet.rd_ptr_cow(), QDP_HEADLEN, static_cast<uint8_t>(rev));
  if (ret != qdp_headlen(rev)) {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "qdp_headlen(rev) == ret");
    if (ret < 0) return ret;
  }
  return QDP_HEADLEN + static_cast<int>(body_length);
}

// ---------------------------------------------------------------------------------------------
// qdp_resctx

qdp_resctx::qdp_resctx(const SmartPtr<qdp_stream>& stream, uint32_t seq, uint16_t msgid, const Any& context)
    : seq_(seq), msgid_(msgid), context_(context), stream_(stream) {}

qdp_resctx::~qdp_resctx() { cancel_timer(); }

void qdp_resctx::timeout(int ms) {
  if (!stream_) return;
  cancel_timer();
  timer_ = new Timer(stream_->reactor_ptr(), SmartPtr<TaskQueue>(), static_cast<unsigned>(ms), false);
  SmartPtr<qdp_resctx> self(this);
  timer_->start([self] { self->handle_timeout(Any(0)); }, true);
}

void qdp_resctx::cancel_timer() {
  if (!timer_) return;
  SmartPtr<Timer> timer(timer_);
  timer_ = nullptr;
  timer->cancel();
}

void qdp_resctx::handle_timeout(const Any&) {
  if (!timer_) return;
  // Dropped first, so that on_timeout may start another.
  timer_ = nullptr;
  if (stream_) stream_->on_timeout(this);
}

// ---------------------------------------------------------------------------------------------
// qdp_stream

namespace {

bool known_kind(uint8_t kind) { return kind == 'Q' || kind == 'B' || kind == 'J'; }

// The peer address as "address:port" for log lines; empty without a socket below.
struct peer_text {
  explicit peer_text(const IStream& stream) {
    text[0] = 0;
    if (qel_inet_ntoa(text, sizeof(text), &stream.get_remote_addr(), true) <= 0) text[0] = 0;
  }
  char text[80];
};

int clamp_int(size_t n) { return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n); }

}  // namespace

// One expansion given to a worker. The worker writes the result before it hands the job back to
// the reactor thread, which reads it only once the job is back: the hand-over orders the two.
class qdp_stream::unzip_job : public Object {
 public:
  unzip_job(const qdp_head& head, const RefBlock& whole) : head(head), whole(whole) {}

  // The worker's part.
  void run() { ret = qdp_unzip(out, whole, head); }

  const qdp_head head;
  RefBlock whole;
  RefBlock out;
  int ret = 0;
  bool back = false;  // reactor thread: the worker's completion has come
};

qdp_stream::qdp_stream(const SmartPtr<Reactor>& reactor, unsigned)
    : reactor_(reactor),
      last_recv_tick_(static_cast<uint32_t>(qel_tick())),
      seq_counter_(0),
      max_body_size_(DEFAULT_MAX_BODY) {}

qdp_stream::~qdp_stream() {
  if (self_link_) self_link_->cut();
  pending_map pending;
  pending.swap(pending_);
  for (auto& entry : pending) entry.second->cancel_timer();
  pending.clear();
  reactor_.reset();
  dblock_ = RefBlock();
}

void qdp_stream::drop_invalid_head(uint8_t kind) {
  QLG_LOG(5, kFile, __LINE__, "%s 0x%x invalid head", peer_text(*this).text, static_cast<unsigned>(kind));
  empty_buffer();
}

void qdp_stream::empty_buffer() {
  if (dblock_.capacity() > REUSE_MAX) {
    dblock_ = RefBlock();
  } else {
    dblock_.reset(0);
  }
}

size_t qdp_stream::packet_in_hand() const {
  const size_t have = dblock_.length();
  if (have == 0) return last_packet_;
  if (have < static_cast<size_t>(QDP_HEADLEN)) return 0;
  qdp_head head;
  if (qdp_unpack(head, dblock_.rd_ptr(), clamp_int(have), 0) != QDP_HEADLEN || head.length < 0) return 0;
  return QDP_HEADLEN + static_cast<size_t>(head.length);
}

bool qdp_stream::may_keep(const RefBlock& block) const {
  const size_t capacity = block.capacity();
  if (capacity <= REUSE_MAX) return true;
  const size_t in_hand = packet_in_hand();
  const size_t have = dblock_.length();
  return capacity <= KEPT_FACTOR * (in_hand > have ? in_hand : have);
}

void qdp_stream::trim_buffer() {
  if (may_keep(dblock_)) return;
  // Mostly the start of a head (a turn that ends at a packet's head fits the buffer to that
  // packet), or the bytes behind a packet whose hand-on waits.
  const size_t have = dblock_.length();
  if (have == 0) {
    dblock_ = RefBlock();
    return;
  }
  size_t room = packet_in_hand();
  if (room < have) room = have;
  if (room < static_cast<size_t>(QDP_HEADLEN)) room = QDP_HEADLEN;
  RefBlock part;
  if (!copy_front(have, room, part)) {
    drop_and_close();
    return;
  }
  dblock_ = std::move(part);
}

bool qdp_stream::copy_front(size_t length, size_t room, RefBlock& out) {
  static ObjectCounter counter("on_read");
  out = BlockPool::acquire_dblock(room, counter);
  if (out.space() < room) {
    QLG_LOG(4, kFile, __LINE__, "%s alloc %u failed, close", peer_text(*this).text, static_cast<unsigned>(room));
    return false;
  }
  out.copy(dblock_.rd_ptr(), length);
  return true;
}

void qdp_stream::drop_and_close() {
  dblock_ = RefBlock();
  close();
}

void qdp_stream::on_read(RefBlock& data, const Any&) {
  // Nothing read after the close was asked for is handed on: it is not kept either.
  if (close_asked()) return;
  SmartPtr<qdp_stream> self(this);  // an upper layer may drop the chain while a packet is handed on
  const size_t add = data.length();
  if (add != 0) {
    if (!dblock_.is_fullown()) {
      QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "dblock_.is_fullown()");
    } else {
      dblock_.crunch(0);
    }
    const size_t before = dblock_.length();
    dblock_.merge(data);
    if (dblock_.length() != before + add) {
      QLG_LOG(4, kFile, __LINE__, "%s buffer of %u bytes cannot take %u more, close", peer_text(*this).text,
              static_cast<unsigned>(before), static_cast<unsigned>(add));
      drop_and_close();
      return;
    }
  }
  last_recv_tick_ = static_cast<uint32_t>(qel_tick());
  take_packets();
  // data is the transport's read block when the stream lies on it: a buffer the stream emptied
  // may have gone there in the merge, or come back from there. Its whole space is offered to
  // the next reads, so it stays only while the packet in hand could use it.
  if (!may_keep(data)) data = RefBlock();
}

void qdp_stream::take_packets() {
  // A layer told of a packet may end a hold (its own, or another's), or an expansion's
  // hand-back may run while the packet is handed on: the turn under way goes on with the next
  // packet once the layer has returned, so that none is handed on inside another.
  if (taking_) return;
  taking_ = true;
  take_front_packets();
  taking_ = false;
  trim_buffer();
  if (reads_on()) {
    release_reading();
  } else {
    hold_reading();
  }
}

void qdp_stream::take_front_packets() {
  // Each pass hands on the packet at the front; the bytes behind it wait for the next pass, and
  // for the hand-back while the packet before them is expanded elsewhere, or the hold's end
  // (while held, a stream that parks takes the answers among them). Parked packets go first.
  // A layer that asked for the close while a packet was handed on gets none of them.
  while (!close_asked()) {
    if (unzip_job_) {
      if (!unzip_job_->back) return;
      SmartPtr<unzip_job> job(std::move(unzip_job_));
      QLG_LOG(0, kFile, __LINE__, "qdp_unzip:0x%x length:%u", static_cast<unsigned>(job->ret),
              static_cast<unsigned>(job->whole.length()));
      if (job->ret >= 0) deliver(job->head, job->whole, job->out, true);
      continue;
    }
    if (held_ && !parks()) return;
    if (!held_ && !parked_.empty()) {
      parked_packet next(std::move(parked_.front()));
      parked_.pop_front();
      parked_weight_ -= Socket::queued_weight(next.packet);
      proc_next(next.head, next.packet);
      continue;
    }
    const size_t have = dblock_.length();
    if (have < static_cast<size_t>(QDP_HEADLEN)) return;
    const uint8_t* p = dblock_.rd_ptr();
    if (!known_kind(p[0])) {
      drop_invalid_head(p[0]);
      return;
    }
    qdp_head head;
    const int ret = qdp_unpack(head, p, clamp_int(have), 0);
    if (ret != QDP_HEADLEN) {
      QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "ret == QDP_HEADLEN");
      if (ret < 0) {
        empty_buffer();
        return;
      }
    }
    // The failed-response marker is made only for the node above; arriving on the wire it is no
    // byte count.
    if (head.length < 0) {
      drop_invalid_head(p[0]);
      return;
    }
    if (static_cast<uint32_t>(head.length) > max_body_size_) {
      QLG_LOG(4, kFile, __LINE__, "%s msgid:%u length:%u > max:%u, close", peer_text(*this).text,
              static_cast<unsigned>(head.msgmid), static_cast<unsigned>(head.length), max_body_size_);
      drop_and_close();
      return;
    }
    const size_t size = QDP_HEADLEN + static_cast<size_t>(head.length);
    if (have >= size) last_packet_ = size;
    if (have == size) {
      RefBlock packet;
      if (dblock_.capacity() > KEPT_FACTOR * size) {
        // A layer that keeps the packet would keep the whole buffer with it: the packet goes as
        // a copy of its own length, and the buffer stays for the next bytes.
        if (!copy_front(size, size, packet)) {
          drop_and_close();
          return;
        }
        empty_buffer();
      } else {
        // Handed on in place; the buffer comes back for the next packet unless a layer kept it.
        packet.swap(dblock_);
      }
      if (held_ && (head.msgmid & 0x1) == 0) {
        park(head, packet);
        continue;
      }
      proc_next(head, packet);
      // Whatever its size: it holds at most KEPT_FACTOR times what the peer just sent, and the
      // next packet either fills it or moves out of it (take_front_packets' partial case).
      if (dblock_.capacity() == 0 && packet.capacity() != 0 && packet.is_fullown()) {
        packet.reset(0);
        dblock_.swap(packet);
      }
      // The packet may have started an expansion that is back already (a runner that works in
      // place), or a layer may have read on meanwhile.
      continue;
    }
    if (have < size) {
      // Grown once to the whole packet; the next read moves the bytes to the block's start. A
      // buffer grown for a larger packet earlier keeps only what this one needs.
      if (dblock_.capacity() < size) {
        dblock_.resize(size);
        if (dblock_.capacity() < size) {
          QLG_LOG(4, kFile, __LINE__, "%s alloc %u failed, close", peer_text(*this).text, static_cast<unsigned>(size));
          drop_and_close();
        }
      } else if (dblock_.capacity() > REUSE_MAX && dblock_.capacity() > KEPT_FACTOR * size) {
        RefBlock part;
        if (!copy_front(have, size, part)) {
          drop_and_close();
          return;
        }
        dblock_ = std::move(part);
      }
      return;
    }
    RefBlock packet;
    if (!copy_front(size, size, packet)) {
      drop_and_close();
      return;
    }
    dblock_.rd_ptr(static_cast<int>(size));
    if (held_ && (head.msgmid & 0x1) == 0) {
      park(head, packet);
      continue;
    }
    proc_next(head, packet);
  }
}

void qdp_stream::park(const qdp_head& head, RefBlock& packet) {
  parked_weight_ += Socket::queued_weight(packet);
  parked_.push_back(parked_packet{head, std::move(packet)});
  packet = RefBlock();
}

qdp_stream::pending_map::iterator qdp_stream::peek_response_context(uint16_t msgid, uint32_t seq) {
  if (seq & 0x1) QLG_LOG(4, kFile, __LINE__, "invalid msgseq:%u", seq);
  auto it = pending_.find(seq);
  if (it == pending_.end() || it->second->msgid() != msgid) {
    if (seq != 0) QLG_LOG(0, kFile, __LINE__, "drop response msgid:%u msgseq:%u", static_cast<unsigned>(msgid), seq);
    // The late answer of a request given up: its number may be taken again.
    if (it == pending_.end() && (seq & 0x1) == 0) take_back(seq);
    return pending_.end();
  }
  return it;
}

bool qdp_stream::given_up(uint32_t seq) const {
  if (given_up_bits_.empty()) return std::binary_search(given_up_list_.begin(), given_up_list_.end(), seq);
  const uint32_t bit = (seq & 0xFFFFF) >> 1;
  return (given_up_bits_[bit >> 6] >> (bit & 63) & 1) != 0;
}

void qdp_stream::give_up(uint32_t seq) {
  seq &= 0xFFFFF;
  if (given_up_bits_.empty()) {
    auto it = std::lower_bound(given_up_list_.begin(), given_up_list_.end(), seq);
    if (it != given_up_list_.end() && *it == seq) return;
    given_up_list_.insert(it, seq);
    if (given_up_list_.size() <= FEW_GIVEN_UP) return;
    // One bit for each of the 2^19 numbers from now on.
    given_up_bits_.assign((0x100000 >> 1) / 64, 0);
    for (uint32_t n : given_up_list_) given_up_bits_[n >> 7] |= uint64_t{1} << ((n >> 1) & 63);
    std::vector<uint32_t>().swap(given_up_list_);
    return;
  }
  const uint32_t bit = seq >> 1;
  given_up_bits_[bit >> 6] |= uint64_t{1} << (bit & 63);
}

void qdp_stream::take_back(uint32_t seq) {
  seq &= 0xFFFFF;
  if (given_up_bits_.empty()) {
    auto it = std::lower_bound(given_up_list_.begin(), given_up_list_.end(), seq);
    if (it != given_up_list_.end() && *it == seq) given_up_list_.erase(it);
    return;
  }
  const uint32_t bit = seq >> 1;
  given_up_bits_[bit >> 6] &= ~(uint64_t{1} << (bit & 63));
}

void qdp_stream::proc_next(const qdp_head& parsed, RefBlock& packet) {
  qdp_head head = parsed;
  const bool answer = (head.msgmid & 0x1) != 0;
  if (answer && peek_response_context(head.msgmid, head.msgseq) == pending_.end()) return;

  // Expanded before an answer's entry goes, so that an answer that cannot be read leaves its
  // request waiting for its time-out.
  RefBlock expanded;
  const bool zipped = head.zip() != 0;
  if (zipped) {
    uint32_t stated = 0;
    if (head.zip() == QEL_COMPRESS_BZIP2 && packet.length() >= static_cast<size_t>(QDP_HEADLEN) + 4) {
      const uint8_t* q = packet.rd_ptr() + QDP_HEADLEN;
      stated = (static_cast<uint32_t>(q[0]) << 24) | (static_cast<uint32_t>(q[1]) << 16) |
               (static_cast<uint32_t>(q[2]) << 8) | q[3];
      if (stated > max_body_size_) {
        QLG_LOG(4, kFile, __LINE__, "%s msgid:%u unzip length:%u > max:%u, dropped", peer_text(*this).text,
                static_cast<unsigned>(head.msgmid), stated, max_body_size_);
        return;
      }
    }
    if (stated > QDP_SAMPLE_ABOVE && unzip_elsewhere(head, packet)) return;
    const int ret = qdp_unzip(expanded, packet, head);
    QLG_LOG(0, kFile, __LINE__, "qdp_unzip:0x%x length:%u", static_cast<unsigned>(ret),
            static_cast<unsigned>(packet.length()));
    if (ret < 0) return;
  }
  deliver(head, packet, expanded, zipped);
}

bool qdp_stream::unzip_elsewhere(const qdp_head& head, const RefBlock& packet) {
  // Without a transport to hold, nothing would keep the peer's bytes from piling up behind the
  // packet: the expansion stays here, and the peer waits for it in the kernel as it did before.
  if (!unzip_runner_ || !reactor_ || !own_transport()) return false;
  SmartPtr<unzip_job> job(new unzip_job(head, packet));
  SmartPtr<WeakRef<qdp_stream>> link(self_link());
  SmartPtr<Reactor> reactor(reactor_);
  unzip_job_ = job;
  // Neither the work nor its completion keeps the stream, which keeps the reactor: a completion
  // parked in a stopped reactor that its owner lets go is dropped with it, and the stream too.
  const int ret = unzip_runner_([link, job, reactor]() mutable {
    job->run();
    // Taken even when the reactor's queue is full, or its loop stopped (then it comes at the
    // next start): the stream reads nothing until it comes.
    reactor->delegateCompletion("qdp_unzip", [link, job] {
      SmartPtr<qdp_stream> stream = link->lock();
      if (stream) stream->on_unzipped(job);
    });
    // A runner may keep the work after it ran (a worker keeps its last task): it keeps nothing.
    reactor = nullptr;
    job = nullptr;
    link = nullptr;
  });
  if (ret < 0) {
    unzip_job_ = nullptr;
    return false;
  }
  // A runner that worked in place has handed the job back already; the turn under way hands
  // it on.
  if (!job->back) hold_reading();
  return true;
}

void qdp_stream::on_unzipped(const SmartPtr<unzip_job>& job) {
  // A job of a closed stream is over.
  if (job != unzip_job_) return;
  job->back = true;
  take_packets();
}

void qdp_stream::deliver(qdp_head head, RefBlock& packet, RefBlock& expanded, bool zipped) {
  // A close asked for while the packet was expanded: the packet is not handed on, and an
  // answer's request stays for on_close to fail.
  if (close_asked()) return;
  Any ctx(0);
  if (zipped) head.set_zip(0);
  if ((head.msgmid & 0x1) != 0) {
    auto it = pending_.find(head.msgseq);
    if (it == pending_.end() || it->second->msgid() != head.msgmid) return;
    SmartPtr<qdp_resctx> entry(it->second);
    pending_.erase(it);
    ctx = entry->context();
    entry->cancel_timer();
  }

  RefBlock& handed = zipped ? expanded : packet;
  SmartPtr<IStream> upper(next_);
  if (upper) {
    upper->on_read(handed, ctx);
    return;
  }
  RefBlock body(handed);
  body.rd_ptr(QDP_HEADLEN);
  on_packet(head, body, packet, ctx);
}

void qdp_stream::hold_packets() {
  held_ = true;
  // A stream that parks reads on for the answers its requests wait for.
  if (!reads_on()) hold_reading();
}

void qdp_stream::release_packets() {
  if (!held_) return;
  SmartPtr<qdp_stream> self(this);
  held_ = false;
  take_packets();
}

const SmartPtr<WeakRef<qdp_stream>>& qdp_stream::self_link() {
  if (!self_link_) self_link_ = new WeakRef<qdp_stream>(this);
  return self_link_;
}

Socket* qdp_stream::own_transport() const {
  Socket* transport = this->transport();
  if (!transport || !reactor_ || transport->reactor().get() != reactor_.get() || !transport->in_reactor_thread())
    return nullptr;
  return transport;
}

void qdp_stream::hold_reading() {
  // One pause at most, whatever keeps the stream from handing packets on.
  if (paused_) return;
  Socket* transport = own_transport();
  if (!transport) return;
  paused_ = transport;
  transport->pause_read();
}

void qdp_stream::release_reading() {
  if (!paused_) return;
  SmartPtr<Socket> transport(std::move(paused_));
  paused_ = nullptr;
  // The peer could not be heard while reading was paused: its silence counts from now.
  last_recv_tick_ = static_cast<uint32_t>(qel_tick());
  transport->resume_read();
}

void qdp_stream::end_reading() {
  // Nothing read is handed on any more, and an expansion that ends later finds its job gone.
  // The close came up from the transport, whose reading is over for good: resuming it reads
  // nothing and only balances its count. paused_ is cleared first, so nothing resumes it twice.
  unzip_job_ = nullptr;
  held_ = false;
  parked_.clear();
  parked_weight_ = 0;
  release_reading();
  dblock_ = RefBlock();
}

void qdp_stream::on_close() {
  SmartPtr<qdp_stream> self(this);
  end_reading();
  // Taken out first: a layer told of a failure may send new requests.
  pending_map pending;
  pending.swap(pending_);
  for (auto& entry : pending) {
    do_failed_process(entry.second->msgid(), entry.first, entry.second->context());
    entry.second->cancel_timer();
  }
  pending.clear();
  IStream::on_close();
}

bool qdp_stream::on_reactor_thread() const {
  const unsigned long tid = reactor_->thread_id();
  return tid != 0 && tid == this_thread_id();
}

void qdp_stream::close() {
  close_asked_.store(true, std::memory_order_relaxed);
  if (!reactor_ || on_reactor_thread()) {
    IStream::close();
    return;
  }
  if (close_handed_.exchange(true)) return;
  SmartPtr<qdp_stream> self(this);
  // Refused only once the reactor was released, whose release closed the transport.
  if (reactor_->delegateCompletion("close", [self] {
        self->close_handed_.store(false);
        self->IStream::close();
      }) < 0)
    close_handed_.store(false);
}

int qdp_stream::write(RefBlock& data, OKT_ISTREAM_WRITEOPT opt) {
  if (!prev_) return QEL_ERR_PREV_NULL;
  return prev_->write(data, opt);
}

int qdp_stream::write_packet(RefBlock& packet) {
  if (!reactor_ || on_reactor_thread()) return write(packet, ISTREAM_WRITEOPT_DEFAULT);
  SmartPtr<qdp_stream> self(this);
  return reactor_->delegate(false, "write", [self, block = std::move(packet)]() mutable {
    self->write(block, ISTREAM_WRITEOPT_DEFAULT);
  });
}

int qdp_stream::on_packet(const qdp_head&, const RefBlock&, const RefBlock&, const Any&) {
  QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "false");
  return -1;
}

int qdp_stream::on_timeout(qdp_resctx* ctx) {
  if (!ctx) return 0;
  auto it = pending_.find(ctx->seq());
  if (it == pending_.end() || it->second.get() != ctx) return 0;
  QLG_LOG(0, kFile, __LINE__, "timeout msgid:%u msgseq:%u", static_cast<unsigned>(ctx->msgid()), ctx->seq());
  SmartPtr<qdp_resctx> entry(it->second);
  pending_.erase(it);
  // Its answer may still come: the number waits for it.
  give_up(entry->seq());
  do_failed_process(entry->msgid(), entry->seq(), entry->context());
  return 0;
}

void qdp_stream::renew_pending(int ms) {
  if (ms <= 0) return;
  for (auto& entry : pending_) entry.second->timeout(ms);
}

uint32_t qdp_stream::next_seq() {
  for (;;) {
    const long n = ++seq_counter_;
    const uint32_t seq = static_cast<uint32_t>(static_cast<unsigned long>(n) << 1) & 0xFFFFF;
    if (seq != 0) return seq;
  }
}

int qdp_stream::do_request(RefBlock& packet, int timeout, const Any& ctx) {
  if (packet.length() == 0 || (packet.rd_ptr()[0] != 'Q' && packet.rd_ptr()[0] != 'G')) {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "invalid dblock");
    return -1;
  }
  qdp_head head;
  int ret = qdp_unpack(head, packet.rd_ptr(), clamp_int(packet.length()), 0);
  if (ret < 0) {
    QLG_LOG(4, kFile, __LINE__, "qdp_unpack:0x%x", static_cast<unsigned>(ret));
    return ret;
  }
  head.msgseq = next_seq();
  uint8_t* p = packet.rd_ptr_cow();
  if (!p) return QEL_ERR_NOMEM;
  qdp_reset_seq(head, p, clamp_int(packet.length()), 0);

  if (!reactor_) return -1;
  const unsigned long tid = reactor_->thread_id();
  if (tid != 0 && tid == this_thread_id()) return _do_request(packet, head, timeout, ctx);

  SmartPtr<qdp_stream> self(this);
  RefBlock moved(std::move(packet));
  Any context(ctx);
  return reactor_->delegate(false, "do_request", [self, moved = std::move(moved), head, timeout, context]() mutable {
    if (self->_do_request(moved, head, timeout, context) < 0)
      self->do_failed_process(head.msgmid, head.msgseq, context);
  });
}

int qdp_stream::free_number(qdp_head& head, RefBlock& packet) {
  if (pending_.count(head.msgseq) == 0 && !given_up(head.msgseq)) return 0;
  // The numbers wrapped while a request still waits under this one, or its answer may still
  // come: the newcomer takes the next free number, so that no answer reaches another request.
  for (uint32_t tries = 0; tries < 0x80000; ++tries) {
    head.msgseq = next_seq();
    if (pending_.count(head.msgseq) != 0 || given_up(head.msgseq)) continue;
    uint8_t* p = packet.rd_ptr_cow();
    if (!p) return QEL_ERR_NOMEM;
    qdp_reset_seq(head, p, clamp_int(packet.length()), 0);
    return 0;
  }
  QLG_LOG(4, kFile, __LINE__, "no free sequence: %zu requests wait, the others were given up", pending_.size());
  return QEL_ERR_OVERFLOW;
}

int qdp_stream::_do_request(RefBlock& packet, const qdp_head& numbered, int timeout, const Any& ctx) {
  const bool remember = timeout > 0;
  qdp_head head = numbered;
  const int numbered_ret = free_number(head, packet);
  if (numbered_ret < 0) return numbered_ret;
  if (timeout != 0 && ((head.msgmid & 0x1) || (head.msgseq & 0x1) || head.msgseq >= 0xffffff))
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__,
                      "!(head.msgmid & 0x1) && !(head.msgseq & 0x1) && head.msgseq < 0xffffff");
  const int ret = write(packet, ISTREAM_WRITEOPT_DEFAULT);
  if (ret < 0) {
    QLG_LOG(4, kFile, __LINE__, "write:0x%x", static_cast<unsigned>(ret));
    return ret;
  }
  if (remember) {
    SmartPtr<qdp_resctx> entry(
        new qdp_resctx(SmartPtr<qdp_stream>(this), head.msgseq, static_cast<uint16_t>(head.msgmid + 1), ctx));
    pending_.emplace(head.msgseq, entry);
    entry->timeout(timeout);
    // A held stream that parks reads on for this answer.
    if (held_ && paused_ && !taking_ && reads_on()) release_reading();
  }
  return ret;
}

int qdp_stream::request(int msgid, RefBlock body, int timeout, const Any& ctx) {
  if (body.prespace() < static_cast<size_t>(qdp_headlen(0))) {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "dblock_with_prespace.prespace() >= static_cast<size_t>(qdp_headlen(0))");
    return QEL_ERR_BUFFER_SHORT;
  }
  const uint32_t body_length = static_cast<uint32_t>(body.length());
  body.rd_ptr(-QDP_HEADLEN);
  const int ret = qdp_serialize_dblock(body, static_cast<uint16_t>(msgid), 0, QDP_COMPRESS_AUTO, body_length,
                                       QDP_HEAD_ROOM, 0);
  if (ret < 0) {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "ret >= 0");
    return ret;
  }
  return do_request(body, timeout, ctx);
}

int qdp_stream::do_failed_process(uint16_t msgid, uint32_t seq, const Any& ctx) {
  SmartPtr<IStream> upper(next_);
  if (!upper) return -1;
  static ObjectCounter counter("create_failed_response_dblock");
  RefBlock block = BlockPool::acquire_dblock(QDP_HEADLEN, counter);
  uint8_t* p = block.space() >= static_cast<size_t>(QDP_HEADLEN) ? block.wr_ptr_cow() : nullptr;
  if (!p) return QEL_ERR_NOMEM;
  qdp_head head;
  head.kind = 'Q';
  head.msgmid = msgid;
  head.length = -1;
  head.msgseq = seq;
  qdp_pack(head, p, QDP_HEADLEN, 0);
  block.wr_ptr(QDP_HEADLEN);
  upper->on_read(block, ctx);
  return 0;
}

}  // namespace qdp
}  // namespace qel
