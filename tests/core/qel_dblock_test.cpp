// Tests of DataBlock and RefBlock: buffers and their counters, the window positions and their
// refused moves, head room, copy-on-write (also across threads), merge, crunch and resize.
#include "qel/qel_dblock.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "qel/qel_allocator.h"
#include "qel/qel_counter.h"
#include "qel/qel_mbpool.h"
#include "support/log_capture.h"

namespace {

using qel::BlockPool;
using qel::DataBlock;
using qel::RefBlock;

// The tag under which the assertions of the block code appear in the log; logged() expects it
// between '{' and ':'.
const char kFile[] = "libsrc/libqel/core/qel_dblock";

// Created minus destroyed of a named counter.
long live_count(const char* name) {
  std::vector<qel::ObjectMonitor::object_stat> rows;
  qel::Singleton<qel::ObjectMonitor, qel::MutexNull>::instance()->get_objects(name, rows);
  // A name never registered gives no row and counts as 0, which is needed for sites that have not
  // made a block yet.
  return rows.empty() ? 0 : static_cast<long>(rows[0].created) - static_cast<long>(rows[0].destroyed);
}

// A function-local static is built on first use and lives until the program ends, so it outlasts
// the blocks that tests create with it.
qel::ObjectCounter& test_counter() {
  static qel::ObjectCounter counter("qel_dblock_test");
  return counter;
}

RefBlock make_block(size_t size) { return BlockPool::acquire_dblock(size, test_counter()); }

// Reads through rd_ptr and not the _cow form, so looking at a shared block does not unshare it.
std::string data_of(const RefBlock& b) {
  return std::string(reinterpret_cast<const char*>(b.rd_ptr()), b.length());
}

// The expression has to match the assertion's source text to the space, so rewording an assertion
// in the block code means changing the tests too.
bool logged(const vexo_test::LogCapture& log, const std::string& expr) {
  return log.contains(std::string("{") + kFile + ":") && log.contains("assertion failed for '" + expr + "'");
}

TEST(DataBlock, TakesItsBufferFromTheAllocatorAndGivesItBack) {
  auto alloc = qel::Allocator::createChunk(64, 8, false);
  long before = live_count("qel_dblock_test");
  {
    // Ten bytes are asked for, but the block reports the 64 its allocator really gives, so size()
    // may exceed the request.
    qel::SmartPtr<DataBlock> block(new DataBlock(10, &test_counter(), alloc.get()));
    EXPECT_EQ(64u, block->size());  // the allocator's usable size
    EXPECT_EQ(before + 1, live_count("qel_dblock_test"));
    std::vector<qel::AllocStat> v;
    alloc->getStat(v);
    EXPECT_EQ(1u, v[0].currentAlloc());
  }
  EXPECT_EQ(before, live_count("qel_dblock_test"));
  std::vector<qel::AllocStat> v;
  alloc->getStat(v);
  EXPECT_EQ(0u, v[0].currentAlloc());

  // An allocator that cannot serve the size leaves the buffer to malloc.
  qel::SmartPtr<DataBlock> big(new DataBlock(100, nullptr, alloc.get()));
  // The size is exactly the one requested, and the block was built without a counter, which is
  // allowed.
  EXPECT_EQ(100u, big->size());
}

TEST(DataBlock, WrapsCallerMemoryWithoutOwningIt) {
  uint8_t stack_bytes[16] = {1, 2, 3};
  {
    // The last two arguments are the write and the read position: 3 - 1 = 2 bytes of data behind 1
    // byte of head room.
    RefBlock b(sizeof(stack_bytes), stack_bytes, 3, 1);
    EXPECT_EQ(16u, b.capacity());
    EXPECT_EQ(1u, b.prespace());
    EXPECT_EQ(2u, b.length());
    EXPECT_EQ(stack_bytes + 1, b.rd_ptr());
    // The sole holder gets the caller's own memory back, so writes through the block change the
    // caller's array.
    EXPECT_EQ(stack_bytes, b.base_ptr_cow());  // full own: writes go in place
  }
  EXPECT_EQ(1, stack_bytes[0]);  // still ours: ASan would report a free of stack memory
}

TEST(RefBlock, EmptyRefBlockHasNothingAndLogsPointerAccess) {
  vexo_test::LogCapture log;
  RefBlock b;
  EXPECT_EQ(0u, b.length());
  EXPECT_EQ(0u, b.prespace());
  EXPECT_EQ(0u, b.space());
  EXPECT_EQ(0u, b.capacity());
  EXPECT_TRUE(b.empty());
  EXPECT_TRUE(b.is_fullown());
  EXPECT_EQ(nullptr, b.rd_ptr());
  // The single entry comes from rd_ptr; the size and state queries before it are allowed on an
  // empty block and log no such failure.
  EXPECT_EQ(1u, log.count("assertion failed for 'false'"));
  // copy does not allocate: without a block it stores nothing and returns 0.
  EXPECT_EQ(0u, b.copy("x", 1));
  EXPECT_EQ(nullptr, b.wr_ptr_cow());
}

TEST(RefBlock, HeadRoomDataAndFreeSpace) {
  RefBlock b = make_block(100);
  ASSERT_EQ(100u, b.capacity());
  // Moves both positions to 32, which leaves 100 - 32 = 68 bytes to write.
  b.preserv(32);
  EXPECT_EQ(32u, b.prespace());
  EXPECT_EQ(0u, b.length());
  EXPECT_EQ(68u, b.space());
  EXPECT_EQ(8u, b.copy("abcdefgh", 8));
  EXPECT_EQ(8u, b.length());
  // A negative move takes bytes back from the head room, so a header can go before data already
  // written: the room falls from 32 to 28 and the length rises from 8 to 12. The bytes gained hold
  // nothing useful until the memcpy below.
  b.rd_ptr(-4);
  memcpy(b.rd_ptr_cow(), "HEAD", 4);
  EXPECT_EQ(28u, b.prespace());
  EXPECT_EQ(12u, b.length());
  EXPECT_EQ("HEADabcdefgh", data_of(b));
  // Moving the write position back drops the last two bytes, "gh".
  b.wr_ptr(-2);
  EXPECT_EQ("HEADabcdef", data_of(b));
}

TEST(RefBlock, RefusedMovesChangeNothing) {
  vexo_test::LogCapture log;
  RefBlock b = make_block(16);
  b.rd_ptr(-1);
  EXPECT_TRUE(logged(log, "((int)rd_pos_ + len >= 0) && ((int)rd_pos_ + len <= (int)wr_pos_) && (wr_pos_ <= dt_ptr_->size())"));
  EXPECT_EQ(0u, b.prespace());

  // Moving up to the capacity itself is allowed; only the step beyond it is refused.
  b.wr_ptr(16);
  log.clear();
  b.wr_ptr(1);
  EXPECT_TRUE(log.contains("assertion failed for 'false'"));
  EXPECT_TRUE(logged(log, "((int)wr_pos_ + len >= (int)rd_pos_) && ((int)wr_pos_ + len <= (int)dt_ptr_->size()) && (rd_pos_ <= wr_pos_)"));
  EXPECT_EQ(16u, b.length());
  // The data ends at 16, so the read position can't go to 17, and a refused move is dropped whole
  // instead of being cut to fit.
  b.rd_ptr(17);
  EXPECT_EQ(0u, b.prespace());

  log.clear();
  // Head room can only be set aside while both positions are 0, as moving them later would
  // misplace the data.
  b.preserv(4);  // the block already holds data
  EXPECT_TRUE(logged(log, "rd_pos_ == 0 && wr_pos_ == 0 && len < dt_ptr_->size()"));
  EXPECT_EQ(0u, b.prespace());
  EXPECT_EQ(16u, b.length());
}

TEST(RefBlock, CopyRefusesWhatDoesNotFitWithoutWrapping) {
  vexo_test::LogCapture log;
  RefBlock b = make_block(16);
  // Leaves 16 - 11 = 5 bytes, so the ten below do not fit and none of them is stored.
  b.preserv(11);
  const char ten[] = "0123456789";
  EXPECT_EQ(0u, b.copy(ten, 10));  // space is 5
  EXPECT_TRUE(logged(log, "wr_pos_ + len <= dt_ptr_->size()"));
  EXPECT_EQ(0u, b.length());
  // A length that would wrap the write position around is refused just the same.
  EXPECT_EQ(0u, b.copy(ten, SIZE_MAX - 5));
  // 11 + (SIZE_MAX - 5) wraps around to 5, which a plain comparison of the sum with 16 would let
  // through.
  EXPECT_EQ(0u, b.length());
  EXPECT_EQ(5u, b.copy(ten, 5));
  EXPECT_EQ("01234", data_of(b));
}

TEST(RefBlock, ResetAtTheEndIsAllowedAndBeyondIsRefused) {
  vexo_test::LogCapture log;
  RefBlock b = make_block(50);
  b.reset(50);
  // The assertion is logged for the allowed reset to 50 as well as for the refused one to 51, so
  // the positions, not the log, tell the two apart.
  EXPECT_TRUE(logged(log, "dtptr"));
  EXPECT_EQ(50u, b.prespace());
  EXPECT_EQ(0u, b.space());
  log.clear();
  b.reset(51);
  EXPECT_TRUE(logged(log, "dtptr"));
  EXPECT_EQ(50u, b.prespace());
  b.reset(10);
  EXPECT_EQ(10u, b.prespace());
  EXPECT_EQ(40u, b.space());

  // Without a block the positions are kept for a later resize.
  RefBlock none;
  // The 8 is stored although there is no memory yet, and becomes head room once resize supplies a
  // block.
  none.reset(8);
  none.resize(64);
  EXPECT_EQ(8u, none.prespace());
  EXPECT_EQ(0u, none.length());
}

TEST(RefBlock, CopiesShareTheBlockAndWritersUnshare) {
  vexo_test::LogCapture log;
  RefBlock a = make_block(64);
  a.preserv(8);
  a.copy("shared!", 7);
  RefBlock b = a;
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a.is_fullown());
  EXPECT_FALSE(b.is_fullown());
  EXPECT_EQ(a.rd_ptr(), b.rd_ptr());

