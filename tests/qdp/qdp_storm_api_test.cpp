// Tests of the topic identifier functions: byte layout in memory order, case folding, short,
// null and non-ASCII codes, base-62 digits and the printable form.
#include "qel/qdp_storm.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>

namespace {

// The id's eight bytes in memory order.
std::string bytes_of(int64_t id) {
  // Copies the bytes as they lie in memory, so the expected strings with integer parts assume a
  // little-endian machine. The explicit length keeps zero bytes in the string.
  char b[8];
  memcpy(b, &id, 8);
  return std::string(b, 8);
}

// Eight bytes at up to two characters each need at most 16. The '#' fill marks the end, so an id
// whose text contains '#' would be cut short here.
std::string printable(int64_t id) {
  char out[17];
  memset(out, '#', sizeof(out));
  EXPECT_EQ(out, qdp_printable_topic(out, id));
  // No terminating zero is written: the text ends where the '#' fill starts.
  size_t n = 0;
  while (n < 16 && out[n] != '#') ++n;
  return std::string(out, n);
}

struct IdCase {
  const char* name;
  int64_t id;
  std::string bytes;
};

TEST(TopicIdent, BytesInMemoryOrder) {
  // Server numbers become two base-62 digits, 0-9, then A-Z, then a-z: 125 is 2*62 + 1, giving 21,
  // and 61*62 + 35 gives zZ. 3844 is 62*62, whose first digit falls outside that set and comes out
  // as ':'. Splitting a literal after \xff stops the hex escape from swallowing the letters A and
  // B.
  const IdCase cases[] = {
      {"topic", qdp_create_topic("abcd", "wxyz"), "ABCDWXYZ"},
      {"topic keeps digits and signs", qdp_create_topic("a1-b", "Zz9_"), "A1-BZZ9_"},
      {"three characters give their zero", qdp_create_topic("abc", "xy"), std::string("ABC\0XY\0\0", 8)},
      {"only four characters read", qdp_create_topic("abcdef", "uvwxyz"), "ABCDUVWX"},
      {"null code is empty", qdp_create_topic(nullptr, "w"), std::string("\0\0\0\0W\0\0\0", 8)},
      {"bytes from 0x80 unchanged", qdp_create_topic("\xe4\xf6", "b\xff"),
       std::string("\xe4\xf6\0\0B\xff\0\0", 8)},
      {"server ident", qdp_server_ident("ab", 125, "srvx"), "21ABSRVX"},
      {"server ident 3844", qdp_server_ident("ab", 3844, "srvx"), ":0ABSRVX"},
      {"server ident 0", qdp_server_ident("x", 0, "s"), std::string("00X\0S\0\0\0", 8)},
      {"server ident digits", qdp_server_ident("ab", 61 * 62 + 35, "srvx"), "zZABSRVX"},
      {"server ident first code two bytes", qdp_server_ident("abcd", 10, "q"), std::string("0AABQ\0\0\0", 8)},
      {"service ident", qdp_service_ident(5, "abcd"), std::string("\x05\0\0\0ABCD", 8)},
      {"service ident negative", qdp_service_ident(-2, "ab"), std::string("\xfe\xff\xff\xff" "AB\0\0", 8)},
      {"user ident lower-cases", qdp_user_ident(0x01020304, "AbCD"), std::string("\x04\x03\x02\x01" "abcd", 8)},
      {"user ident null code", qdp_user_ident(1, nullptr), std::string("\x01\0\0\0\0\0\0\0", 8)},
  };
  for (const IdCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.bytes, bytes_of(c.id));
  }
}

// Bytes from 0x80 up print as two lower-case hex digits and the others as themselves, zeros
// included: 0x807F lies in memory as 7f 80 and six zeros, giving 1 + 2 + 6 = 9 characters.
TEST(TopicIdent, PrintableForm) {
  EXPECT_EQ("ABCDWXYZ", printable(qdp_create_topic("abcd", "wxyz")));
  EXPECT_EQ(std::string("\x05\0\0\0ABCD", 8), printable(qdp_service_ident(5, "abcd")));
  EXPECT_EQ(std::string("ff\0\0\0\0\0\0\0", 9), printable(0xFF));
  EXPECT_EQ("ffffffffffffffff", printable(-1));
  EXPECT_EQ(std::string("\x7f" "80\0\0\0\0\0\0", 9), printable(0x807F));
}

}  // namespace
