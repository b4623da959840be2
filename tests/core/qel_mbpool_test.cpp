// Tests of the block pool: size pools and the heap fallback, per-site counters, raw memory
// with its header, statistics, fromFile on temporary files, and many threads acquiring and
// releasing blocks at once.
#include "qel/qel_mbpool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace {

using qel::AllocStat;
using qel::BlockPool;
using qel::DataBlock;
using qel::RefBlock;

// Created minus destroyed is the number of a site's blocks still alive, which is what the tests
// compare.
struct counts_t {
  long created;
  long destroyed;
};

// Looks the site up by name in the object monitor and takes the first row. A name with no row
// reads as 0 and 0, so a site nothing was counted on compares like one whose blocks have all gone.
counts_t counts(const char* name) {
  std::vector<qel::ObjectMonitor::object_stat> rows;
  qel::Singleton<qel::ObjectMonitor, qel::MutexNull>::instance()->get_objects(name, rows);
  if (rows.empty()) return counts_t{0, 0};
  return counts_t{static_cast<long>(rows[0].created), static_cast<long>(rows[0].destroyed)};
}

// The heap's entry stands last, after those of the size pools, so back() finds it even in a pool
// to which no size pool was added.
AllocStat heap_stat(const BlockPool& pool) {
  std::vector<AllocStat> v;
  pool.getStat(v);
  return v.back();
}

// The pool the static acquire_dblock draws from. It lives as long as the process and its counters
// carry over from test to test, so a test must compare with a value taken beforehand.
BlockPool& global_pool() { return *qel::Singleton<BlockPool, qel::Mutex>::instance(); }

TEST(BlockPool, HeapBlocksAreExactAndCountedPerSite) {
  // Each test counts on a site name of its own, so blocks of other tests do not enter its numbers.
  static qel::ObjectCounter site("mbpool_test_site");
  BlockPool& pool = global_pool();
  uint32_t heap_before = heap_stat(pool).chunk_alloc_times_;
  {
    RefBlock b = BlockPool::acquire_dblock(100, site);
    EXPECT_EQ(100u, b.capacity());
    EXPECT_EQ(0u, b.length());
    EXPECT_EQ(0u, b.prespace());
    EXPECT_TRUE(b.is_fullown());
    EXPECT_EQ(heap_before + 1, heap_stat(pool).chunk_alloc_times_);
    counts_t c = counts("mbpool_test_site");
    EXPECT_EQ(1, c.created - c.destroyed);
  }
  counts_t c = counts("mbpool_test_site");
  EXPECT_EQ(c.created, c.destroyed);
}

TEST(BlockPool, NothingAskedGivesNothingAndCountsNothing) {
  static qel::ObjectCounter site("mbpool_zero_site");
  BlockPool pool;
  // With no size pool added, a request for 0 bytes has nowhere to go and gives null without
  // touching a counter. Once a size pool exists the same request is served, as the 0 case of the
  // next test shows.
  EXPECT_EQ(nullptr, pool.acquire(0, site));
  counts_t c = counts("mbpool_zero_site");
  EXPECT_EQ(0, c.created);
  EXPECT_EQ(0, c.destroyed);
  EXPECT_EQ(0u, heap_stat(pool).chunk_alloc_times_);
  RefBlock b = BlockPool::acquire_dblock(0, site);
  EXPECT_EQ(0u, b.capacity());
  EXPECT_EQ(0u, b.space());
  EXPECT_FALSE(pool.get_v2());
}

TEST(BlockPool, SizePoolsServeWhatFitsAndTheHeapTheRest) {
  static qel::ObjectCounter site("mbpool_sized_site");
  BlockPool pool;
  pool.add_pool(256, 16);
  struct sized_t {
    size_t asked;
    size_t got;
    bool heap;
  };
  // 0 and 200 are rounded up to the 256-byte chunk, and 256 still fits, so the bound is inclusive.
  // 300 is past the largest pool and comes from the heap at exactly the size asked, as does the 32
  // MiB request.
  const sized_t cases[] = {{0, 256, false}, {200, 256, false}, {256, 256, false}, {300, 300, true},
                           {33554432, 33554432, true}};
  for (const sized_t& c : cases) {
    uint32_t heap_before = heap_stat(pool).chunk_alloc_times_;
    DataBlock* block = pool.acquire(c.asked, site);
    ASSERT_NE(nullptr, block) << c.asked;
    // The holder releases the block at the end of each round, which is why the free count below
    // reaches 3 as well.
    RefBlock b(block);
    EXPECT_EQ(c.got, b.capacity()) << c.asked;
    EXPECT_EQ(heap_before + (c.heap ? 1 : 0), heap_stat(pool).chunk_alloc_times_) << c.asked;
  }
  std::vector<AllocStat> v;
  pool.getStat(v);
  // One entry for the size pool and one for the heap, which is told by its chunk size of 0. Of the
  // five cases 0, 200 and 256 went to the pool, 300 and 33554432 to the heap.
  ASSERT_EQ(2u, v.size());
  EXPECT_EQ(256u, v[0].chunk_size_);
  EXPECT_EQ(3u, v[0].chunk_alloc_times_);
  EXPECT_EQ(3u, v[0].chunk_free_times_);
  EXPECT_EQ(0u, v[1].chunk_size_);
  EXPECT_EQ(2u, v[1].chunk_alloc_times_);
}

