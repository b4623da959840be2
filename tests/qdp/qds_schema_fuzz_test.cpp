// Robustness of every qds decoder: each truncation of valid encodings and 100000 seeded mutations,
// each input in an exactly sized heap buffer (so ASan sees any read past it), must give a count
// within the input or a negative code.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qel/qdp_schema.h"
#include "qel/qds_schema.h"
#include "qel/qel_mbpool.h"

using Bytes = std::vector<uint8_t>;

namespace fuzzrec {

// Serves both as a single member (d) and as a vector element (e) of message_t, so the fuzzed bytes
// reach nested records as well as record arrays.
struct item_t {
  int32_t id = 0;
  std::string name;
  bool operator==(const item_t& o) const { return id == o.id && name == o.name; }
};

struct message_t {
  int64_t a = 0;
  std::string b;
  std::vector<double> c;
  item_t d;
  std::vector<item_t> e;
  std::vector<std::string> f;
  qel::RefBlock g;
};

}  // namespace fuzzrec

namespace qel {
namespace qdp {

// The argument order after tagged is the wire order: member 0 owns mask bit 0, member 1 owns bit
// 1. The matching qds_unpack must list the same members in the same order, or valid encodings
// would decode into the wrong fields.
int qds_pack(uint8_t* out, int room, const fuzzrec::item_t& v, qds_context_t* ctx, bool tagged) {
  return qds_pack_struct(out, room, ctx, tagged, v.id, v.name);
}
int qds_unpack(fuzzrec::item_t& v, const uint8_t* in, int length, qds_context_t* ctx, bool tagged) {
  return qds_unpack_struct(in, length, ctx, tagged, v.id, v.name);
}
int qds_pack(uint8_t* out, int room, const fuzzrec::message_t& v, qds_context_t* ctx, bool tagged) {
  return qds_pack_struct(out, room, ctx, tagged, v.a, v.b, v.c, v.d, v.e, v.f, v.g);
}
int qds_unpack(fuzzrec::message_t& v, const uint8_t* in, int length, qds_context_t* ctx, bool tagged) {
  return qds_unpack_struct(in, length, ctx, tagged, v.a, v.b, v.c, v.d, v.e, v.f, v.g);
}

}  // namespace qdp
}  // namespace qel

