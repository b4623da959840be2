// Tests of the chunk allocator and the ternary allocator: order of chunks, size classes,
// splits and buddy merges, statistics, pool growth, and a model test plus a threaded stress
// that prove no two live blocks overlap.
#include "qel/qel_allocator.h"

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "qel/qel_minmax.h"
#include "support/log_capture.h"

namespace {

using qel::Allocator;
using qel::AllocStat;
using AllocPtr = qel::SmartPtr<Allocator, qel::MutexNull>;

// Source path as the log prints it: no extension, with an opening brace before it and a colon
// after it in the text searched for.
const char kFile[] = "libsrc/libqel/core/qel_allocator";

// Byte offset from a block address; a negative offset reaches chunks below it.
uint8_t* at(void* p, ptrdiff_t off) { return static_cast<uint8_t*>(p) + off; }

// The statistics record of one size, or a record of size 0 when none was reported.
AllocStat stat_of(const Allocator& a, size_t size) {
  // getStat fills the vector, which is then searched by exact chunk size. Callers must therefore
  // pass the rounded class size, such as 48 for a request of 30 bytes.
  std::vector<AllocStat> v;
  a.getStat(v);
  for (const AllocStat& s : v)
    if (s.chunk_size_ == size) return s;
  return AllocStat(0);
}

// Half-open ranges: blocks that merely touch do not overlap. With a = 0, na = 72 and b = 72, the
// second test is 72 < 72, so the result is false.
bool overlaps(const uint8_t* a, size_t na, const uint8_t* b, size_t nb) { return a < b + nb && b < a + na; }

// ---- chunk allocator ------------------------------------------------------------------------

TEST(AllocatorChunk, HandsOutThePoolsLastChunkFirstAndReusesTheLastReleased) {
  // 72 x 4096 = 294912 bytes, the total expected below.
  AllocPtr a = Allocator::createChunk(72, 4096, false);
  EXPECT_EQ(0, a->getAllocatorType());
  EXPECT_EQ(294912u, a->getTotalSize());
  size_t real = 0;
  void* first = a->alloc(72, &real);
  EXPECT_EQ(72u, real);
  // Requests of 1 and 0 bytes still take a whole 72-byte chunk. Each new chunk lies 72 bytes below
  // the one before it.
  void* second = a->alloc(1, &real);
  EXPECT_EQ(72u, real);
  EXPECT_EQ(at(second, 72), first);
  void* third = a->alloc(0, nullptr);
  EXPECT_EQ(at(third, 72), second);
  // The first chunk handed out is the pool's last one: the pool starts 4095 chunks below it.
  EXPECT_EQ(72u, a->getCapacity(at(first, -4095 * 72)));

  // The chunk released last is the first to be handed out again, even though thousands of
  // untouched ones remain.
  a->qfree(second);
  EXPECT_EQ(second, a->alloc(10, nullptr));

  // Three allocations, one release and one more allocation give 4 allocations and 1 release. Three
  // chunks are live, so 4096 - 3 = 4093 are available, and the peak stays 3 because the fourth
  // allocation followed the release.
  AllocStat s = stat_of(*a, 72);
  EXPECT_EQ(4, static_cast<int>(s.chunk_alloc_times_));
  EXPECT_EQ(1u, s.chunk_free_times_);
  EXPECT_EQ(4093u, s.chunk_avail_);
  EXPECT_EQ(3u, s.chunk_max_alloc_);
}

// The limit is the chunk size itself: 72 bytes pass and 73 are refused with one logged assertion.
// The count is taken before the realloc calls further down, so it covers the alloc alone.
TEST(AllocatorChunk, RefusesRequestsAboveTheChunkSize) {
  vexo_test::LogCapture log;
  AllocPtr a = Allocator::createChunk(72, 16, false);
  EXPECT_EQ(nullptr, a->alloc(73, nullptr));
  EXPECT_EQ(1u, log.count("assertion failed for 'false'"));
  EXPECT_TRUE(log.contains("{" + std::string(kFile) + ":"));

  size_t real = 0;
  void* p = a->alloc(8, nullptr);
  // A resize that still fits the chunk keeps the address and reports the full 72 bytes.
  EXPECT_EQ(p, a->realloc(p, 72, &real));
  EXPECT_EQ(72u, real);
  EXPECT_EQ(nullptr, a->realloc(p, 73, &real));
  // Unlike the ternary allocator, this one does not treat a realloc of a null pointer as an
  // allocation.
  EXPECT_EQ(nullptr, a->realloc(nullptr, 8, &real));
  // Only the alloc of 8 bytes counts; neither the in-place resize nor the refused calls add to the
  // total.
  EXPECT_EQ(1u, stat_of(*a, 72).chunk_alloc_times_);
}

// Exactly 4096 chunks fit the first pool, so the total must not move until request 4097, which
// adds a second pool of equal size: 2 x 294912 = 589824.
TEST(AllocatorChunk, AddsAPoolWhenTheFreeListRunsDry) {
  AllocPtr a = Allocator::createChunk(72, 4096, false);
  std::vector<void*> held;
  for (int i = 0; i < 4096; ++i) held.push_back(a->alloc(72, nullptr));
  EXPECT_EQ(294912u, a->getTotalSize());
  void* extra = a->alloc(72, nullptr);
  ASSERT_NE(nullptr, extra);
  EXPECT_EQ(589824u, a->getTotalSize());
  // The capacity lookup must also recognise a chunk from the added pool, not just one from the
  // first.
  EXPECT_EQ(72u, a->getCapacity(extra));
  for (void* p : held) EXPECT_FALSE(overlaps(at(p, 0), 72, at(extra, 0), 72));
  EXPECT_EQ(0u, a->getCapacity(nullptr));
}

// Asking for 8-byte chunks yields 16-byte ones. Both the reported size and the distance between
// neighbours must show it, or two chunks would share bytes.
TEST(AllocatorChunk, ChunksTooSmallForTheListLinkAreWidened) {
  AllocPtr a = Allocator::createChunk(8, 4, false);
  size_t real = 0;
  void* p = a->alloc(8, &real);
  void* q = a->alloc(8, nullptr);
  EXPECT_EQ(16u, real);
  EXPECT_EQ(at(q, 16), p);
}

// 2^20 x 4096 is exactly 2^32, which would become 0 if cut to 32 bits. Creation still returns an
// allocator object, but one that has no memory and answers requests with null.
TEST(AllocatorChunk, RefusesAPoolLargerThanItsSizeField) {
  vexo_test::LogCapture log;
  AllocPtr a = Allocator::createChunk(1 << 20, 4096, false);  // 4 GiB
  EXPECT_EQ(0u, a->getTotalSize());
  EXPECT_EQ(nullptr, a->alloc(16, nullptr));
  EXPECT_TRUE(log.contains("assertion failed for 'base_ptr'"));
}

// ---- ternary allocator ----------------------------------------------------------------------

struct ClassCase {
  // Bytes requested, followed by the size of the class expected to serve them.
  size_t n;
  size_t real;
};

class AllocatorTripleClass : public ::testing::TestWithParam<ClassCase> {};

// The size reported by alloc and the one looked up later by getCapacity must agree. Addresses are
// multiples of 8 because the 24-byte atom is one.
TEST_P(AllocatorTripleClass, RoundsUpToTheNextClass) {
  AllocPtr a = Allocator::createDynamic(24, 1000, false);
  size_t real = 0;
  void* p = a->alloc(GetParam().n, &real);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(GetParam().real, real);
  EXPECT_EQ(GetParam().real, a->getCapacity(p));
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 8);
}

