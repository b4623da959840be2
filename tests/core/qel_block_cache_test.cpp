// qel::BlockCache: which block sizes it serves and how it sizes them, reuse on the owning thread,
// its limit, release on other threads, the idle rule, and a reactor's cache over a long bulk
// transfer giving the heap back.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "libqel/core/qel_block_cache.h"
#include "qel/qel_counter.h"
#include "qel/qel_handler.h"
#include "qel/qel_log.h"
#include "qel/qel_mbpool.h"
#include "qel/qel_reactor.h"
#include "support/heap_use.h"
#include "support/stream_recorder.h"
#include "support/wait_for.h"

namespace {

using qel::BlockCache;
using qel::BlockPool;
using qel::RefBlock;
using qel::SmartPtr;
using vexo_test::on_reactor;
using vexo_test::waitFor;

qel::ObjectCounter& counter() {
  static qel::ObjectCounter c("qel_block_cache_test");
  return c;
}

RefBlock acquire(size_t size) { return BlockPool::acquire_dblock(size, counter()); }

// A cache installed on the test thread for the test's length, as a reactor installs its own.
class BlockCacheTest : public ::testing::Test {
 protected:
  void install(size_t limit, size_t large_limit = BlockCache::LARGE_LIMIT) {
    cache_ = new BlockCache(limit, large_limit);
    outer_ = BlockCache::install(cache_.get());
  }
  void SetUp() override { install(BlockCache::DEFAULT_LIMIT); }
  void TearDown() override { BlockCache::install(outer_); }

