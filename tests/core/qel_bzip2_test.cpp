// bzip2 with per-thread work memory against the one-call functions of the bzip2 library: the same
// bytes and the same results, call after call and on several threads.
#include "libqel/core/qel_bzip2_internal.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// The same n and seed give the same bytes in every run, since mt19937's sequence is fixed by the
// standard. About one byte in eight is noise, and the rest are letters in runs of seven: i from 0
// to 6 gives 'a', 7 to 13 gives 'b', and 35 starts again at 'a'.
std::string sample(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  // Runs of a few letters with some noise: compressible, but not trivially.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(rng() % 8 == 0 ? rng() : 'a' + (i / 7) % 5);
  return s;
}

// Compresses and expands data both ways; failures are reported through gtest.
void check_same(const std::string& data, int level) {
  // One percent plus 600 bytes is the bound bzip2 documents for incompressible input, so a full
  // buffer can't be the cause of a failure here. One byte of data gets 601 bytes of room.
  std::vector<char> ours(data.size() + data.size() / 100 + 600), theirs(ours.size());
  // Both lengths go in as the room and come back as the bytes written, so each call needs its own
  // variable.
  unsigned our_len = static_cast<unsigned>(ours.size()), their_len = our_len;
  ASSERT_EQ(qel::bz2BuffCompress(ours.data(), &our_len, data.data(), static_cast<unsigned>(data.size()), level, 30),
            BZ_OK);
  ASSERT_EQ(BZ2_bzBuffToBuffCompress(theirs.data(), &their_len, const_cast<char*>(data.data()),
                                     static_cast<unsigned>(data.size()), level, 0, 30),
            BZ_OK);
  ASSERT_EQ(our_len, their_len);
  EXPECT_EQ(std::string(ours.data(), our_len), std::string(theirs.data(), their_len));
  std::string back(data.size(), '\0');
  unsigned back_len = static_cast<unsigned>(back.size());
  // The room is exactly the original size, so a stream that fills its output to the last byte must
  // still end with BZ_OK.
  ASSERT_EQ(qel::bz2BuffDecompress(&back[0], &back_len, ours.data(), our_len), BZ_OK);
  EXPECT_EQ(back_len, data.size());
  EXPECT_TRUE(back == data);
}

TEST(Bzip2, SameBytesAsTheOneCallFunctionsCallAfterCall) {
  // The order matters: small sizes follow large ones, and the level 1 call sits between level 9
  // calls, so state left over from a call of another size or level would show as different bytes.
  const struct {
    size_t size;
    int level;
  } cases[] = {{1, 9}, {10241, 9}, {262144, 9}, {1000000, 9}, {5000, 1}, {262144, 9}, {10241, 9}};
  unsigned seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // The seed moves on with each case, so a repeated size still brings new data: 262144 is run
    // with seed 3 and later with seed 6.
    check_same(sample(c.size, seed++), c.level);
  }
}

TEST(Bzip2, ShortRoomTruncatedAndForeignInputGiveTheLibrarysCodes) {
  const std::string data = sample(50000, 7);
  std::vector<char> packed(60000);
  unsigned packed_len = static_cast<unsigned>(packed.size());
  ASSERT_EQ(qel::bz2BuffCompress(packed.data(), &packed_len, data.data(), static_cast<unsigned>(data.size()), 9, 30),
            BZ_OK);
  std::vector<char> small(16);
  unsigned small_len = static_cast<unsigned>(small.size());
  EXPECT_EQ(qel::bz2BuffCompress(small.data(), &small_len, data.data(), static_cast<unsigned>(data.size()), 9, 30),
            BZ_OUTBUFF_FULL);

  std::string out(data.size(), '\0');
  // Each row runs out of one thing only: the first has the whole stream but 49999 bytes of room,
  // the second has full room but half the stream.
  struct {
    const char* what;
    unsigned in_len;
    unsigned room;
    int expect;
  } cases[] = {
      {"room one short", packed_len, static_cast<unsigned>(data.size() - 1), BZ_OUTBUFF_FULL},
      {"stream cut", packed_len / 2, static_cast<unsigned>(data.size()), BZ_UNEXPECTED_EOF},
  };
  for (const auto& c : cases) {
    unsigned room = c.room;
    EXPECT_EQ(qel::bz2BuffDecompress(&out[0], &room, packed.data(), c.in_len), c.expect) << c.what;
  }
  const std::string foreign = "not a bzip2 stream at all";
  unsigned room = static_cast<unsigned>(out.size());
  EXPECT_EQ(qel::bz2BuffDecompress(&out[0], &room, foreign.data(), static_cast<unsigned>(foreign.size())),
            BZ_DATA_ERROR_MAGIC);
  // The memory a failed call gave back serves the next one.
  check_same(data, 9);
}

TEST(Bzip2, ThreadsEachKeepTheirOwnWorkMemory) {
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // Each thread has its own sizes and seeds, so work memory shared by mistake would mix
      // different data; the last call of thread 3 is sample(23000, 302).
      for (unsigned i = 0; i < 3; ++i) check_same(sample(20000 + 1000 * t, 100 * t + i), 9);
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