// Class sizes in atoms run 1, 2, 3, 6, 9, 18, 27 and so on, alternating factors of 2 and 1.5. Most
// rows sit on either side of a boundary: 24 stays at 24, while 25 needs two atoms, 48. For the
// last row, 6000 bytes need 250 atoms, more than the class of 243, so the block has 486 atoms or
// 11664 bytes.
INSTANTIATE_TEST_SUITE_P(Atom24, AllocatorTripleClass,
                         ::testing::Values(ClassCase{0, 24}, ClassCase{1, 24}, ClassCase{24, 24},
                                           ClassCase{25, 48}, ClassCase{49, 72}, ClassCase{73, 144},
                                           ClassCase{145, 216}, ClassCase{217, 432}, ClassCase{433, 648},
                                           ClassCase{6000, 6 * 81 * 24}));

// Ten atoms are no class size, so the pool is cut greedily into 9 + 1. Both requests must fit it
// exactly, leaving the total at 240.
TEST(AllocatorTriple, CarvesThePoolInFallingSizes) {
  AllocPtr a = Allocator::createDynamic(24, 10, false);
  EXPECT_EQ(1, a->getAllocatorType());
  EXPECT_EQ(240u, a->getTotalSize());
  // 9 atoms of class 4 at the start, then one atom of class 0.
  void* nine = a->alloc(216, nullptr);
  void* one = a->alloc(24, nullptr);
  EXPECT_EQ(at(nine, 216), one);
  EXPECT_EQ(240u, a->getTotalSize());
}