TEST(BlockPool, TernarySizePoolsAndTheirKeys) {
  vexo_test::LogCapture log;
  BlockPool pool;
  pool.add_pool(128, 8);
  pool.add_pool_v2(24, 1000);  // key 24000
  qel::SmartPtr<qel::Allocator> v2 = pool.get_v2();
  ASSERT_TRUE(v2);
  EXPECT_EQ(1, v2->getAllocatorType());
  pool.add_pool_v2(24, 1000);  // same key: the first stays
  EXPECT_EQ(v2.get(), pool.get_v2().get());

  static qel::ObjectCounter site("mbpool_v2_site");
  RefBlock b(pool.acquire(1000, site));
  // 1000 bytes need 42 atoms (1008 bytes), but the pool hands out 54, so the capacity is 54 * 24 =
  // 1296.
  EXPECT_EQ(1296u, b.capacity());  // 54 atoms of 24 bytes

  // This pool comes out with a total size of 0, which the assertion reports in the log instead of
  // ending the program.
  pool.add_pool_v2(16, 100);
  EXPECT_TRUE(log.contains("{libsrc/libqel/core/qel_mbpool:"));
  EXPECT_TRUE(log.contains("assertion failed for 'v2->getTotalSize() > 0'"));
  // The key is now 1048576 against 24000. get_v2 answers for the pool with the largest key, and
  // gives nothing when that one is of the other kind.
  pool.add_pool(1 << 20, 2);  // a chunk pool now has the largest key
  EXPECT_FALSE(pool.get_v2());
}

TEST(BlockPool, RawHeapMemoryKeepsItsContentsAcrossRealloc) {
  BlockPool pool;
  size_t real = 0;
  uint8_t* p = static_cast<uint8_t*>(pool.qmalloc(10, &real));
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(10u, real);
  memcpy(p, "0123456789", 10);
  uint8_t* q = static_cast<uint8_t*>(pool.realloc(p, 100, &real));
  ASSERT_NE(nullptr, q);
  EXPECT_EQ(100u, real);
  EXPECT_EQ(0, memcmp(q, "0123456789", 10));
  // A new size of 0 frees the memory and returns null, so q must not be freed again afterwards.
  EXPECT_EQ(nullptr, pool.realloc(q, 0, &real));
  AllocStat heap = heap_stat(pool);
  // The growth from 10 to 100 bytes counts neither as an allocation nor as a free: the one
  // allocation is qmalloc's, the one free is that of the realloc to 0.
  EXPECT_EQ(1u, heap.chunk_alloc_times_);
  EXPECT_EQ(1u, heap.chunk_free_times_);
  EXPECT_EQ(nullptr, pool.realloc(nullptr, 0, &real));
  // A null pointer with a size acts as a fresh allocation, and freeing null below does nothing.
  uint8_t* r = static_cast<uint8_t*>(pool.realloc(nullptr, 5, &real));
  ASSERT_NE(nullptr, r);
  pool.qfree(r);
  pool.qfree(nullptr);
}

TEST(BlockPool, RawPoolMemoryMovesBetweenSizePools) {
  BlockPool pool;
  pool.add_pool(64, 4);
  pool.add_pool(256, 4);
  size_t real = 0;
  uint8_t* p = static_cast<uint8_t*>(pool.qmalloc(20, &real));
  // 20 bytes and the 8-byte header make 28, which the 64-byte chunk holds; the caller is told of
  // the whole 64 - 8 = 56.
  EXPECT_EQ(56u, real);  // 64-byte chunk less the header
  memcpy(p, "twenty bytes of data", 20);
  EXPECT_EQ(p, pool.realloc(p, 50, &real));  // same pool: in place
  EXPECT_EQ(56u, real);
  // 200 + 8 = 208 no longer fits 64, so the bytes are copied to a 256-byte chunk and the old chunk
  // goes back to its pool.
  uint8_t* q = static_cast<uint8_t*>(pool.realloc(p, 200, &real));
  ASSERT_NE(nullptr, q);
  EXPECT_EQ(248u, real);
  EXPECT_EQ(0, memcmp(q, "twenty bytes of data", 20));
  // 1000 + 8 is past the larger pool too. The heap reports the size asked, not a rounded one.
  uint8_t* h = static_cast<uint8_t*>(pool.realloc(q, 1000, &real));  // to the heap
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(1000u, real);
  EXPECT_EQ(0, memcmp(h, "twenty bytes of data", 20));
  // One free is enough for all three entries to reach 0, since each move gave the earlier chunk
  // back. Freeing p or q here would be a double free.
  pool.qfree(h);
  std::vector<AllocStat> v;
  pool.getStat(v);
  ASSERT_EQ(3u, v.size());
  EXPECT_EQ(0u, v[0].currentAlloc());
  EXPECT_EQ(0u, v[1].currentAlloc());
  EXPECT_EQ(0u, v[2].currentAlloc());
}

