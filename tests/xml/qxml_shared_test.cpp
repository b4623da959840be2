// A program linked with libvexo.so.1 uses the XML binding: node classes derived from the
// exported bases, a registered creator, the parser and the converters (the link itself checks
// the exports).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/qxml_convertor.h"
#include "qel/qxml_node_base.h"
#include "qel/qxml_node_factory.h"
#include "qel/qxml_parser.h"

namespace {

class Msg : public qxml_node_base_unpack {
 public:
  // A missing attribute reads as an empty string, so a test must expect non-empty text to prove
  // that it arrived.
  std::string at(const std::string& name) const {
    attr_map::const_iterator it = attrs_.find(name);
    return it == attrs_.end() ? std::string() : it->second;
  }
};

class MsgWriter : public qxml_node_base_pack {
 public:
  int generate_attrs(char* buffer, int size) const override { return qxml_string_to_attr(buffer, size, "who", "a&b"); }
  // Writes header, attributes and tail one after another, each at the offset reached so far and
  // with only the room left. A negative result is an error code and is passed on at once, since
  // adding it to the offset would corrupt the sum.
  int generate_elem(char* buffer, int size, const char* name, bool) const override {
    int n = generate_node_header(buffer, size, name, false);
    if (n < 0) return n;
    int a = generate_attrs(buffer + n, size - n);
    if (a < 0) return a;
    int t = generate_node_tail(buffer + n + a, size - n - a, name, false);
    return t < 0 ? t : n + a + t;
  }
};

qxml_node_base_unpack* make_msg(qxml_node_base_unpack*, bool*, qel::SmartPtr<qel::Object>&, unsigned int& msgtype) {
  msgtype = 3;
  return new Msg;
}

TEST(QxmlShared, WriteRegisterAndParseThroughTheSharedLibrary) {
  char buf[128];
  qel::SmartPtr<MsgWriter> writer(new MsgWriter);
  int n = writer->generate_elem_root(buf, sizeof(buf), "msg");
  ASSERT_GT(n, 0);

  qxml_node_factory factory;
  ASSERT_EQ(factory.registe_type("msg", make_msg), 0);
  qxml_parser parser;
  qel::SmartPtr<qxml_node_base_unpack> root;
  // Answering n shows that the parser consumed exactly what the writer produced, with both strict
  // modes on.
  EXPECT_EQ(parser.parser(root, factory, buf, n, true, true), n);
  Msg* msg = dynamic_cast<Msg*>(root.get());
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->at("who"), "a&b");
  EXPECT_EQ(parser.msgtype(), 3u);
}

// The typed families' shared templates, reached from the installed header and the library's
// exports alone, give the named converters' texts.
TEST(QxmlShared, ConverterTemplatesOfTheHeader) {
  char buf[64];
  // The count leaves out the terminator: 4 characters up to the opening quote, 3 for -56 and the
  // closing quote make 8. The 8-bit value is printed as a number, not as a character.
  EXPECT_EQ(qxml_signed_to_attr<int8_t>(buf, sizeof(buf), "c", static_cast<int8_t>(-56)), 8);
  EXPECT_STREQ(buf, " c=\"-56\"");
  EXPECT_EQ(qxml_unsigned_to_attr<uint8_t>(buf, sizeof(buf), "u", static_cast<uint8_t>(200)), 8);
  EXPECT_STREQ(buf, " u=\"200\"");
  EXPECT_EQ(qxml_signed_to_elem<int32_t>(buf, sizeof(buf), "l", -5), 10);
  EXPECT_STREQ(buf, "<l>-5</l>\n");
  EXPECT_EQ(qxml_unsigned_to_elem<uint16_t>(buf, sizeof(buf), "s", static_cast<uint16_t>(65535)), 13);
  EXPECT_STREQ(buf, "<s>65535</s>\n");
  EXPECT_EQ(qxml_fp_to_attr<double>(buf, sizeof(buf), "d", 3.14159, ".2f"), 9);
  EXPECT_STREQ(buf, " d=\"3.14\"");
  // A null format falls back to six decimals.
  EXPECT_EQ(qxml_fp_to_elem<float>(buf, sizeof(buf), "f", 1.5f, nullptr), 16);
  EXPECT_STREQ(buf, "<f>1.500000</f>\n");
  // Four bytes cannot hold the attribute. The code has its top bit set, so as an int it is
  // negative and a check for n < 0 catches it.
  EXPECT_EQ(qxml_fp_to_attr<float>(buf, 4, "f", 1.5f, nullptr), static_cast<int>(0x81010001u));
  // Out-of-range text wraps instead of failing: 70000 - 65536 gives 4464.
  EXPECT_EQ(qxml_val_from_attr<int16_t>("70000"), static_cast<int16_t>(70000));
  EXPECT_EQ(qxml_val_from_attr<uint8_t>("200"), 200);
  EXPECT_EQ(qxml_fp_from_attr<double>("2.5"), 2.5);
  const std::vector<int64_t> list = {1, -22, 3};
  EXPECT_EQ(qxml_int_array_to_attr(buf, sizeof(buf), "a", list), 12);
  EXPECT_EQ(std::string(buf, 12), " a=\"1,-22,3\"");
  // The largest 32-bit value shows that the element type stays unsigned; read as signed it would
  // print -1.
  EXPECT_EQ(qxml_int_array_to_elem(buf, sizeof(buf), "a", std::vector<uint32_t>{4294967295u}), 18);
  EXPECT_STREQ(buf, "<a>4294967295</a>\n");
  std::vector<int16_t> back;
  // 7 is the length of the text, and 0 means success here, not a count of elements.
  EXPECT_EQ(qxml_intarray_from_attr(back, "1,-22,3", 7), 0);
  EXPECT_EQ(back, (std::vector<int16_t>{1, -22, 3}));
}

}  // namespace