// A pool of 9 atoms starts as one block. Serving one atom splits 9 into 3 + 6 and then 3 into 1 +
// 2, which fixes the addresses checked below.
TEST(AllocatorTriple, SplitsTheSmallestFitAndMergesBackOnRelease) {
  AllocPtr a = Allocator::createDynamic(24, 9, false);
  void* p = a->alloc(24, nullptr);
  // The rest is a class-1 block at atom 1 and a class-3 block at atom 3.
  void* two = a->alloc(48, nullptr);
  void* six = a->alloc(144, nullptr);
  EXPECT_EQ(at(p, 24), two);
  EXPECT_EQ(at(p, 72), six);
  a->qfree(two);
  a->qfree(six);
  // Releasing the first atom last lets the merge run all the way up: 1 + 2 = 3, then 3 + 6 = 9.
  a->qfree(p);
  // Getting the start address back for 216 bytes, with the total unchanged, shows that the nine
  // atoms are one block again and no pool was added.
  void* whole = a->alloc(216, nullptr);
  EXPECT_EQ(p, whole);
  EXPECT_EQ(216u, a->getTotalSize());
}

// Freeing a block whose neighbour is a free head of a smaller class must not merge them: that
// merge would make a block that covers a live one.
TEST(AllocatorTriple, NeverMergesAcrossALiveBlock) {
  vexo_test::LogCapture log;
  AllocPtr a = Allocator::createDynamic(24, 9, false);
  uint8_t* first = static_cast<uint8_t*>(a->alloc(24, nullptr));
  uint8_t* live = static_cast<uint8_t*>(a->alloc(48, nullptr));
  // The 3-atom request splits the 6-atom block at atom 3, leaving another 3 atoms free at atom 6.
  uint8_t* third = static_cast<uint8_t*>(a->alloc(72, nullptr));
  ASSERT_EQ(first + 24, live);
  ASSERT_EQ(first + 72, third);
  memset(live, 0x5a, 48);
  a->qfree(first);
  // The third block joins its free neighbour into 6 atoms at atom 3. The next merge would need a
  // free 3-atom block at atom 0, but the free head there covers one atom, so the check fires once
  // and merging stops.
  a->qfree(third);
  EXPECT_EQ(1u, log.count("assertion failed for '_get_block_pos(block_ptr->ctrl_ptr_[prev_ctrl_pos]) == pos'"));

  // No 9-atom block is free in the first pool, so this must come from elsewhere. Filling it with a
  // different pattern would damage the live block if the two overlapped.
  uint8_t* big = static_cast<uint8_t*>(a->alloc(216, nullptr));
  ASSERT_NE(nullptr, big);
  EXPECT_FALSE(overlaps(big, 216, live, 48));
  memset(big, 0xa5, 216);
  for (int i = 0; i < 48; ++i) ASSERT_EQ(0x5a, live[i]);

  // With the live block gone, the first pool merges back into one block.
  a->qfree(live);
  // The last release completes 1 + 2 = 3 and 3 + 6 = 9, so the pool's start address can serve 216
  // bytes.
  EXPECT_EQ(first, a->alloc(216, nullptr));
}