TEST(BlockPool, SizesThatWouldWrapAreRefused) {
  BlockPool pool;
  pool.add_pool(64, 4);
  // With the 8-byte header added, SIZE_MAX - 3 wraps to 4 and SIZE_MAX to 7, which would look like
  // requests the 64-byte pool can serve.
  EXPECT_EQ(nullptr, pool.qmalloc(SIZE_MAX - 3, nullptr));
  EXPECT_EQ(nullptr, pool.qmalloc(SIZE_MAX, nullptr));
  // 8 + 8 bytes come from the 64-byte pool and 100 + 8 from the heap, so both paths of realloc
  // meet a size that wraps; SIZE_MAX - 7 and the header give exactly 0.
  void* p = pool.qmalloc(8, nullptr);
  void* h = pool.qmalloc(100, nullptr);
  EXPECT_EQ(nullptr, pool.realloc(p, SIZE_MAX - 7, nullptr));
  EXPECT_EQ(nullptr, pool.realloc(h, SIZE_MAX, nullptr));
  memset(p, 1, 8);  // both still valid
  memset(h, 1, 100);
  // A refused realloc leaves the old memory with the caller, who still has to free it.
  pool.qfree(p);
  pool.qfree(h);
  EXPECT_EQ(0u, heap_stat(pool).currentAlloc());
}

// A temporary folder removed with everything in it.
class FromFile : public ::testing::Test {
 protected:
  // mkdtemp writes the final name over the X's, so the template must be a writable array.
  void SetUp() override {
    char tmpl[] = "/tmp/qel_mbpool_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
  }
  // rmdir removes an empty folder only, so the files go first. Files not made through make() are
  // not known here.
  void TearDown() override {
    for (const std::string& f : files_) unlink(f.c_str());
    rmdir(dir_.c_str());
  }
  // Writes the bytes, then sets the file's length if a size is given; -1 leaves it as written.
  // Growing by ftruncate gives a file of zeros without writing them, which keeps the 64 MiB cases
  // cheap.
  std::string make(const char* name, const std::string& bytes, off_t size = -1) {
    std::string path = dir_ + "/" + name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(static_cast<ssize_t>(bytes.size()), write(fd, bytes.data(), bytes.size()));
    if (size >= 0) {
      EXPECT_EQ(0, ftruncate(fd, size));
    }
    close(fd);
    files_.push_back(path);
    return path;
  }

  std::string dir_;
  std::vector<std::string> files_;
};

TEST_F(FromFile, ReadsTheWholeFileIntoANewBlock) {
  static qel::ObjectCounter old_site("mbpool_old_block");
  // fromFile counts its blocks under this name for every caller, so the test compares the number
  // alive before and after.
  counts_t before = counts("fromFile");
  RefBlock out = BlockPool::acquire_dblock(10, old_site);
  EXPECT_EQ(0, qel::fromFile(out, make("five", "hello").c_str(), 0));
  EXPECT_EQ(5u, out.length());
  EXPECT_EQ(0, memcmp(out.rd_ptr(), "hello", 5));
  counts_t old = counts("mbpool_old_block");
  EXPECT_EQ(old.created, old.destroyed);  // the previous block was released
  counts_t after = counts("fromFile");
  EXPECT_EQ(1, (after.created - after.destroyed) - (before.created - before.destroyed));
}

