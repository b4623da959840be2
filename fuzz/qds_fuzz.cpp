// qds bytes through every typed decoder, the skipper, the struct header and qds_unpack_multi.
// Properties: a decoder never claims more bytes than it was given; a decoded value encodes to a
// form that measures as written, that the skipper steps over exactly, and that decodes to a value
// encoding to the same bytes again. (On the input itself the skipper and a decoder may count
// differently: a string decoder looks only at the type nibble, the skipper at the subtype too.)
#include <string.h>

#include <type_traits>
#include <vector>

#include "fuzz_target.h"
#include "qel/qds_schema.h"
#include "qel/qel_any.h"

using namespace qel;
using namespace qel::qdp;

namespace {

template <class T>
std::vector<uint8_t> encode(const T& v, bool& ok) {
  ok = false;
  const int need = qds_pack_builtin(nullptr, 0, v, nullptr, true);
  if (need < 0) return {};
  std::vector<uint8_t> out(static_cast<size_t>(need));
  VEXO_FUZZ_CHECK(need > 0);
  VEXO_FUZZ_CHECK(qds_pack_builtin(out.data(), need, v, nullptr, true) == need);
  // Too little room is refused, never overrun (the buffer is exactly the room given).
  std::vector<uint8_t> small(static_cast<size_t>(need > 1 ? need - 1 : 1));
  VEXO_FUZZ_CHECK(qds_pack_builtin(small.data(), need - 1, v, nullptr, true) < 0);
  ok = true;
  return out;
}

// A varnint carries -2^62 to 2^62 - 1: the encoder writes any int64, the decoder refuses the rest.
template <class T>
bool readable(const T& v) {
  if constexpr (std::is_same_v<T, int64_t>) {
    return v >= -(int64_t{1} << 62) && v < (int64_t{1} << 62);
  } else {
    (void)v;
    return true;
  }
}

// Decodes one tagged T; when it succeeds, its encoding is one value to the skipper (pointers and
// matrices cannot be skipped) and decodes back to a value that encodes the same way.
template <class T>
void roundTrip(const uint8_t* in, int len, bool skippable = true) {
  T v{};
  const int n = qds_unpack_builtin(v, in, len, nullptr);
  if (n < 0) return;
  VEXO_FUZZ_CHECK(n <= len);
  if (!readable(v)) return;
  bool ok = false;
  const std::vector<uint8_t> first = encode(v, ok);
  if (!ok) return;
  const int size = static_cast<int>(first.size());
  if (skippable) VEXO_FUZZ_CHECK(qds_unpack_skip(first.data(), size, nullptr) == size);
  T w{};
  VEXO_FUZZ_CHECK(qds_unpack_builtin(w, first.data(), size, nullptr) == size);
  const std::vector<uint8_t> second = encode(w, ok);
  VEXO_FUZZ_CHECK(ok && second == first);
}

void blockRoundTrip(const uint8_t* in, int len) {
  RefBlock v;
  const int n = qds_unpack_builtin(v, in, len, nullptr);
  if (n < 0) return;
  VEXO_FUZZ_CHECK(n <= len);
  bool ok = false;
  const std::vector<uint8_t> first = encode(v, ok);
  VEXO_FUZZ_CHECK(ok);
  const int size = static_cast<int>(first.size());
  VEXO_FUZZ_CHECK(qds_unpack_skip(first.data(), size, nullptr) == size);
  RefBlock w;
  VEXO_FUZZ_CHECK(qds_unpack_builtin(w, first.data(), size, nullptr) == size);
  VEXO_FUZZ_CHECK(w.length() == v.length());
  VEXO_FUZZ_CHECK(v.length() == 0 || memcmp(w.rd_ptr(), v.rd_ptr(), v.length()) == 0);
}

void anyRoundTrip(const uint8_t* in, int len) {
  Any v(0);
  const int n = qds_unpack_builtin(v, in, len, nullptr);
  if (n < 0) return;
  VEXO_FUZZ_CHECK(n <= len);
  bool ok = false;
  const std::vector<uint8_t> first = encode(v, ok);
  if (!ok) return;  // a struct or a typed array the encoder does not write
  const int size = static_cast<int>(first.size());
  // An integer outside the varnint range (from a large varuint) is written but read by neither
  // the decoder nor the skipper; they agree on that.
  Any w(0);
  const int back = qds_unpack_builtin(w, first.data(), size, nullptr);
  const int skippedBack = qds_unpack_skip(first.data(), size, nullptr);
  VEXO_FUZZ_CHECK(skippedBack == size || (skippedBack == QEL_ERR_OVERFLOW && back == QEL_ERR_OVERFLOW));
  if (back == QEL_ERR_OVERFLOW) return;
  VEXO_FUZZ_CHECK(back == size);
  const std::vector<uint8_t> second = encode(w, ok);
  VEXO_FUZZ_CHECK(ok && second == first);
}

void varints(const uint8_t* in, int len) {
  uint64_t u = 0;
  int n = read_varuint_raw(u, in, len, nullptr);
  if (n >= 0) {
    VEXO_FUZZ_CHECK(n >= 1 && n <= 9 && n <= len);
    uint8_t buf[16];
    const int w = write_varuint_raw(buf, sizeof buf, u, nullptr);
    VEXO_FUZZ_CHECK(w > 0 && w <= n);  // the writer's form is the shortest
    uint64_t back = 0;
    VEXO_FUZZ_CHECK(read_varuint_raw(back, buf, w, nullptr) == w && back == u);
  }
  int64_t s = 0;
  n = read_varnint_raw(s, in, len, nullptr);
  if (n >= 0) {
    uint8_t buf[16];
    const int w = write_varnint_raw(buf, sizeof buf, s, nullptr);
    int64_t back = 0;
    VEXO_FUZZ_CHECK(read_varnint_raw(back, buf, w, nullptr) == w && back == s);
  }
}

void structHeader(const uint8_t* in, int len) {
  for (bool tagged : {true, false}) {
    uint64_t mask = 0;
    const int n = qds_unpack_struct_header(mask, in, len, nullptr, tagged);
    if (n < 0) continue;
    VEXO_FUZZ_CHECK(n <= len);
    uint8_t buf[16];
    const int w = qds_pack_struct_header(buf, sizeof buf, mask, nullptr, tagged);
    VEXO_FUZZ_CHECK(w > 0 && qds_pack_struct_header(nullptr, 0, mask, nullptr, tagged) == w);
    uint64_t back = ~mask;
    VEXO_FUZZ_CHECK(qds_unpack_struct_header(back, buf, w, nullptr, tagged) == w && back == mask);
  }
  uint64_t count = 0;
  const int n = qds_unpack_struct_array_header(count, in, len, nullptr);
  if (n >= 0) VEXO_FUZZ_CHECK(n <= len);
}

// Several values in one body, as the typed message functions send them.
void multi(const uint8_t* in, int len) {
  int64_t i = 0;
  std::string s;
  std::vector<int32_t> a;
  std::vector<std::string> names;
  Any any(0);
  int n = qds_unpack_multi(in, len, nullptr, true, i, s, a, names, any);
  if (n < 0) return;
  VEXO_FUZZ_CHECK(n <= len);
  if (!readable(i)) return;
  const int need = qds_pack_multi(nullptr, 0, nullptr, true, i, s, a, names, any);
  if (need < 0) return;
  std::vector<uint8_t> out(static_cast<size_t>(need));
  const int w = qds_pack_multi(out.data(), need, nullptr, true, i, s, a, names, any);
  VEXO_FUZZ_CHECK(w == need);
  int64_t i2 = 0;
  std::string s2;
  std::vector<int32_t> a2;
  std::vector<std::string> names2;
  Any any2(0);
  const int r = qds_unpack_multi(out.data(), need, nullptr, true, i2, s2, a2, names2, any2);
  if (r == QEL_ERR_OVERFLOW) return;  // an Any integer beyond the varnint range, as above
  VEXO_FUZZ_CHECK(r == need);
  VEXO_FUZZ_CHECK(i2 == i && s2 == s && a2 == a && names2 == names);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexo_fuzz::quietLogs();
  if (size > 0x7FFFFFFF) return 0;
  const int len = static_cast<int>(size);
  const int skipped = qds_unpack_skip(data, len, nullptr);
  if (skipped >= 0) VEXO_FUZZ_CHECK(skipped >= 1 && skipped <= len);

  varints(data, len);
  roundTrip<int64_t>(data, len);
  roundTrip<uint64_t>(data, len);
  roundTrip<float>(data, len);
  roundTrip<double>(data, len);
  roundTrip<const void*>(data, len, false);
  roundTrip<bool>(data, len);
  roundTrip<int32_t>(data, len);
  roundTrip<uint16_t>(data, len);
  roundTrip<std::string>(data, len);
  roundTrip<std::vector<uint8_t>>(data, len);
  roundTrip<std::vector<char>>(data, len);
  roundTrip<std::vector<uint16_t>>(data, len);
  roundTrip<std::vector<int16_t>>(data, len);
  roundTrip<std::vector<uint32_t>>(data, len);
  roundTrip<std::vector<int32_t>>(data, len);
  roundTrip<std::vector<uint64_t>>(data, len);
  roundTrip<std::vector<int64_t>>(data, len);
  roundTrip<std::vector<float>>(data, len);
  roundTrip<std::vector<double>>(data, len);
  roundTrip<std::vector<bool>>(data, len);
  roundTrip<std::vector<std::string>>(data, len);
  roundTrip<Matrix<double>>(data, len, false);
  roundTrip<Matrix<float>>(data, len, false);
  blockRoundTrip(data, len);
  structHeader(data, len);
  anyRoundTrip(data, len);
  multi(data, len);
  return 0;
}
