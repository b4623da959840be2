// What the HTTP stream targets share: the node under a stream that keeps what is written down to
// it, and the cut of an input into pieces the way reads could deliver it. Single-threaded.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "qel/qel_dblock.h"
#include "qel/qel_handler.h"

namespace vexo_fuzz {

// Stands for the transport: keeps every byte written and counts close requests (empty writes)
// and close calls.
class Wire : public qel::IStream {
 public:
  int write(qel::RefBlock& data, OKT_ISTREAM_WRITEOPT opt) override {
    (void)opt;
    if (data.empty()) {
      ++close_requests;
      return 0;
    }
    bytes.append(reinterpret_cast<const char*>(data.rd_ptr()), data.length());
    return 1;
  }
  void close() override { ++closes; }

  std::string bytes;
  int close_requests = 0;
  int closes = 0;
};

// A fresh block holding text, with head room like a transport's read block.
inline qel::RefBlock block_of(const char* data, size_t size) {
  qel::RefBlock b(new qel::DataBlock(size + 16, nullptr, nullptr));
  b.preserv(16);
  if (size > 0) b.copy(data, size);
  return b;
}

// Piece lengths covering size bytes: all of it at once (seed 0), one byte at a time (seed 1), or
// lengths from 1 to 64 drawn from seed.
inline std::vector<size_t> pieces(size_t size, uint32_t seed) {
  std::vector<size_t> out;
  if (seed == 0) {
    if (size > 0) out.push_back(size);
    return out;
  }
  uint32_t x = seed;
  for (size_t done = 0; done < size;) {
    size_t n = 1;
    if (seed != 1) {
      x = x * 1103515245u + 12345u;
      n = 1 + (x >> 16) % 64;
    }
    if (n > size - done) n = size - done;
    out.push_back(n);
    done += n;
  }
  return out;
}

// A seed for the cuts that depends on every byte of the input (FNV-1a), never 0 or 1.
inline uint32_t cut_seed(const uint8_t* data, size_t size) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
  return h < 2 ? h + 2 : h;
}

}  // namespace vexo_fuzz