  // Asking for a writable pointer is what unshares: b moves to a private copy while a keeps the
  // old block. Pointers taken from b earlier still point into the old block and must be fetched
  // again.
  uint8_t* w = b.rd_ptr_cow();
  ASSERT_NE(nullptr, w);
  EXPECT_NE(a.rd_ptr(), b.rd_ptr());
  // With b gone from the old block, a is its only holder and may write in place.
  EXPECT_TRUE(a.is_fullown());
  EXPECT_TRUE(b.is_fullown());
  EXPECT_EQ(a.prespace(), b.prespace());
  EXPECT_EQ(a.length(), b.length());
  // The whole capacity is compared, so the copy must cover head room and free space as well as the
  // data.
  EXPECT_EQ(0, memcmp(a.base_ptr(), b.base_ptr(), 64));
  w[0] = 'S';
  EXPECT_EQ("shared!", data_of(a));
  EXPECT_EQ("Shared!", data_of(b));
  EXPECT_TRUE(a != b);

  // copy() on a shared block logs, then writes into a private copy.
  RefBlock c = a;
  // Despite the logged failure all three bytes are stored, unlike the refusals for lack of room,
  // which return 0.
  EXPECT_EQ(3u, c.copy("!!!", 3));
  EXPECT_TRUE(logged(log, "is_fullown()"));
  EXPECT_EQ("shared!", data_of(a));
  EXPECT_EQ("shared!!!!", data_of(c));
}