TEST_F(FromFile, ReportsEachFailureWithItsOwnCode) {
  static qel::ObjectCounter kept_site("mbpool_kept_block");
  RefBlock out = BlockPool::acquire_dblock(4, kept_site);
  // Known contents, to show that a failure to open and a file too large leave the caller's block
  // alone.
  out.copy("keep", 4);
  EXPECT_EQ(-1, qel::fromFile(out, (dir_ + "/missing").c_str(), 0));
  EXPECT_EQ(-1, qel::fromFile(out, "", 0));
  // 67108865 is one byte over the limit of 64 * 1024 * 1024; the file of exactly 67108864 bytes
  // further down is accepted.
  EXPECT_EQ(-2, qel::fromFile(out, make("huge", "", 67108865).c_str(), 0));
  EXPECT_EQ(4u, out.length());  // unchanged by -1 and -2
  // Unlike -1 and -2, this failure does not keep the old block: the holder comes back with a
  // capacity of 0.
  EXPECT_EQ(-3, qel::fromFile(out, make("empty", "").c_str(), 0));
  EXPECT_EQ(0u, out.capacity());
  // A directory opens but does not read (file systems that report its size as 0 say -3).
  struct stat dir_stat;
  ASSERT_EQ(0, stat(dir_.c_str(), &dir_stat));
  EXPECT_EQ(dir_stat.st_size > 0 ? -4 : -3, qel::fromFile(out, dir_.c_str(), 0));
  std::string limit = make("limit", "", 67108864);
  EXPECT_EQ(0, qel::fromFile(out, limit.c_str(), 0));
  EXPECT_EQ(67108864u, out.length());
}

// Eight threads acquire blocks from the singleton and from size pools, write them, and hand
// half of them to the next thread to release; every count balances at the end.
TEST(BlockPoolThreads, EightThreadsAcquireAndReleaseConcurrently) {
  static qel::ObjectCounter site("mbpool_threads_site");
  BlockPool sized;
  sized.add_pool(128, 64);
  sized.add_pool_v2(24, 2000);
  const int kThreads = 8;
  struct mailbox_t {
    std::mutex mutex;
    std::deque<RefBlock> blocks;
  };
  std::vector<mailbox_t> boxes(kThreads);
  std::atomic<int> failures{0};
  std::atomic<int> finished{0};
  std::mutex done_mutex;
  std::condition_variable done_cv;
  // Odd rounds take from the singleton and pass the block on, even rounds take from the sized pool
  // and release it on the same thread.
  auto worker = [&](int id) {
    unsigned seed = static_cast<unsigned>(id) * 7919u;
    // A generator per thread, seeded from its id: the sizes are repeatable and the threads share
    // no state for them.
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    for (int i = 0; i < 2000; ++i) {
      size_t n = next() % 3000 + 1;
      RefBlock b = (i % 2) ? BlockPool::acquire_dblock(n, site) : RefBlock(sized.acquire(n, site));
      if (b.space() < n) { ++failures; continue; }
      memset(b.wr_ptr_cow(), id, n);
      // Moves the write position past the n bytes. Without it length() would stay 0 and the
      // receiver would check nothing.
      b.wr_ptr(static_cast<int>(n));
      void* raw = sized.qmalloc(next() % 500, nullptr);
      if (!raw) ++failures;
      sized.qfree(raw);
      if (i % 2) {
        std::lock_guard<std::mutex> guard(boxes[(id + 1) % kThreads].mutex);
        boxes[(id + 1) % kThreads].blocks.push_back(std::move(b));
      }
      // The blocks are swapped out under the lock, then checked and released without it, so the
      // sender is not held up.
      std::deque<RefBlock> mine;
      {
        std::lock_guard<std::mutex> guard(boxes[id].mutex);
        mine.swap(boxes[id].blocks);
      }
      // A block in this mailbox was filled by the thread before: thread 3 expects bytes of 2,
      // thread 0 bytes of 7.
      for (const RefBlock& r : mine) {
        const uint8_t* p = r.rd_ptr();
        for (size_t k = 0; k < r.length(); ++k)
          if (p[k] != (id + kThreads - 1) % kThreads) { ++failures; break; }
      }
    }
    std::lock_guard<std::mutex> guard(done_mutex);
    ++finished;
    done_cv.notify_all();
  };
  std::vector<std::thread> threads;
  for (int id = 0; id < kThreads; ++id) threads.emplace_back(worker, id);
  {
    std::unique_lock<std::mutex> lock(done_mutex);
    EXPECT_TRUE(done_cv.wait_for(lock, std::chrono::seconds(120), [&] { return finished == kThreads; }));
  }
  for (auto& t : threads) t.join();
  // A thread may finish before its neighbour has sent the last blocks. Those still lie in the
  // mailbox and must go before the counts are compared.
  for (mailbox_t& box : boxes) box.blocks.clear();
  EXPECT_EQ(0, failures.load());
  counts_t c = counts("mbpool_threads_site");
  // One block a round makes 8 * 2000 = 16000. The raw memory is taken without a site and does not
  // count here.
  EXPECT_EQ(kThreads * 2000, c.created);
  EXPECT_EQ(c.created, c.destroyed);
  std::vector<AllocStat> v;
  sized.getStat(v);
  for (const AllocStat& s : v) EXPECT_EQ(0u, s.currentAlloc()) << s.chunk_size_;
}

}  // namespace
