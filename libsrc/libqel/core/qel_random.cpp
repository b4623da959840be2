// Knuth's subtractive generator. Table arithmetic wraps in 32 bits; one thread per instance.
#include "qel/qel_random.h"

#include <stdlib.h>

#include "qel/qel_time.h"

namespace {

// Seeding spreads one 32-bit number over seeds_[1] to seeds_[55]. Each draw then subtracts one
// entry from another, stores the result back and moves both cursors on. The public methods scale
// that draw, so equal seeds and equal calls give equal sequences.
const int32_t kModulus = 2147483647;
const int32_t kSeed = 161803398;

// 32-bit two's-complement arithmetic without signed overflow.
int32_t wrap_sub(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)); }
int32_t wrap_add(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }

}  // namespace

qel_random::qel_random() {
  uint32_t a = static_cast<uint32_t>(rand());
  uint32_t tick = static_cast<uint32_t>(qel_tick());
  uint32_t b = static_cast<uint32_t>(rand());
  init(static_cast<int32_t>(a * tick + b));
}

qel_random::qel_random(int seed) { init(seed); }

void qel_random::init(int seed) {
  // The absolute value of INT_MIN stays INT_MIN.
  int32_t abs_seed = seed < 0 ? wrap_sub(0, seed) : seed;
  int32_t m = wrap_sub(kSeed, abs_seed);
  seeds_[0] = 0;
  seeds_[55] = m;
  int32_t k = 1;
  for (int i = 1; i < 55; ++i) {
    // 21 and 55 share no factor, so i = 1..54 reaches each slot 1..54 once, in the order 21, 42, 8
    // and so on.
    int idx = (21 * i) % 55;
    seeds_[idx] = k;
    int32_t next_k = wrap_sub(m, k);
    if (next_k < 0) next_k = wrap_add(next_k, kModulus);
    m = k;
    k = next_k;
  }
  for (int pass = 0; pass < 4; ++pass) {
    for (int i = 1; i < 56; ++i) {
      // The partner lies 31 slots ahead, wrapped into 1..55: i = 1 uses 32, i = 25 uses 1.
      seeds_[i] = wrap_sub(seeds_[i], seeds_[1 + (i + 30) % 55]);
      if (seeds_[i] < 0) seeds_[i] = wrap_add(seeds_[i], kModulus);
    }
  }
  inext_ = 0;
  inextp_ = 21;
}

int qel_random::internal_sample() {
  int i = inext_ + 1;
  if (i > 55) i = 1;
  int j = inextp_ + 1;
  if (j > 55) j = 1;
  int32_t r = wrap_sub(seeds_[i], seeds_[j]);
  if (r < 0) r = wrap_add(r, kModulus);
  seeds_[i] = r;
  inext_ = i;
  inextp_ = j;
  return r;
}

double qel_random::sample() { return internal_sample() * (1.0 / kModulus); }

double qel_random::get_sample_for_large_range() {
  int r = internal_sample();
  // A second draw picks the sign, so a wide range uses up two draws.
  if (internal_sample() % 2 == 0) r = wrap_sub(0, r);
  return (r + 2147483646.0) / 4294967293.0;
}

int qel_random::next() { return internal_sample(); }

int qel_random::next(int max) { return static_cast<int>(sample() * max); }

int qel_random::next(int min, int max) {
  if (min > max) {
    int t = min;
    min = max;
    max = t;
  }
  // 64 bits, since INT_MAX - INT_MIN overflows an int.
  int64_t range = static_cast<int64_t>(max) - min;
  if (range <= kModulus) return min + static_cast<int>(sample() * static_cast<double>(range));
  int64_t offset = static_cast<int64_t>(get_sample_for_large_range() * static_cast<double>(range));
  // Wrapping cancels out: offset 3000000000 becomes -1294967296, and adding min -2147483648 gives
  // 852516352.
  return wrap_add(static_cast<int32_t>(static_cast<uint32_t>(offset)), min);
}

double qel_random::nextdouble() { return sample(); }