TEST(RefBlock, MoveLeavesTheSourceEmpty) {
  RefBlock a = make_block(32);
  a.preserv(4);
  a.copy("data", 4);
  RefBlock b(std::move(a));
  EXPECT_EQ(0u, a.capacity());
  EXPECT_EQ(0u, a.length());
  EXPECT_EQ("data", data_of(b));
  RefBlock c;
  c = std::move(b);
  EXPECT_EQ(0u, b.capacity());
  EXPECT_EQ(4u, c.prespace());
  // A move hands over the reference without adding one; a leftover holder in b would make this
  // false.
  EXPECT_TRUE(c.is_fullown());
}

TEST(RefBlock, CrunchMovesTheDataAndRefusesWhatDoesNotFit) {
  vexo_test::LogCapture log;
  RefBlock b = make_block(64);
  b.preserv(32);
  b.copy("12345678", 8);
  b.crunch(0);
  EXPECT_EQ(0u, b.prespace());
  EXPECT_EQ("12345678", data_of(b));
  // 60 + 8 = 68 is more than the 64 available, while 56 + 8 = 64 further down fits exactly.
  b.crunch(60);
  EXPECT_TRUE(logged(log, "false"));
  EXPECT_EQ(0u, b.prespace());
  b.crunch(56);
  EXPECT_EQ(56u, b.prespace());
  EXPECT_EQ("12345678", data_of(b));
  RefBlock shared = b;
  log.clear();
  // Room is not the problem here: a shared block is refused because moving its bytes in place
  // would change them under the other holder.
  b.crunch(0);
  EXPECT_TRUE(logged(log, "false"));
  EXPECT_EQ(56u, b.prespace());
}