TEST(AllocatorTriple, RefusesASecondReleaseAndForeignPointers) {
  vexo_test::LogCapture log;
  AllocPtr a = Allocator::createDynamic(24, 81, false);
  uint8_t* p = static_cast<uint8_t*>(a->alloc(30, nullptr));
  a->qfree(p);
  a->qfree(p);
  // The expected texts are the asserted expressions word for word, so renaming a variable in the
  // allocator means changing them here too.
  EXPECT_EQ(1u, log.count("assertion failed for 'block_ptr->ctrl_ptr_[ctrl_pos] & BLOCK_USED'"));
  // The 30-byte request is recorded under class 48. A refused second release must leave the
  // counters alone, or the class would show more releases than allocations.
  AllocStat s = stat_of(*a, 48);
  EXPECT_EQ(1u, s.chunk_alloc_times_);
  EXPECT_EQ(1u, s.chunk_free_times_);

  uint8_t* q = static_cast<uint8_t*>(a->alloc(24, nullptr));
  // An address 8 bytes into a block is not on a 24-byte atom boundary. The release is refused and
  // the block keeps its capacity.
  a->qfree(q + 8);
  EXPECT_EQ(1u, log.count("assertion failed for 'block_ptr && ((mem_addr - block_ptr->base_ptr_) % atomic_size_ == 0)'"));
  EXPECT_EQ(24u, a->getCapacity(q));
  a->qfree(nullptr);
}

// Classes without any allocation are left out, and the records come in rising size. The 100-byte
// request lands in class 144, and the peak for class 24 is 2 because both atoms were live before
// the release.
TEST(AllocatorTriple, ReportsOnlyClassesInUseWithTheirCounts) {
  AllocPtr a = Allocator::createDynamic(24, 243, false);
  void* p1 = a->alloc(24, nullptr);
  void* p2 = a->alloc(24, nullptr);
  a->qfree(p1);
  void* p3 = a->alloc(100, nullptr);
  std::vector<AllocStat> v;
  a->getStat(v);
  ASSERT_EQ(2u, v.size());
  EXPECT_EQ(24u, v[0].chunk_size_);
  EXPECT_EQ(2u, v[0].chunk_alloc_times_);
  EXPECT_EQ(1u, v[0].chunk_free_times_);
  EXPECT_EQ(2u, v[0].chunk_max_alloc_);
  EXPECT_EQ(144u, v[1].chunk_size_);
  EXPECT_EQ(1u, v[1].chunk_alloc_times_);
  a->qfree(p2);
  a->qfree(p3);
}

// 18 atoms form one block. Keeping 2 of them cuts 18 into 9 + 9, then 9 into 3 + 6, then 3 into 2
// + 1, with the kept part at the front so that the address holds.
TEST(AllocatorTriple, ReallocShrinksInPlaceAndReleasesTheRest) {
  AllocPtr a = Allocator::createDynamic(24, 18, false);
  uint8_t* p = static_cast<uint8_t*>(a->alloc(432, nullptr));
  size_t real = 0;
  EXPECT_EQ(p, a->realloc(p, 48, &real));
  EXPECT_EQ(48u, real);
  EXPECT_EQ(48u, a->getCapacity(p));
  // In the statistics, shrinking counts as a release in the old class and an allocation in the new
  // one, which keeps both balanced.
  EXPECT_EQ(1u, stat_of(*a, 432).chunk_free_times_);
  EXPECT_EQ(1u, stat_of(*a, 48).chunk_alloc_times_);
  // The released parts: 9 atoms at atom 9, 6 at atom 3, 1 at atom 2.
  EXPECT_EQ(p + 216, a->alloc(216, nullptr));
  EXPECT_EQ(p + 72, a->alloc(144, nullptr));
  EXPECT_EQ(p + 48, a->alloc(24, nullptr));
  // The three requests reuse the released parts exactly, so no pool is added.
  EXPECT_EQ(432u, a->getTotalSize());
}

