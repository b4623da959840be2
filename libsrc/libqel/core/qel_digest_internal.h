// Internals of the digest functions shared with their tests; any thread.
#pragma once

#include <stdint.h>

#include "qel/qel_digest.h"

namespace qel {
namespace digest {

typedef void (*update_fn)(qel_digest_ctx** slot, const void* data, uint32_t len);

// The largest piece the one-shot functions hand to a streaming update.
const uint32_t kMaxPiece = 0x40000000u;

// Feeds len bytes of data to update in consecutive pieces of at most piece bytes (piece > 0),
// so that no length is cut to the 32 bits a streaming update takes.
void feed(update_fn update, qel_digest_ctx** slot, const void* data, uint64_t len, uint32_t piece);

}  // namespace digest
}  // namespace qel