TEST(RefBlock, ResizeGrowsKeepingBytesAndPositions) {
  RefBlock b = make_block(16);
  b.preserv(2);
  b.copy("abcdef", 6);
  const uint8_t* old = b.base_ptr();
  // A size already covered leaves the block alone, so the pointer stays valid; a smaller one never
  // shrinks it.
  b.resize(16);
  EXPECT_EQ(old, b.base_ptr());
  b.resize(10);
  EXPECT_EQ(16u, b.capacity());
  RefBlock other = b;
  // Growing moves b to a new block and so ends the sharing, while other stays on the old 16 bytes.
  b.resize(1000);
  EXPECT_EQ(1000u, b.capacity());
  EXPECT_EQ(2u, b.prespace());
  EXPECT_EQ("abcdef", data_of(b));
  EXPECT_EQ(16u, other.capacity());
  EXPECT_TRUE(b.is_fullown());
}

TEST(RefBlock, MergeSwapsIntoAnEmptyBlockAppendsOrGrows) {
  RefBlock empty;
  RefBlock src = make_block(20);
  src.copy("xyz", 3);
  empty.merge(src);
  EXPECT_EQ("xyz", data_of(empty));
  // Merging into an empty block swaps, which leaves the source empty. In the cases below the bytes
  // are copied and the source keeps its data, so callers can't count on either.
  EXPECT_EQ(0u, src.capacity());

  RefBlock room = make_block(64);
  room.copy("ab", 2);
  RefBlock tail = make_block(8);
  tail.copy("cd", 2);
  room.merge(tail);
  EXPECT_EQ("abcd", data_of(room));
  EXPECT_EQ("cd", data_of(tail));
  EXPECT_EQ(64u, room.capacity());

  // 16 bytes of head room, 16 of data, 300 more: a block of 332 bytes.
  RefBlock small = make_block(64);
  small.preserv(16);
  small.copy(std::string(16, 'h').data(), 16);
  RefBlock big = make_block(300);
  big.copy(std::string(300, 'b').data(), 300);
  small.merge(big);
  EXPECT_EQ(332u, small.capacity());
  // Growing keeps the head room, so a header can still be put in front after the merge.
  EXPECT_EQ(16u, small.prespace());
  EXPECT_EQ(316u, small.length());
  EXPECT_EQ(std::string(16, 'h') + std::string(300, 'b'), data_of(small));
  EXPECT_EQ(300u, big.length());

  // Small merges grow to at least 256 bytes.
  RefBlock tiny = make_block(4);
  tiny.copy("1234", 4);
  RefBlock more = make_block(4);
  more.copy("5", 1);
  tiny.merge(more);
  EXPECT_EQ(256u, tiny.capacity());
  EXPECT_EQ("12345", data_of(tiny));
}

TEST(RefBlock, SwapExchangesAndLogsSharedBlocks) {
  vexo_test::LogCapture log;
  RefBlock a = make_block(10);
  a.copy("a", 1);
  RefBlock b = make_block(20);
  b.copy("bb", 2);
  a.swap(b);
  EXPECT_EQ("bb", data_of(a));
  EXPECT_EQ("a", data_of(b));
  EXPECT_FALSE(log.contains("swap should be full own"));
  RefBlock keep = a;
  a.swap(b);
  EXPECT_TRUE(logged(log, "swap should be full own"));
  // The swap is carried out although the assertion was logged; keep still holds the block that
  // went to b.
  EXPECT_EQ("a", data_of(a));
}

