// bzip2 compression and expansion with per-thread work memory. Any thread; each thread's kept
// blocks are its own (thread_local) and freed when it ends.
#include "libqel/core/qel_bzip2_internal.h"

#include <bzlib.h>
#include <stdlib.h>

namespace qel {

namespace {

// The blocks bzip2 asked for and gave back, kept for the next call on this thread. bzip2 asks
// for the same few sizes every time (the compressor's state, two block arrays and its frequency
// table; the decompressor's state and block array), so an exact-size match finds them.
class WorkMemory {
 public:
  ~WorkMemory() {
    for (Slot& s : slots_) free(s.p);
  }
  void* take(size_t size) {
    for (Slot& s : slots_) {
      if (s.p && s.size == size) {
        void* p = s.p;
        s.p = nullptr;
        return p;
      }
    }
    return malloc(size);
  }
  void give(void* p, size_t size) {
    for (Slot& s : slots_) {
      if (!s.p) {
        s.p = p;
        s.size = size;
        return;
      }
    }
    free(p);
  }

 private:
  struct Slot {
    void* p = nullptr;
    size_t size = 0;
  };
  Slot slots_[6];  // one compressor's and one decompressor's blocks
};

thread_local WorkMemory t_work;

// Each block carries its size in front, so that it can go back to its slot.
constexpr size_t kPrefix = 16;

void* work_alloc(void*, int items, int size) {
  if (items < 0 || size < 0) return nullptr;
  const size_t bytes = static_cast<size_t>(items) * static_cast<size_t>(size) + kPrefix;
  char* p = static_cast<char*>(t_work.take(bytes));
  if (!p) return nullptr;
  *reinterpret_cast<size_t*>(p) = bytes;
  return p + kPrefix;
}

void work_free(void*, void* block) {
  if (!block) return;
  char* p = static_cast<char*>(block) - kPrefix;
  t_work.give(p, *reinterpret_cast<size_t*>(p));
}

void use_work_memory(bz_stream* s) {
  s->bzalloc = work_alloc;
  s->bzfree = work_free;
  s->opaque = nullptr;
}

}  // namespace

int bz2BuffCompress(char* dst, unsigned* dst_len, const char* src, unsigned src_len, int block_size_100k,
                    int work_factor) {
  if (!dst || !dst_len || !src) return BZ_PARAM_ERROR;
  bz_stream s = {};
  use_work_memory(&s);
  int ret = BZ2_bzCompressInit(&s, block_size_100k, 0, work_factor);
  if (ret != BZ_OK) return ret;
  s.next_in = const_cast<char*>(src);
  s.avail_in = src_len;
  s.next_out = dst;
  s.avail_out = *dst_len;
  ret = BZ2_bzCompress(&s, BZ_FINISH);
  if (ret == BZ_FINISH_OK) {
    ret = BZ_OUTBUFF_FULL;
  } else if (ret == BZ_STREAM_END) {
    *dst_len -= s.avail_out;
    ret = BZ_OK;
  }
  BZ2_bzCompressEnd(&s);
  return ret;
}

int bz2BuffDecompress(char* dst, unsigned* dst_len, const char* src, unsigned src_len) {
  if (!dst || !dst_len || !src) return BZ_PARAM_ERROR;
  bz_stream s = {};
  use_work_memory(&s);
  int ret = BZ2_bzDecompressInit(&s, 0, 0);
  if (ret != BZ_OK) return ret;
  s.next_in = const_cast<char*>(src);
  s.avail_in = src_len;
  s.next_out = dst;
  s.avail_out = *dst_len;
  ret = BZ2_bzDecompress(&s);
  if (ret == BZ_OK) {
    ret = s.avail_out > 0 ? BZ_UNEXPECTED_EOF : BZ_OUTBUFF_FULL;
  } else if (ret == BZ_STREAM_END) {
    *dst_len -= s.avail_out;
    ret = BZ_OK;
  }
  BZ2_bzDecompressEnd(&s);
  return ret;
}

}  // namespace qel