namespace {

using namespace qel::qdp;

// Two passes: a null output with room 0 only measures, then the value is written into a buffer of
// exactly that size. If measuring gives 0 or a negative code the result is empty, which the
// ASSERT_FALSE in the truncation test turns into a failure.
template <class T>
Bytes encode(const T& v) {
  int n = qds_pack_builtin(nullptr, 0, v, nullptr, true);
  Bytes out(n > 0 ? n : 0);
  if (n > 0) qds_pack_builtin(out.data(), n, v, nullptr, true);
  return out;
}

Bytes encode_record(const fuzzrec::message_t& m, bool tagged) {
  int n = qds_pack(nullptr, 0, m, nullptr, tagged);
  Bytes out(n);
  qds_pack(out.data(), n, m, nullptr, tagged);
  return out;
}

// Two digits make one byte, so "1a02" gives 0x1A, 0x02. The bound i + 1 < size means a lone last
// digit is dropped without notice.
Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<Bytes> corpus() {
  // Static, so the two tests that call corpus() share one counter instead of registering a new one
  // per call.
  static qel::ObjectCounter counter("qds_schema_fuzz_test");
  qel::RefBlock block = qel::BlockPool::acquire_dblock(8, counter);
  block.copy("block", 5);
  fuzzrec::message_t m;
  // Negative numbers travel zigzagged: -300 becomes 2 * 300 - 1 = 599, which already needs a
  // two-byte varint, so truncation can fall inside it.
  m.a = -300;
  m.b = "name";
  m.c = {1.0, 2.5};
  m.d = {4, "d"};
  // The default item in the middle encodes as a lone zero mask, and 70000 is past 67567, so its
  // varint has three value bytes behind the first one.
  m.e = {{1, "x"}, {}, {70000, "yy"}};
  m.f = {"s", "", "ttt"};
  m.g = block;
  qel::Matrix<double> md(2, 2);
  qel::Matrix<float> mf(1, 3);
  // Each entry must be accepted by at least one decoder, since the truncation test demands it.
  // Even the unskippable record qualifies: the struct header decoder takes its 08 08 and returns 2
  // without looking at the member behind it. The hex rows add container shapes that no value type
  // above produces.
  std::vector<Bytes> c = {
      encode(int64_t{5}), encode(int64_t{-123456789}), encode(uint64_t{~0ull}), encode(2.5f), encode(-1e300),
      encode(true), encode(reinterpret_cast<const void*>(uintptr_t{0x7fff12345678})), encode(std::string("hello")),
      encode(std::vector<uint8_t>{1, 2, 3}), encode(std::vector<char>{'a'}), encode(std::vector<uint16_t>{1, 2}),
      encode(std::vector<int16_t>{-1}), encode(std::vector<uint32_t>{7}), encode(std::vector<int32_t>{1, -1}),
      encode(std::vector<uint64_t>{9}), encode(std::vector<int64_t>{-9, 9}), encode(std::vector<float>{0.5f}),
      encode(std::vector<double>{1, 2, 3}), encode(block), encode(std::vector<bool>{true, false, true, true}),
      encode(std::vector<std::string>{"a", "bc", ""}), encode(md), encode(mf),
      encode_record(m, true), encode_record(m, false),
      from_hex("1a021a0170060178"),                  // array of any
      from_hex("090a0601" "50" "017a"),              // dictionary
      from_hex("09010302" "0500000000" "0600000000"),  // fixed-type dictionary
      from_hex("0a0a0a0a0a0a0a00"),                  // nested any
      from_hex("0808" "0c01"),                       // unskippable member
      from_hex("1802000150"),                        // struct array
      from_hex("1702" "0001" "07" "410105000000"),   // array of arrays
  };
  return c;
}

// Every decoder, each returning its result for [in, in + n).
std::vector<std::function<int(const uint8_t*, int)>> decoders() {
  std::vector<std::function<int(const uint8_t*, int)>> d;
  // The target is copied into the closure and the lambda is mutable, so a decoder keeps what the
  // last input left there. Later inputs therefore decode into vectors, strings and blocks that may
  // already be filled, which is a different path from a fresh target.
  auto add = [&d](auto target) {
    d.push_back([target](const uint8_t* in, int n) mutable { return qds_unpack_builtin(target, in, n, nullptr); });
  };
  add(int64_t{});
  add(uint64_t{});
  add(float{});
  add(double{});
  // The cast gives the target the type const void*. A bare nullptr would deduce std::nullptr_t
  // instead.
  add(static_cast<const void*>(nullptr));
  add(int{});
  add(bool{});
  add(static_cast<unsigned char>(0));
  add(std::string());
  add(std::vector<uint8_t>());
  add(std::vector<char>());
  add(std::vector<uint16_t>());
  add(std::vector<int16_t>());
  add(std::vector<uint32_t>());
  add(std::vector<int32_t>());
  add(std::vector<uint64_t>());
  add(std::vector<int64_t>());
  add(std::vector<float>());
  add(std::vector<double>());
  add(qel::RefBlock());
  add(std::vector<bool>());
  add(std::vector<std::string>());
  add(qel::Matrix<double>());
  add(qel::Matrix<float>());
  // Functions whose signature differs from qds_unpack_builtin need their own wrapper. Unlike the
  // targets made by add, their locals start fresh on each call.
  d.push_back([](const uint8_t* in, int n) { return qds_unpack_skip(in, n, nullptr); });
  d.push_back([](const uint8_t* in, int n) {
    uint64_t count = 0;
    return qds_unpack_struct_array_header(count, in, n, nullptr);
  });
  d.push_back([](const uint8_t* in, int n) {
    uint64_t mask = 0;
    return qds_unpack_struct_header(mask, in, n, nullptr, true);
  });
  d.push_back([](const uint8_t* in, int n) {
    uint64_t mask = 0;
    return qds_unpack_struct_header(mask, in, n, nullptr, false);
  });
  d.push_back([](const uint8_t* in, int n) {
    uint64_t v = 0;
    return read_varuint_raw(v, in, n, nullptr);
  });
  d.push_back([](const uint8_t* in, int n) {
    int64_t v = 0;
    return read_varnint_raw(v, in, n, nullptr);
  });
  d.push_back([](const uint8_t* in, int n) {
    fuzzrec::message_t m;
    return qds_unpack(m, in, n, nullptr, true);
  });
  d.push_back([](const uint8_t* in, int n) {
    fuzzrec::message_t m;
    return qds_unpack(m, in, n, nullptr, false);
  });
  d.push_back([](const uint8_t* in, int n) {
    int i = 0;
    std::string s;
    std::vector<double> v;
    return qds_unpack_multi(in, n, nullptr, true, i, s, v);
  });
  d.push_back([](const uint8_t* in, int n) {
    qdp_head h;
    return qdp_unpack(h, in, n, 0);
  });
  d.push_back([](const uint8_t* in, int n) {
    std::string s;
    return qdp_unpack(s, in, n, 0);
  });
  d.push_back([](const uint8_t* in, int n) {
    int len = 0;
    return get_array_len(&len, in, n);
  });
  return d;
}

// Runs every decoder on a private copy of input; returns how many accepted it.
int run_all(const std::vector<std::function<int(const uint8_t*, int)>>& decs, const Bytes& input) {
  int accepted = 0;
  int n = static_cast<int>(input.size());
  for (size_t k = 0; k < decs.size(); ++k) {
    // A new allocation per decoder, of exactly the input size, puts the end of the heap block
    // right behind the last input byte. For an empty input the pointer is still non-null, and the
    // copy is left out because data() of an empty vector may be null.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[input.size()]);
    if (n) memcpy(buf.get(), input.data(), input.size());
    int r = decs[k](buf.get(), n);
    // A negative result is a legitimate refusal. A result above n would mean the decoder claims
    // bytes it was never given.
    if (r >= 0) {
      ++accepted;
      EXPECT_LE(r, n) << "decoder " << k;
    }
  }
  return accepted;
}

TEST(QdsRobustness, EveryTruncationOfValidEncodings) {
  auto decs = decoders();
  for (const Bytes& full : corpus()) {
    ASSERT_FALSE(full.empty());
    EXPECT_GT(run_all(decs, full), 0);
    // Only proper prefixes are run here, from 0 to size - 1 bytes. The count is ignored because a
    // prefix can be valid in itself: 08 08 0c 01 cut to two bytes is still a good struct header.
    for (size_t n = 0; n < full.size(); ++n) run_all(decs, Bytes(full.begin(), full.begin() + n));
  }
}

TEST(QdsRobustness, SeededMutations) {
  auto decs = decoders();
  std::vector<Bytes> base = corpus();
  // The seed is fixed and std::mt19937 has a standardised sequence. Using rng() % n rather than a
  // standard distribution, whose algorithm may differ between libraries, makes mutation i the same
  // input on each run.
  std::mt19937 rng(1919);
  const uint8_t interesting[] = {0x00, 0x07, 0x08, 0x0A, 0x16, 0x18, 0x1A, 0x24, 0x7F,
                                 0x80, 0xF0, 0xF8, 0xF9, 0xFE, 0xFF};
  for (int i = 0; i < 100000; ++i) {
    Bytes b = base[rng() % base.size()];
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      // Picked anew for each edit because the previous one may have changed the size. An empty
      // buffer gets position 0, since % 0 is undefined.
      size_t pos = b.empty() ? 0 : rng() % b.size();
      switch (rng() % 5) {
        case 0:
          if (!b.empty()) b[pos] ^= static_cast<uint8_t>(1u << (rng() % 8));
          break;
        case 1:
          if (!b.empty()) b[pos] = interesting[rng() % sizeof(interesting)];
          break;
        case 2:
          // Needs no empty check: inserting at begin() + 0 is valid in an empty vector, so this is
          // the one edit that can grow an emptied input again.
          b.insert(b.begin() + static_cast<long>(pos), static_cast<uint8_t>(rng()));
          break;
        case 3:
          if (!b.empty()) b.erase(b.begin() + static_cast<long>(pos));
          break;
        default:
          // pos is below the size unless the buffer is empty, so this cuts off at least one byte;
          // pos 0 leaves nothing.
          b.resize(pos);
          break;
      }
    }
    run_all(decs, b);
    // Stops at the first bad input, so the log names one index rather than repeating the same
    // fault for thousands of inputs.
    if (HasFailure()) {
      ADD_FAILURE() << "mutation " << i;
      return;
    }
  }
}

}  // namespace
