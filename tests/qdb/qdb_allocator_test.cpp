// The qdb page allocator: which requests share an ordinary page and which get one of their own,
// address alignment, sizes beyond the page size field, and where pages go back to.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "qel/qdb_rdb.h"
#include "qel/qel_allocator.h"

namespace {

// What a recording allocator saw; lives outside it so that it can be read after the allocator is
// gone.
struct Record {
  std::vector<size_t> allocs;
  std::vector<void*> blocks;
  size_t frees = 0;
  bool destroyed = false;
};

// Heap memory through the allocator interface, each call recorded. Blocks are handed out 16 bytes
// past a page boundary: an odd multiple of 16, so that aligning an offset instead of an address
// shows, and never where a page-aligned block would fit in what follows.
class RecordingAllocator : public qel::Allocator {
 public:
  explicit RecordingAllocator(Record* record) : record_(record) {}
  ~RecordingAllocator() override { record_->destroyed = true; }

  size_t getTotalSize() const override { return 0; }
  void getStat(std::vector<qel::AllocStat>&) const override {}
  size_t getCapacity(void*) const override { return 0; }
  void* alloc(size_t n, size_t* real) override {
    EXPECT_FALSE(record_->destroyed);
    void* memory = nullptr;
    if (posix_memalign(&memory, 4096, n + 64) != 0) return nullptr;
    char* base = static_cast<char*>(memory);
    record_->allocs.push_back(n);
    record_->blocks.push_back(base + 16);
    if (real) *real = n;
    return base + 16;
  }
  void qfree(void* p) override {
    EXPECT_FALSE(record_->destroyed);
    if (p == nullptr) return;
    ++record_->frees;
    free(static_cast<char*>(p) - 16);
  }
  void* realloc(void*, size_t, size_t*) override { return nullptr; }
  int getAllocatorType() const override { return 0; }

 private:
  Record* record_;
};

bool inside(const void* p, size_t n, const void* block, size_t block_size) {
  const char* c = static_cast<const char*>(p);
  const char* b = static_cast<const char*>(block);
  return c >= b && c + n <= b + block_size;
}

TEST(QdbAllocator, HalfAPageSharesTheOrdinaryPageAndMoreGetsAPageOfItsOwn) {
  Record record;
  qel::SmartPtr<qel::Allocator> from = new RecordingAllocator(&record);
  qdb_allocator_t* a = qdb_allocator_create(4096, from.get());
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(record.allocs, (std::vector<size_t>{32}));

  void* half = qdb_allocator_malloc(a, 2048, 1);
  ASSERT_NE(half, nullptr);
  ASSERT_EQ(record.allocs.size(), 2u);
  EXPECT_EQ(record.allocs[1], 4096u);
  void* page = record.blocks[1];
  EXPECT_EQ(static_cast<char*>(half), static_cast<char*>(page) + 24);

  // One byte more than half: a page of its own.
  void* big = qdb_allocator_malloc(a, 2049, 1);
  ASSERT_NE(big, nullptr);
  ASSERT_EQ(record.allocs.size(), 3u);
  EXPECT_GE(record.allocs[2], 2049u + 24u);
  EXPECT_TRUE(inside(big, 2049, record.blocks[2], record.allocs[2]));

  // The ordinary page stays the current one.
  void* small = qdb_allocator_malloc(a, 100, 8);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(record.allocs.size(), 3u);
  EXPECT_TRUE(inside(small, 100, page, 4096));
  EXPECT_GE(static_cast<char*>(small), static_cast<char*>(half) + 2048);

  // What no longer fits the current page starts a new ordinary page.
  void* rest = qdb_allocator_malloc(a, 2000, 1);
  ASSERT_NE(rest, nullptr);
  ASSERT_EQ(record.allocs.size(), 4u);
  EXPECT_EQ(record.allocs[3], 4096u);

  // Everything is writable at once: the blocks do not overlap.
  memset(half, 1, 2048);
  memset(big, 2, 2049);
  memset(small, 3, 100);
  memset(rest, 4, 2000);
  EXPECT_EQ(static_cast<unsigned char*>(half)[2047], 1);
  EXPECT_EQ(static_cast<unsigned char*>(small)[0], 3);

  qdb_allocator_destory(a);
  EXPECT_EQ(record.frees, record.allocs.size());
  EXPECT_EQ(from->__get_ref_count(), 1);
}

TEST(QdbAllocator, BlocksAreAlignedByAddressAndDoNotOverlap) {
  Record record;
  qel::SmartPtr<qel::Allocator> from = new RecordingAllocator(&record);
  qdb_allocator_t* a = qdb_allocator_create(4096, from.get());
  std::vector<char*> blocks;
  for (size_t alignment : {64, 64, 1, 64, 16, 0, 64}) {
    char* p = static_cast<char*>(qdb_allocator_malloc(a, 10, alignment));
    ASSERT_NE(p, nullptr);
    if (alignment > 1) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u) << alignment;
    }
    if (!blocks.empty()) {
      EXPECT_GE(p, blocks.back() + 10);
    }
    blocks.push_back(p);
  }
  EXPECT_EQ(record.allocs.size(), 2u);  // the record and one page

  // A block that fits behind the header only when its alignment is ignored gets its own page.
  char* wide = static_cast<char*>(qdb_allocator_malloc(a, 2048, 4096));
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(wide) % 4096, 0u);
  ASSERT_EQ(record.allocs.size(), 3u);
  EXPECT_TRUE(inside(wide, 2048, record.blocks[2], record.allocs[2]));
  memset(wide, 0, 2048);
  qdb_allocator_destory(a);
  EXPECT_EQ(record.frees, record.allocs.size());
}

