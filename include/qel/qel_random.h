// The framework's seedable pseudo-random generator: Knuth's subtractive method (modulus
// 2147483647, seed constant 161803398). Not for keys (qel_randbytes gives those). No lock: an
// instance belongs to one thread at a time.
#pragma once

#include <stdint.h>

class qel_random {
 public:
  // Seeded from rand() x the low 32 bits of qel_tick() + rand().
  qel_random();
  explicit qel_random(int seed);

  void init(int seed);
  // 0..2147483646.
  int next();
  // sample() x max truncated towards zero: 0..max-1 for a positive max.
  int next(int max);
  // A value in [min, max) (bounds swapped when min > max); min when they are equal.
  int next(int min, int max);
  // [0, 1).
  double nextdouble();

  double sample();
  double get_sample_for_large_range();
  int internal_sample();

 private:
  int inext_;      // first cursor into seeds_
  int inextp_;     // second cursor into seeds_
  int seeds_[56];  // entries 1..55 are used
};