TEST(AllocatorTriple, ReallocGrowsByCopyingAndFreesOrAllocatesAtTheEdges) {
  AllocPtr a = Allocator::createDynamic(24, 81, false);
  // A null pointer makes realloc allocate; 20 bytes take one 24-byte atom.
  uint8_t* p = static_cast<uint8_t*>(a->realloc(nullptr, 20, nullptr));
  ASSERT_NE(nullptr, p);
  memcpy(p, "0123456789abcdefghij", 20);
  size_t real = 0;
  // Growing to 100 bytes moves to a 144-byte block, carries the contents over and releases the old
  // block.
  uint8_t* q = static_cast<uint8_t*>(a->realloc(p, 100, &real));
  ASSERT_NE(nullptr, q);
  EXPECT_EQ(144u, real);
  EXPECT_EQ(0, memcmp(q, "0123456789abcdefghij", 20));
  EXPECT_EQ(1u, stat_of(*a, 24).chunk_free_times_);
  // Size 0 releases the block and returns null, so null from realloc does not by itself mean
  // failure.
  EXPECT_EQ(nullptr, a->realloc(q, 0, nullptr));
  EXPECT_EQ(1u, stat_of(*a, 144).chunk_free_times_);
}

TEST(AllocatorTriple, AtomSizesItCannotServeAreLogged) {
  vexo_test::LogCapture log;
  // An atom too small for the free-list record leaves an allocator without a pool, which refuses
  // both alloc and realloc.
  AllocPtr small = Allocator::createDynamic(16, 100, false);
  EXPECT_EQ(1u, log.count("assertion failed for 'atmoic_size >= sizeof(free_item_t)'"));
  EXPECT_EQ(0u, small->getTotalSize());
  EXPECT_EQ(nullptr, small->alloc(1, nullptr));
  EXPECT_EQ(nullptr, small->realloc(nullptr, 1, nullptr));

  // Such an atom would misalign every block but the first, so the pool holds one atom.
  AllocPtr odd = Allocator::createDynamic(28, 1, false);
  // 28 & 7 is 4, so the check fires, yet unlike the 16-byte case the allocator goes on to serve
  // the block.
  EXPECT_EQ(1u, log.count("assertion failed for '(atmoic_size & 0x7) == 0'"));
  EXPECT_EQ(28u, odd->getTotalSize());
  size_t real = 0;
  EXPECT_NE(nullptr, odd->alloc(28, &real));
  EXPECT_EQ(28u, real);
}

TEST(AllocatorTriple, GrowsByAPoolLikeTheFirstForSmallRequests) {
  AllocPtr a = Allocator::createDynamic(24, 10, false);
  // These two requests use up the 9 + 1 atoms of the first pool.
  a->alloc(216, nullptr);
  a->alloc(24, nullptr);
  void* p = a->alloc(48, nullptr);  // 48 < 240 / 4: a second pool of 10 atoms
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(480u, a->getTotalSize());
  // The 48 bytes split the second pool's 9-atom block, so no block of 9 is left. As 200 is not
  // below 60, the new pool is sized from the request: 16 x 9 x 24 = 3456 bytes.
  void* q = a->alloc(200, nullptr);  // 16 x 9 atoms
  ASSERT_NE(nullptr, q);
  EXPECT_EQ(480u + 16 * 9 * 24, a->getTotalSize());
}

