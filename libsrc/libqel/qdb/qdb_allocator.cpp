// The page allocator of the qdb unit: blocks carved from pages on a circular list, never given
// back singly. One thread at a time.
#include <stdint.h>
#include <stdlib.h>

#include <new>

#include "qel/qdb_rdb.h"
#include "qel/qel_allocator.h"
#include "qel/qel_log.h"
#include "qel/qel_smartptr.h"

namespace {

const char kFile[] = "libsrc/libqel/qdb/qdb_allocator";

// Each page starts with this header; blocks follow it.
struct qdb_page_t {
  qel::qel_list_node node;
  uint32_t size;      // bytes of the page, header included
  uint32_t writepos;  // offset of the first free byte
};
static_assert(sizeof(qdb_page_t) == 24, "page header is 24 bytes");

void list_init(qel::qel_list_node* head) { head->next = head->prev = head; }

void list_add_tail(qel::qel_list_node* node, qel::qel_list_node* head) {
  node->prev = head->prev;
  node->next = head;
  head->prev->next = node;
  head->prev = node;
}

void list_add_front(qel::qel_list_node* node, qel::qel_list_node* head) {
  node->next = head->next;
  node->prev = head;
  head->next->prev = node;
  head->next = node;
}

// The offset within page at which a block aligned by address starts, at or after pos.
uint64_t aligned_position(const qdb_page_t* page, uint64_t pos, uint64_t alignment) {
  uint64_t address = reinterpret_cast<uintptr_t>(page) + pos;
  uint64_t rem = address % alignment;
  return rem == 0 ? pos : pos + (alignment - rem);
}

}  // namespace

// The list head comes first so that the record is its own empty list.
struct qdb_allocator_t {
  qel::qel_list_node pages;
  uint32_t page_size;
  qel::SmartPtr<qel::Allocator> allocator;
};
static_assert(sizeof(qdb_allocator_t) == 32, "allocator record is 32 bytes");

namespace {

void* raw_alloc(qel::Allocator* from, size_t n) { return from ? from->alloc(n, nullptr) : malloc(n); }

void raw_free(qel::Allocator* from, void* p) {
  if (from)
    from->qfree(p);
  else
    free(p);
}

// A new page holding a first block of size bytes at alignment, or null.
void* create_page(qdb_allocator_t* a, uint64_t size, uint64_t alignment) {
  const uint64_t header = sizeof(qdb_page_t);
  // Room enough for the block behind the header whatever address the page gets.
  const uint64_t worst = header + (alignment - 1) + size;
  const bool own = size > a->page_size / 2 || worst > a->page_size;
  const uint64_t page_size = own ? worst : a->page_size;
  if (page_size > UINT32_MAX) return nullptr;  // the page's size field could not hold it
  qdb_page_t* page = static_cast<qdb_page_t*>(raw_alloc(a->allocator.get(), static_cast<size_t>(page_size)));
  if (page == nullptr) return nullptr;
  page->size = static_cast<uint32_t>(page_size);
  uint64_t start = aligned_position(page, header, alignment);
  page->writepos = static_cast<uint32_t>(start + size);
  if (page->writepos > page->size) QLG_ASSERT_FAILED("_create_page", kFile, __LINE__, "page_ptr->writepos <= page_ptr->size");
  // A page of its own goes in front so that the ordinary page being filled stays the last one.
  if (own)
    list_add_front(&page->node, &a->pages);
  else
    list_add_tail(&page->node, &a->pages);
  return reinterpret_cast<char*>(page) + start;
}

}  // namespace

extern "C" {

qdb_allocator_t* qdb_allocator_create(uint32_t page_size, qel::Allocator* allocator) {
  void* memory = raw_alloc(allocator, sizeof(qdb_allocator_t));
  if (memory == nullptr) return nullptr;
  qdb_allocator_t* a = new (memory) qdb_allocator_t;
  list_init(&a->pages);
  a->page_size = page_size;
  a->allocator = allocator;
  return a;
}

void* qdb_allocator_malloc(qdb_allocator_t* allocator, size_t size, size_t alignment) {
  if (allocator == nullptr) return nullptr;
  if (alignment == 0) alignment = 1;
  if (size > UINT32_MAX || alignment > UINT32_MAX) return nullptr;
  if (allocator->pages.prev != &allocator->pages) {
    qdb_page_t* last = reinterpret_cast<qdb_page_t*>(allocator->pages.prev);
    uint64_t start = aligned_position(last, last->writepos, alignment);
    if (static_cast<uint64_t>(last->size) >= start + size) {
      last->writepos = static_cast<uint32_t>(start + size);
      return reinterpret_cast<char*>(last) + start;
    }
  }
  return create_page(allocator, size, alignment);
}

void qdb_allocator_free(qdb_allocator_t*, void*) {}

void qdb_allocator_destory(qdb_allocator_t* allocator) {
  if (allocator == nullptr) return;
  // The reference is dropped only after the pages and the record went back to the allocator, which
  // the last reference would destroy.
  qel::SmartPtr<qel::Allocator> from = allocator->allocator;
  qel::qel_list_node* node = allocator->pages.next;
  while (node != &allocator->pages) {
    qel::qel_list_node* next = node->next;
    raw_free(from.get(), node);
    node = next;
  }
  allocator->~qdb_allocator_t();
  raw_free(from.get(), allocator);
}

}  // extern "C"