TEST(RefBlock, BuffersAreCountedPerSite) {
  // The totals are shared by the whole process, so the test compares with the values at its start
  // instead of expecting zero.
  long cow = live_count("_cow_dtblock");
  long rs = live_count("resize");
  {
    RefBlock a = make_block(8);
    RefBlock b = a;
    // The private copy is counted under the site that made it, not under the counter of the block
    // it came from.
    b.wr_ptr_cow();
    EXPECT_EQ(cow + 1, live_count("_cow_dtblock"));
    b.resize(100);
    // resize replaces the private copy, so that block is released and the one now live is counted
    // under "resize".
    EXPECT_EQ(cow, live_count("_cow_dtblock"));
    EXPECT_EQ(rs + 1, live_count("resize"));
  }
  EXPECT_EQ(rs, live_count("resize"));
}

// Copies of one block on several threads: each writer unshares, the original never changes.
TEST(RefBlockThreads, WritersOnManyThreadsGetPrivateCopies) {
  RefBlock original = make_block(256);
  original.copy(std::string(200, 'o').data(), 200);
  std::vector<RefBlock> copies(8, original);
  std::vector<std::thread> threads;
  std::vector<std::string> seen(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Taking the reference out of the vector lets it end with the thread; one left in copies
      // would keep original from being the sole holder at the end.
      RefBlock mine = std::move(copies[i]);
      char previous = 'o';
      for (int round = 0; round < 200; ++round) {
        RefBlock reader = mine;  // shares, so the next write unshares again
        const char c = static_cast<char>((round % 2 ? 'a' : 'A') + i);
        memset(mine.rd_ptr_cow(), c, 200);
        // The reader must still show the letter of the round before, which is 'o' in round 0. Each
        // thread writes only its own element of seen, so no lock is needed.
        if (data_of(reader) != std::string(200, previous)) seen[i] = "a reader saw another's write";
        previous = c;
      }
      if (seen[i].empty()) seen[i] = data_of(mine);
    });
  }
  for (auto& t : threads) t.join();
  // The last round is 199, an odd number, so each thread ends on its lower-case letter: thread 2
  // leaves 200 times 'c'.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(std::string(200, static_cast<char>('a' + i)), seen[i]);
  EXPECT_EQ(std::string(200, 'o'), data_of(original));
  EXPECT_TRUE(original.is_fullown());
}

// A reader on another thread drops its copy after reading; the writer that then finds itself
// the only holder writes in place, and the reader's bytes were never overwritten under it.
TEST(RefBlockThreads, LastHolderWritesInPlaceAfterAReaderLetsGo) {
  for (int round = 0; round < 50; ++round) {
    RefBlock writer = make_block(64);
    writer.copy(std::string(64, 'r').data(), 64);
    // The second reference lives on the heap so that the reading thread itself can drop it, at a
    // moment the writer does not control.
    RefBlock* handed = new RefBlock(writer);
    std::atomic<bool> ok{true};
    std::thread reader([handed, &ok] {
      if (data_of(*handed) != std::string(64, 'r')) ok = false;
      delete handed;
    });
    const uint8_t* before = writer.base_ptr();
    bool bounded = false;
    // The number of spins is limited so that a reference that is never released fails the test
    // instead of hanging it.
    for (long spin = 0; spin < 2000000000L; ++spin) {
      if (writer.is_fullown()) {
        bounded = true;
        break;
      }
      std::this_thread::yield();
    }
    ASSERT_TRUE(bounded);
    uint8_t* w = writer.base_ptr_cow();
    EXPECT_EQ(before, w);  // no copy: the block is ours alone
    // The write comes before the join on purpose: if is_fullown turned true too early, the reader
    // could still be comparing these bytes and would see 'w'.
    memset(w, 'w', 64);
    reader.join();
    EXPECT_TRUE(ok.load());
  }
}

}  // namespace