TEST(AllocatorTriple, RefusesRequestsAndPoolsBeyondItsSizes) {
  vexo_test::LogCapture log;
  AllocPtr a = Allocator::createDynamic(24, 10, false);
  // 28697814 is 2 x 3^15 atoms, the largest class. One byte more has no class and is refused
  // without a log line, unlike the failed pools below.
  const size_t largest = 24 * static_cast<size_t>(28697814);
  log.clear();
  EXPECT_EQ(nullptr, a->alloc(largest + 1, nullptr));
  EXPECT_EQ(240u, a->getTotalSize());
  EXPECT_TRUE(log.lines().empty());

  // A pool for these would exceed the 32-bit pool size: refused, not wrapped.
  for (size_t n : {largest, static_cast<size_t>(200000000)}) {
    log.clear();
    EXPECT_EQ(nullptr, a->alloc(n, nullptr));
    EXPECT_EQ(240u, a->getTotalSize());
    EXPECT_TRUE(log.contains("assertion failed for 'mem_block_ptr->base_ptr_'"));
    EXPECT_TRUE(log.contains("assertion failed for 'false'"));
  }
  // Failed growth must leave the first pool usable.
  EXPECT_NE(nullptr, a->alloc(24, nullptr));

  log.clear();
  AllocPtr none = Allocator::createDynamic(24, 100000000, false);  // 2.4 GB first pool
  EXPECT_EQ(0u, none->getTotalSize());
  EXPECT_TRUE(log.contains("assertion failed for 'mem_block_ptr->base_ptr_'"));
  // A failed first pool is not final: a small request still creates one, sized from the request as
  // 16 x 1 atoms.
  EXPECT_NE(nullptr, none->alloc(24, nullptr));
  EXPECT_EQ(16u * 24, none->getTotalSize());
}

// Random allocations, releases and resizes against a shadow map: live blocks never overlap,
// their contents survive, and every class balances at the end.
TEST(AllocatorTriple, ModelTestKeepsLiveBlocksDisjointAndIntact) {
  vexo_test::LogCapture log;
  // The 4800-byte first pool is small for this load, so the run also exercises growth. The fixed
  // seed makes a failure repeatable.
  AllocPtr a = Allocator::createDynamic(24, 200, false);
  struct live_t {
    size_t n;
    size_t real;
    uint8_t tag;
  };
  // Keyed by address and ordered, which is what lets the overlap check find neighbours.
  std::map<uint8_t*, live_t> live;
  std::mt19937 rng(12345);
  auto fill = [](uint8_t* p, size_t n, uint8_t tag) { memset(p, tag, n); };
  auto intact = [](const uint8_t* p, size_t n, uint8_t tag) {
    for (size_t i = 0; i < n; ++i)
      if (p[i] != tag) return false;
    return true;
  };
  // Live blocks are already disjoint, so comparing with the next and previous one is enough. The
  // block itself must not be in the map yet, or it would be found as its own neighbour.
  auto check_disjoint = [&](uint8_t* p, size_t real) {
    auto it = live.lower_bound(p);
    if (it != live.end()) {
      ASSERT_LE(p + real, it->first) << "overlaps the next live block";
    }
    if (it != live.begin()) {
      --it;
      ASSERT_LE(it->first + it->second.real, p) << "overlaps the previous live block";
    }
  };
  uint8_t next_tag = 1;
  for (int op = 0; op < 20000; ++op) {
    // Out of ten values, 0 to 4 allocate, 5 to 7 release and 8 to 9 resize; an empty map forces an
    // allocation.
    int kind = static_cast<int>(rng() % 10);
    if (live.empty() || kind < 5) {
      size_t n = (rng() % 4 == 0) ? rng() % 5000 : rng() % 300;
      size_t real = 0;
      uint8_t* p = static_cast<uint8_t*>(a->alloc(n, &real));
      ASSERT_NE(nullptr, p);
      ASSERT_GE(real, n);
      ASSERT_EQ(real, a->getCapacity(p));
      check_disjoint(p, real);
      uint8_t tag = next_tag++;
      // The whole capacity is filled, not just the bytes asked for, so damage to the slack shows
      // too.
      fill(p, real, tag);
      live[p] = live_t{n, real, tag};
    } else {
      auto it = live.begin();
      std::advance(it, rng() % live.size());
      uint8_t* p = it->first;
      live_t v = it->second;
      ASSERT_TRUE(intact(p, v.real, v.tag));
      // The entry goes before the release or resize, since realloc may return the same address.
      live.erase(it);
      if (kind < 8) {
        a->qfree(p);
      } else {
        // At least 1, because a resize to 0 would release the block and return null.
        size_t n = rng() % 2000 + 1;
        size_t real = 0;
        uint8_t* q = static_cast<uint8_t*>(a->realloc(p, n, &real));
        ASSERT_NE(nullptr, q);
        ASSERT_GE(real, n);
        // Contents are kept only up to the smaller of the two capacities. The refill below tags
        // the bytes gained by growing.
        ASSERT_TRUE(intact(q, qel_min(v.real, real), v.tag));
        check_disjoint(q, real);
        fill(q, real, v.tag);
        live[q] = live_t{n, real, v.tag};
      }
    }
  }
  for (auto& e : live) {
    ASSERT_TRUE(intact(e.first, e.second.real, e.second.tag));
    a->qfree(e.first);
  }
  std::vector<AllocStat> stats;
  a->getStat(stats);
  for (const AllocStat& s : stats) EXPECT_EQ(0u, s.currentAlloc()) << "class of " << s.chunk_size_;
  // Only the buddy-class checks may fire; nothing was refused or misused.
  size_t asserts = log.count("assertion failed");
  // The shortened text matches each check that starts with this call, whatever its arguments.
  size_t buddy_checks = log.count("assertion failed for '_get_block_pos(");
  EXPECT_EQ(asserts, buddy_checks);
}