TEST(QdbAllocator, SizesBeyondThePageSizeFieldGiveNull) {
  Record record;
  qel::SmartPtr<qel::Allocator> from = new RecordingAllocator(&record);
  qdb_allocator_t* a = qdb_allocator_create(4096, from.get());
  EXPECT_EQ(qdb_allocator_malloc(a, UINT32_MAX, 1), nullptr);
  EXPECT_EQ(qdb_allocator_malloc(a, UINT32_MAX - 23, 1), nullptr);  // one byte beyond with the header
  EXPECT_EQ(qdb_allocator_malloc(a, UINT32_MAX - 24 - 62, 64), nullptr);
  EXPECT_EQ(qdb_allocator_malloc(a, SIZE_MAX, 1), nullptr);
  EXPECT_EQ(qdb_allocator_malloc(a, 16, SIZE_MAX), nullptr);
  EXPECT_EQ(record.allocs.size(), 1u);  // no page was asked for
  EXPECT_EQ(qdb_allocator_malloc(nullptr, 16, 1), nullptr);
  qdb_allocator_destory(a);
  qdb_allocator_destory(nullptr);
}

TEST(QdbAllocator, FreeKeepsBlocksUntilDestroyAndTheLastReferenceGoesLast) {
  Record record;
  // The allocator record holds the only reference to where its memory came from.
  qdb_allocator_t* a = qdb_allocator_create(256, new RecordingAllocator(&record));
  char* p = static_cast<char*>(qdb_allocator_malloc(a, 64, 8));
  char* q = static_cast<char*>(qdb_allocator_malloc(a, 200, 8));  // above half: own page
  ASSERT_NE(p, nullptr);
  ASSERT_NE(q, nullptr);
  qdb_allocator_free(a, p);
  memset(p, 7, 64);  // still ours
  EXPECT_EQ(record.frees, 0u);
  qdb_allocator_destory(a);
  EXPECT_EQ(record.frees, 3u);
  EXPECT_TRUE(record.destroyed);

  // From the general heap (leaks would show under the sanitizer).
  qdb_allocator_t* heap = qdb_allocator_create(128, nullptr);
  ASSERT_NE(heap, nullptr);
  for (int i = 0; i < 50; ++i) ASSERT_NE(qdb_allocator_malloc(heap, static_cast<size_t>(i * 7), 8), nullptr);
  qdb_allocator_destory(heap);
}

}  // namespace