  SmartPtr<BlockCache> cache_;
  BlockCache* outer_ = nullptr;
};

// The cache gives a buffer of a whole number of grains, and the block's capacity is all of it
// (what a write queue weighs the block by); a block from the heap has the size asked for.
TEST_F(BlockCacheTest, ServesLargeSizesInWholeGrains) {
  struct Case {
    size_t asked;
    size_t held;  // in the cache once released: the buffer's size (0: from the heap)
  };
  const Case cases[] = {
      {100, 0},                   // small blocks come from the heap
      {4096, 0},                  // a socket's 4 KiB read block too
      {4097, 8192},
      {65536, 65536},             // a bulk writer's block
      {65536 + 16, 69632},        // a 64 KiB read room with its head room
      {1u << 20, 1u << 20},
      {(1u << 20) + 1, (1u << 20) + (256u << 10)},  // beyond 1 MiB, in quarters of a MiB
      {(4u << 20) + 10, (4u << 20) + (256u << 10)},  // a 4 MiB message's packet
      {BlockCache::MAX_SIZE, BlockCache::MAX_SIZE},   // a packet at a stream's cap
      {BlockCache::MAX_SIZE + 1, 0},                  // beyond: heap
  };
  for (const Case& c : cases) {
    cache_->clear();
    {
      RefBlock b = acquire(c.asked);
      EXPECT_EQ(c.held != 0 ? c.held : c.asked, b.capacity()) << c.asked;
    }
    EXPECT_EQ(c.held, cache_->held()) << c.asked;
  }
}

TEST_F(BlockCacheTest, ReleasedBufferIsHandedOutAgainForItsGrain) {
  const uint8_t* first;
  {
    RefBlock b = acquire(65536);
    first = b.base_ptr();
  }
  RefBlock other_grain = acquire(65536 + 4096);
  EXPECT_NE(first, other_grain.base_ptr());
  RefBlock same_grain = acquire(65536 - 100);
  EXPECT_EQ(first, same_grain.base_ptr());
  EXPECT_EQ(65536u, same_grain.capacity());
}

TEST_F(BlockCacheTest, HoldsNoMoreThanItsLimit) {
  TearDown();
  install(3 * 65536);
  {
    std::vector<RefBlock> blocks;
    for (int i = 0; i < 5; ++i) blocks.push_back(acquire(65536));
  }
  EXPECT_EQ(3u * 65536, cache_->held());
}

// Buffers above 1 MiB are reused like the smaller ones, within a bound of their own that does
// not eat into the smaller ones' limit, and go back to the heap after an idle period.
TEST_F(BlockCacheTest, LargeBuffersAreReusedWithinTheirOwnBoundAndGoWhenIdle) {
  TearDown();
  install(65536, 10u << 20);
  const uint8_t* middle;  // in its bin last, whichever end the vector is destroyed from
  {
    std::vector<RefBlock> blocks;
    for (int i = 0; i < 3; ++i) blocks.push_back(acquire(4u << 20));
    middle = blocks[1].base_ptr();
    RefBlock small = acquire(65536);
  }
  EXPECT_EQ((8u << 20) + 65536, cache_->held());  // two of the three 4 MiB buffers, and the small one
  {
    RefBlock again = acquire((4u << 20) - 100);
    EXPECT_EQ(4u << 20, again.capacity());
    EXPECT_EQ(middle, again.base_ptr());
    EXPECT_EQ((4u << 20) + 65536, cache_->held());
  }
  EXPECT_TRUE(cache_->tick());   // drawn from since the last tick: kept
  EXPECT_FALSE(cache_->tick());  // a whole idle period: everything goes
  EXPECT_EQ(0u, cache_->held());
}

// A packet handed to a worker is often let go there: its buffer comes back to the owning thread's
// next alloc of its size instead of going to the heap, and an idle period gives it back too.
TEST_F(BlockCacheTest, BufferReleasedOnAnotherThreadComesBackToItsCache) {
  for (size_t size : {size_t(65536), size_t(4u << 20)}) {
    cache_->clear();
    RefBlock b = acquire(size);
    ASSERT_EQ(size, b.capacity());
    const uint8_t* buffer = b.rd_ptr();
    std::thread([block = std::move(b)]() mutable { block = RefBlock(); }).join();
    EXPECT_EQ(0u, cache_->held()) << size;  // not in a bin before the owning thread takes it
    EXPECT_EQ(size, cache_->returned()) << size;
    RefBlock again = acquire(size);
    EXPECT_EQ(buffer, again.rd_ptr()) << size;
    EXPECT_EQ(0u, cache_->returned()) << size;
  }
  RefBlock b = acquire(65536);
  std::thread([block = std::move(b)]() mutable { block = RefBlock(); }).join();
  EXPECT_TRUE(cache_->tick());   // drawn from since the last tick: kept
  EXPECT_FALSE(cache_->tick());  // a whole idle period: the returned buffer goes as well
  RefBlock fresh = acquire(65536);  // nothing parked is handed out after the idle period
  EXPECT_EQ(0u, cache_->held());
}

// What other threads return is bounded: beyond the limit a buffer goes to the heap.
TEST_F(BlockCacheTest, BuffersReturnedFromOtherThreadsStayWithinTheLimit) {
  TearDown();
  install(BlockCache::DEFAULT_LIMIT, 8u << 20);
  std::vector<RefBlock> blocks;
  for (int i = 0; i < 4; ++i) blocks.push_back(acquire(4u << 20));
  std::thread([&blocks]() { blocks.clear(); }).join();
  std::vector<RefBlock> again;
  for (int i = 0; i < 4; ++i) again.push_back(acquire(4u << 20));
  again.clear();  // on the owning thread: into the bins up to the large limit
  EXPECT_LE(cache_->held(), size_t(8u << 20));
  EXPECT_GT(cache_->held(), 0u);
}

TEST_F(BlockCacheTest, BufferOutlivesItsCache) {
  RefBlock b = acquire(65536);
  ASSERT_EQ(65536u, b.capacity());
  TearDown();
  cache_ = nullptr;  // the block's reference keeps the cache until the block goes
  b.copy("x", 1);
  b = RefBlock();
  SetUp();
}

TEST_F(BlockCacheTest, IdlePeriodGivesEveryBufferBack) {
  struct Case {
    const char* name;
    bool drawn_between_ticks;
    bool held_after;
  };
  const Case cases[] = {
      {"idle for a whole period", false, false},
      {"drawn from in the period", true, true},
  };
  for (const Case& c : cases) {
    cache_->clear();
    { RefBlock b = acquire(65536); }
    ASSERT_EQ(65536u, cache_->held()) << c.name;
    EXPECT_TRUE(cache_->tick()) << c.name;  // drawn from since the last tick: kept
    if (c.drawn_between_ticks) { RefBlock b = acquire(65536); }
    EXPECT_EQ(c.held_after, cache_->tick()) << c.name;
    EXPECT_EQ(c.held_after ? 65536u : 0u, cache_->held()) << c.name;
  }
}

// Counts what arrives.
class CountingSink : public qel::IStream {
 public:
  explicit CountingSink(std::atomic<size_t>* received) : received_(received) {}
  void on_read(RefBlock& data, const qel::Any&) override { *received_ += data.length(); }

