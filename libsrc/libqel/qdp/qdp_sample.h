// Whether a body is worth compressing, judged from a sample of it.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace qel {
namespace qdp {

// bzip2 costs 40-110 ns a byte whether or not it gains anything, so a large body is judged from
// a sample first: a few slices spread over it. Random or already compressed bytes have an even
// spread (close to 8 bits a byte) and almost no repeated 4-byte sequence; anything bzip2 can
// shrink shows one or the other. The judgement leans towards compressing: a wrong "yes" costs
// time (and the body still goes out plain when it does not fit), a wrong "no" only a few bytes.
// Any thread; reads at most 4 KiB of p.
bool qdp_sample_shrinks(const uint8_t* p, size_t n);

}  // namespace qdp
}  // namespace qel
