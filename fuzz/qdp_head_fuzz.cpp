// qdp packet heads, qdp_unzip and the legacy length coding. The input is read as a head (and, as
// a packet, expanded when its head says bzip2), as legacy lengths, strings and integers, and
// (after a leading 'Z') as a body that is compressed into a packet and expanded again. Properties: a parsed head packs back
// to the same ten bytes (with the writer's kind 'Q'); an expanded packet holds exactly the length
// its prefix stated, behind a head whose method is 0; a body compressed by qdp_serialize_dblock
// expands to itself; legacy values read back as written.
#include <string.h>

#include <string>

#include "fuzz_target.h"
#include "qel/qdp_schema.h"
#include "qel/qdp_stream.h"
#include "qel/qel_counter.h"
#include "qel/qel_mbpool.h"

using namespace qel;
using namespace qel::qdp;

namespace {

// A stated plain length above this is not expanded here: the library accepts up to 512 MiB, and
// the fuzzer would spend its memory limit on blocks it cannot fill.
constexpr uint32_t kUnzipCap = 1 << 20;

RefBlock block(const uint8_t* p, size_t n, size_t headroom) {
  RefBlock b(new DataBlock(headroom + n + 1, nullptr, nullptr));
  if (headroom) b.preserv(headroom);
  b.copy(p, n);
  return b;
}

void head(const uint8_t* in, size_t size) {
  qdp_head h;
  const int n = qdp_unpack(h, in, static_cast<int>(size), 0);
  if (n < 0) return;
  VEXO_FUZZ_CHECK(n == QDP_HEADLEN && size >= 10);
  uint8_t out[10];
  VEXO_FUZZ_CHECK(qdp_pack(h, out, sizeof out, 0) == QDP_HEADLEN);
  VEXO_FUZZ_CHECK(out[0] == 'Q' && memcmp(out + 1, in + 1, 9) == 0);
  VEXO_FUZZ_CHECK(h.length == -1 || (h.length >= 0 && static_cast<uint32_t>(h.length) < QDP_FAILED_LENGTH));

  if (h.zip() != 1 || size < 14) return;
  const uint32_t plain = (uint32_t{in[10]} << 24) | (uint32_t{in[11]} << 16) | (uint32_t{in[12]} << 8) | in[13];
  if (plain > kUnzipCap) return;
  RefBlock packet = block(in, size, 32);
  RefBlock out_block;
  if (qdp_unzip(out_block, packet, h) != 0) return;
  VEXO_FUZZ_CHECK(out_block.length() == QDP_HEADLEN + size_t{plain});
  VEXO_FUZZ_CHECK((out_block.rd_ptr()[1] & 0x03) == 0);
}

void legacy(const uint8_t* in, size_t size) {
  const int len = static_cast<int>(size);
  int n = 0;
  const int r = get_array_len(&n, in, len);
  if (r >= 0) {
    VEXO_FUZZ_CHECK((r == 1 || r == 5) && r <= len);
    uint8_t out[8];
    if (n >= 0) {
      const int w = set_array_len(out, sizeof out, n);
      VEXO_FUZZ_CHECK(w == 1 || w == 5);
      int back = -1;
      VEXO_FUZZ_CHECK(get_array_len(&back, out, w) == w && back == n);
    }
  }
  std::string s = "kept";
  const int u = qdp_unpack(s, in, len, 0);
  if (u >= 0) {
    VEXO_FUZZ_CHECK(u <= len);
    std::string out(qdp_total_length(s, 0), '\0');
    const int w = qdp_pack(s, reinterpret_cast<uint8_t*>(&out[0]), static_cast<int>(out.size()), 0);
    VEXO_FUZZ_CHECK(w == static_cast<int>(out.size()));
    std::string back;
    VEXO_FUZZ_CHECK(qdp_unpack(back, reinterpret_cast<const uint8_t*>(out.data()), w, 0) == w);
    VEXO_FUZZ_CHECK(back == s);
  }
  int v = 0;
  if (unpack_builtin(&v, in, len) == 4) {
    uint8_t out[4];
    VEXO_FUZZ_CHECK(pack_builtin(out, 4, v) == 4 && memcmp(out, in, 4) == 0);
  }
}

// The input as a body: sent compressed (when bzip2 shrinks it enough), expanded back to itself.
void compressed(const uint8_t* in, size_t size) {
  if (size == 0) return;
  static ObjectCounter counter("qdp_head_fuzz");
  RefBlock packet = BlockPool::acquire_dblock(32 + QDP_HEADLEN + size, counter);
  packet.preserv(32);
  packet.wr_ptr(QDP_HEADLEN);
  packet.copy(in, size);
  const int sent = qdp_serialize_dblock(packet, 0x12, 4, static_cast<OKT_QEL_COMPRESS>(1),
                                        static_cast<uint32_t>(size), 32, 0);
  VEXO_FUZZ_CHECK(sent >= QDP_HEADLEN && static_cast<size_t>(sent) == packet.length());
  qdp_head h;
  VEXO_FUZZ_CHECK(qdp_unpack(h, packet.rd_ptr(), sent, 0) == QDP_HEADLEN);
  VEXO_FUZZ_CHECK(h.msgmid == 0x12 && h.msgseq == 4 && h.length == sent - QDP_HEADLEN);
  if (h.zip() == 0) {
    VEXO_FUZZ_CHECK(static_cast<size_t>(h.length) == size && memcmp(packet.rd_ptr() + 10, in, size) == 0);
    return;
  }
  RefBlock plain;
  VEXO_FUZZ_CHECK(qdp_unzip(plain, packet, h) == 0);
  VEXO_FUZZ_CHECK(plain.length() == QDP_HEADLEN + size && memcmp(plain.rd_ptr() + 10, in, size) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexo_fuzz::quietLogs();
  if (size > 0x7FFFFFFF) return 0;
  head(data, size);
  legacy(data, size);
  // bzip2 sets up megabytes of tables per call: only inputs that ask for it are compressed.
  if (size > 1 && data[0] == 'Z') compressed(data + 1, size - 1);
  return 0;
}