// Eight threads share one thread-safe allocator of each kind; each checks its own blocks.
TEST(AllocatorThreads, ThreadSafeAllocatorsServeEightThreads) {
  // Eight threads holding up to 40 chunks each can need 320, five times the pool of 64, so growth
  // can happen while other threads allocate and release.
  AllocPtr chunk = Allocator::createChunk(72, 64, true);
  AllocPtr triple = Allocator::createDynamic(24, 500, true);
  std::atomic<int> failures{0};
  auto worker = [&](int id) {
    std::mt19937 rng(id);
    std::vector<std::pair<uint8_t*, size_t>> mine_c, mine_t;
    for (int i = 0; i < 3000; ++i) {
      if (mine_c.size() < 40 && rng() % 2) {
        uint8_t* p = static_cast<uint8_t*>(chunk->alloc(72, nullptr));
        if (!p) { ++failures; continue; }
        // Each thread writes its own id, 1 to 8, so a byte changed by another thread no longer
        // matches.
        memset(p, id, 72);
        mine_c.emplace_back(p, 72);
      } else if (!mine_c.empty()) {
        auto e = mine_c.back();
        mine_c.pop_back();
        for (size_t k = 0; k < e.second; ++k)
          if (e.first[k] != id) { ++failures; break; }
        chunk->qfree(e.first);
      }
      if (mine_t.size() < 40 && rng() % 2) {
        size_t real = 0;
        uint8_t* p = static_cast<uint8_t*>(triple->alloc(rng() % 600, &real));
        if (!p) { ++failures; continue; }
        memset(p, id, real);
        mine_t.emplace_back(p, real);
      } else if (!mine_t.empty()) {
        // Releasing at random positions, rather than newest first as with the chunks, varies the
        // order in which neighbours become free to merge.
        size_t idx = rng() % mine_t.size();
        auto e = mine_t[idx];
        mine_t.erase(mine_t.begin() + idx);
        for (size_t k = 0; k < e.second; ++k)
          if (e.first[k] != id) { ++failures; break; }
        triple->qfree(e.first);
      }
    }
    // Each thread gives back what it still holds, which the zero counts after the join depend on.
    for (auto& e : mine_c) chunk->qfree(e.first);
    for (auto& e : mine_t) triple->qfree(e.first);
  };
  std::vector<std::thread> threads;
  for (int id = 1; id <= 8; ++id) threads.emplace_back(worker, id);
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(0u, stat_of(*chunk, 72).currentAlloc());
  std::vector<AllocStat> stats;
  triple->getStat(stats);
  for (const AllocStat& s : stats) EXPECT_EQ(0u, s.currentAlloc());
}

}  // namespace