 private:
  std::atomic<size_t>* received_;
};

class ReactorBlockCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qlg_setlevel(3);
    reactor_ = new qel::Reactor("cache-test");
    ASSERT_EQ(reactor_->start(false), 0);
  }
  void TearDown() override {
    on_reactor(reactor_, [this] {
      if (client_) client_->close();
      if (acceptor_) acceptor_->close();
    });
    reactor_->stop();
  }
  // A Tcp client on the reactor connected to a counting server on the same reactor.
  bool connect() {
    std::atomic<unsigned short> port{0};
    on_reactor(reactor_, [&] {
      acceptor_ = new qel::Acceptor(reactor_, [this]() -> qel::Tcp* {
        qel::Tcp* tcp = new qel::Tcp(reactor_, 16);
        tcp->link(SmartPtr<qel::IStream>(new CountingSink(&received_)));
        return tcp;
      });
      acceptor_->listen("127.0.0.1", 0, [&](unsigned short p) { port = p; });
    });
    if (!waitFor([&] { return port.load() != 0; })) return false;
    on_reactor(reactor_, [&] {
      client_ = new qel::Tcp(reactor_, 16);
      client_->link(SmartPtr<qel::IStream>(new qel::IStream));
      client_->connect("127.0.0.1", port.load());
    });
    return waitFor([&] {
      bool open = false;
      on_reactor(reactor_, [&] { open = client_->remote_addr().sa.sa_family != 0; });
      return open;
    });
  }

  SmartPtr<qel::Reactor> reactor_;
  SmartPtr<qel::Acceptor> acceptor_;
  SmartPtr<qel::Tcp> client_;
  std::atomic<size_t> received_{0};
};

TEST_F(ReactorBlockCacheTest, LoopThreadReusesItsLargeBlocks) {
  const uint8_t* first = nullptr;
  const uint8_t* again = nullptr;
  on_reactor(reactor_, [&] {
    { RefBlock b = acquire(65536); first = b.base_ptr(); }
    RefBlock b = acquire(65536);
    again = b.base_ptr();
  });
  EXPECT_EQ(first, again);
  // Off the loop thread, blocks are the heap's.
  EXPECT_EQ(nullptr, BlockCache::current());
}

// A reactor that was stopped and started again empties its cache when idle, as on its first run:
// the loop's end stopped the ticks, and the next run asks for them again.
TEST_F(ReactorBlockCacheTest, EmptiesWhenIdleAfterARestart) {
  auto use_two_large = [this] {
    on_reactor(reactor_, [] {
      RefBlock a = acquire(64u << 20);
      RefBlock b = acquire(64u << 20);
    });
  };
  auto held = [this] {
    size_t bytes = 0;
    on_reactor(reactor_, [&] { bytes = BlockCache::current()->held(); });
    return bytes;
  };
  use_two_large();
  reactor_->stop();
  ASSERT_EQ(reactor_->start(false), 0);
  use_two_large();
  EXPECT_GT(held(), size_t(64u << 20));
  // One to two ticks of the real timer.
  EXPECT_TRUE(waitFor([&] { return held() == 0; }, 6 * BlockCache::TICK_MSEC)) << held() << " bytes still held";
}

// The heap a bulk transfer used is the process's again once the reactor's cache has been idle
// for one period (two ticks with nothing drawn, driven here instead of waited for).
TEST_F(ReactorBlockCacheTest, HeapReturnsAfterBulkTransferAndIdlePeriod) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator does not keep glibc's heap figures";
#endif
  ASSERT_TRUE(connect());
  const size_t kBlock = 64u << 10;
  const size_t kRound = 16u << 20;
  const size_t kTotal = 1u << 30;
  const size_t before = vexo_test::heap_in_use();
  static const std::vector<char> bytes(kBlock, 'x');
  for (size_t sent = 0; sent < kTotal; sent += kRound) {
    on_reactor(reactor_, [&] {
      for (size_t n = 0; n < kRound; n += kBlock) {
        RefBlock b = acquire(kBlock);
        b.copy(bytes.data(), kBlock);
        client_->write(b, qel::IStream::ISTREAM_WRITEOPT_DEFAULT);
      }
    });
    ASSERT_TRUE(waitFor([&] { return received_.load() >= sent + kRound; }, 60000)) << received_.load();
  }
  EXPECT_EQ(kTotal, received_.load());
  on_reactor(reactor_, [&] {
    BlockCache::current()->tick();
    BlockCache::current()->tick();
  });
  const size_t after = vexo_test::heap_in_use();
  const size_t kSlack = 2u << 20;
  EXPECT_LE(after, before + kSlack) << "before " << before << " after " << after;
}

}  // namespace
