/*
 * Checks that the XML writers and the reading node agree on one format, down to the exact room
 * each piece needs. Writers return the number of characters written without the terminator, or a
 * negative code, and Composer chains them so that each continues where the last one stopped.
 * RecordWriter builds a whole document out of a Record this way. RecordReader parses it into one
 * map from name to text, where attributes and child elements lie side by side, and the typed
 * reading functions turn those texts back into values for comparison.
 */
#include "qel/qxml_node_base.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "qel/qxml_convertor.h"
#include "support/xmllint.h"

namespace {

// The cast makes this negative, and that sign is how Composer tells a failure from a length.
const int kNoRoom = static_cast<int>(0x81010001u);
const char kHeader[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// Runs the writers one after another into one buffer; the first failure sticks.
class Composer {
 public:
  explicit Composer(char* buffer, int size) : buffer_(buffer), size_(size) {}
  // Each writer gets the address just past the text so far and the room that is left. Since
  // returned lengths leave out the terminator, the next writer starts on the previous one's
  // terminator and the pieces form one string.
  template <class F>
  Composer& add(F write) {
    // Once result_ is negative it is a code and no longer an offset, so going on would form an
    // address before the buffer.
    if (result_ < 0) return *this;
    int n = write(buffer_ + result_, size_ - result_);
    // A failure replaces the running total, so the caller sees the writer's own code and not a
    // partial length.
    result_ = n < 0 ? n : result_ + n;
    return *this;
  }
  int result() const { return result_; }

 private:
  char* buffer_;
  int size_;
  int result_ = 0;
};

// A record with a value of every kind, written with the composition rules of the binding.
struct Record {
  // As a signed byte this is -56, so the round trip also has to keep the sign.
  int8_t c = static_cast<int8_t>(0xC8);
  uint32_t ip = 0xC0A80001u;
  uint8_t flag = 1;
  double ratio = 3.14159;
  // Lies outside the 32-bit range, so any narrowing on the way would change it.
  int64_t big = -9000000000LL;
  std::string name = "<Tom & \"Jerry\"'s>";
  std::string note = "a&b <c> \"d\" 'e'";
  std::vector<std::string> tags{"x<y", "z&w"};
  // Starts with a zero byte, which XML text cannot hold and which would end a C string, so the
  // bytes have to travel in an encoded form.
  std::vector<unsigned char> small{0x00, 0x7F, 0xFF};
  std::vector<unsigned char> large = std::vector<unsigned char>(100, 0xA5);
  std::vector<int32_t> list{1, -2, 3};
  bool with_children = true;
};

// Keeps only a reference to the record. The record must outlive the writer, and a change to it,
// such as switching with_children off, shows in the next document written.
class RecordWriter : public qxml_node_base_pack {
 public:
  explicit RecordWriter(const Record& r) : r_(r) {}

  int generate_attrs(char* buffer, int size) const override {
    return Composer(buffer, size)
        .add([&](char* b, int s) { return qxml_char_to_attr(b, s, "c", r_.c); })
        .add([&](char* b, int s) { return qxml_ip_to_attr(b, s, "ip", r_.ip); })
        .add([&](char* b, int s) { return qxml_bool_to_attr(b, s, "flag", r_.flag); })
        .add([&](char* b, int s) { return qxml_double_to_attr(b, s, "ratio", r_.ratio, ".2f"); })
        .add([&](char* b, int s) { return qxml_longlong_to_attr(b, s, "big", r_.big); })
        .add([&](char* b, int s) { return qxml_string_to_attr(b, s, "name", r_.name); })
        .add([&](char* b, int s) { return qxml_builtin_array_to_attr(b, s, "small", r_.small); })
        .add([&](char* b, int s) { return qxml_builtin_array_to_attr(b, s, "large", r_.large); })
        .add([&](char* b, int s) { return qxml_builtin_array_to_attr(b, s, "list", r_.list); })
        .result();
  }

  // The start tag is left open by generate_node_header(..., false) so that the attributes can
  // follow. Without children the tail closes it as "/>"; with children generate_node_enclose first
  // ends the start tag and the tail then writes "</name>". The unnamed flag is ignored, because
  // the record decides which form is used.
  int generate_elem(char* buffer, int size, const char* name, bool) const override {
    Composer out(buffer, size);
    out.add([&](char* b, int s) { return generate_node_header(b, s, name, false); })
        .add([&](char* b, int s) { return generate_attrs(b, s); });
    if (!r_.with_children) {
      return out.add([&](char* b, int s) { return generate_node_tail(b, s, name, false); }).result();
    }
    return out.add([&](char* b, int s) { return generate_node_enclose(b, s); })
        .add([&](char* b, int s) { return qxml_string_to_elem(b, s, "note", r_.note); })
        .add([&](char* b, int s) { return qxml_builtin_array_to_elem(b, s, "tag", r_.tags); })
        .add([&](char* b, int s) { return qxml_builtin_array_to_elem(b, s, "blob", r_.large); })
        .add([&](char* b, int s) { return qxml_builtin_array_to_elem(b, s, "nums", r_.list); })
        .add([&](char* b, int s) { return qxml_time_to_elem(b, s, "when", 0); })
        .add([&](char* b, int s) { return generate_node_tail(b, s, name, true); })
        .result();
  }

 private:
  const Record& r_;
};

class RecordReader : public qxml_node_base_unpack {
 public:
  // A missing name and an empty text both give an empty string, so callers cannot tell them apart.
  std::string at(const std::string& name) const {
    attr_map::const_iterator it = attrs_.find(name);
    return it == attrs_.end() ? std::string() : it->second;
  }
};

// Supplies generate_attrs but not generate_elem, so the single writing steps can be called on it
// while a whole element still ends in the base version's failure.
class EmptyWriter : public qxml_node_base_pack {
 public:
  int generate_attrs(char*, int) const override { return 0; }
};

// The header is 39 characters, line feed included, and the terminator makes 40. With 39 the call
// fails before touching the buffer, with 40 it fills it exactly, and the '#' at index 40 shows
// that nothing is written beyond. A negative size counts as no room.
TEST(NodeBaseTest, XmlHeaderNeedsFortyCharacters) {
  EmptyWriter w;
  char buf[64];
  memset(buf, '#', sizeof(buf));
  EXPECT_EQ(w.generate_xml_header(buf, 39), kNoRoom);
  EXPECT_EQ(buf[0], '#');
  EXPECT_EQ(w.generate_xml_header(buf, 40), 39);
  EXPECT_STREQ(buf, kHeader);
  EXPECT_EQ(buf[40], '#');
  EXPECT_EQ(w.generate_xml_header(buf, -5), kNoRoom);
}

TEST(NodeBaseTest, ElementRootAddsTheHeaderOrPassesFailuresOn) {
  EmptyWriter w;
  char buf[256];
  EXPECT_EQ(w.generate_elem_root(buf, sizeof(buf), "r"), -1);  // the base generate_elem
  // Twenty characters cannot hold the header, so this fails with the header's code before the -1
  // of generate_elem could appear.
  EXPECT_EQ(w.generate_elem_root(buf, 20, "r"), kNoRoom);

  Record r;
  r.with_children = false;
  RecordWriter rw(r);
  std::vector<char> big(4096);
  int n = rw.generate_elem_root(big.data(), static_cast<int>(big.size()), "rec");
  ASSERT_GT(n, 39);
  EXPECT_EQ(std::string(big.data(), 39), kHeader);
  EXPECT_EQ(std::string(big.data() + n - 3, 3), "/>\n");
  // The header takes 39 of the 60, and the remaining 21 are too few for the element, so the code
  // from inside generate_elem comes out unchanged.
  EXPECT_EQ(rw.generate_elem_root(big.data(), 60, "rec"), kNoRoom);
}

// Each size check must count the terminator: "<abc" is 4 characters and needs 5, ">\n" needs 3,
// "/>\n" needs 4 and "</abc>\n" needs 8. An empty or null name is not an error but writes nothing
// and returns 0, which the untouched '#' confirms.
TEST(NodeBaseTest, NodeHeaderEncloseAndTail) {
  EmptyWriter w;
  char buf[32];
  memset(buf, '#', sizeof(buf));
  EXPECT_EQ(w.generate_node_header(buf, sizeof(buf), "", true), 0);
  EXPECT_EQ(w.generate_node_header(buf, sizeof(buf), nullptr, false), 0);
  EXPECT_EQ(w.generate_node_tail(buf, sizeof(buf), "", true), 0);
  EXPECT_EQ(w.generate_node_tail(buf, sizeof(buf), "", false), 0);
  EXPECT_EQ(buf[0], '#');

  EXPECT_EQ(w.generate_node_header(buf, sizeof(buf), "abc", true), 6);
  EXPECT_STREQ(buf, "<abc>\n");
  EXPECT_EQ(w.generate_node_header(buf, sizeof(buf), "abc", false), 4);
  EXPECT_STREQ(buf, "<abc");
  EXPECT_EQ(w.generate_node_header(buf, 4, "abc", false), kNoRoom);
  EXPECT_EQ(w.generate_node_header(buf, 5, "abc", false), 4);

  EXPECT_EQ(w.generate_node_enclose(buf, 2), kNoRoom);
  EXPECT_EQ(w.generate_node_enclose(buf, 3), 2);
  EXPECT_STREQ(buf, ">\n");

  EXPECT_EQ(w.generate_node_tail(buf, 3, "abc", false), kNoRoom);
  // Refilled so that the string comparison below can only succeed if the tail writes its own
  // terminator into the fourth character.
  memset(buf, '#', sizeof(buf));
  EXPECT_EQ(w.generate_node_tail(buf, 4, "abc", false), 3);
  EXPECT_STREQ(buf, "/>\n");
  EXPECT_EQ(w.generate_node_tail(buf, sizeof(buf), "abc", true), 7);
  EXPECT_STREQ(buf, "</abc>\n");
  EXPECT_EQ(w.generate_node_tail(buf, 7, "abc", true), kNoRoom);
}

TEST(NodeBaseTest, InsertAttributeJoinsDifferingTextsWithCommas) {
  qel::SmartPtr<RecordReader> node(new RecordReader);
  node->insert_attribute("n", "a", 1);
  EXPECT_EQ(node->at("n"), "a");
  node->insert_attribute("n", "a", 1);
  EXPECT_EQ(node->at("n"), "a");
  // The length argument limits what is taken, so only the "b" of "bxx" is added.
  node->insert_attribute("n", "bxx", 1);
  EXPECT_EQ(node->at("n"), "a,b");
  // The new text is compared with the whole stored text, not with its items: "b" differs from
  // "a,b" and is appended although "b" is already listed.
  node->insert_attribute("n", "b", 1);
  EXPECT_EQ(node->at("n"), "a,b,b");
  // The overload without a length replaces the stored text where the other one joins.
  node->insert_attribute("n", std::string("z"));
  EXPECT_EQ(node->at("n"), "z");

  // Swaps the whole map, so the earlier "n" is gone as well.
  node->attribute_map({{"k", "v"}});
  EXPECT_EQ(node->at("n"), "");
  EXPECT_EQ(node->at("k"), "v");
}

// The composed document is well-formed for xmllint, and reading it back gives every value back,
// the escaped strings included.
TEST(NodeBaseTest, ComposedDocumentIsWellFormedAndReadsBack) {
  Record r;
  RecordWriter writer(r);
  std::vector<char> buf(8192);
  int n = writer.generate_elem_root(buf.data(), static_cast<int>(buf.size()), "record");
  // Must come before the cast below, where a negative code would become a huge length.
  ASSERT_GT(n, 0);
  const std::string doc(buf.data(), static_cast<size_t>(n));
  std::string messages;
  EXPECT_TRUE(vexo_test::xmllint_wellformed(doc, &messages)) << messages << "\n" << doc;

  r.with_children = false;
  n = writer.generate_elem_root(buf.data(), static_cast<int>(buf.size()), "record");
  ASSERT_GT(n, 0);
  const std::string short_doc(buf.data(), static_cast<size_t>(n));
  EXPECT_TRUE(vexo_test::xmllint_wellformed(short_doc, &messages)) << messages << "\n" << short_doc;

  qel::SmartPtr<RecordReader> reader(new RecordReader);
  std::vector<char> text(doc.begin(), doc.end());
  ASSERT_EQ(reader->parser(text.data(), static_cast<int>(text.size())), static_cast<int>(text.size()));
  // The parser must have given up any reference it took, leaving `reader` as the sole owner.
  EXPECT_EQ(reader->__get_ref_count(), 1);
  EXPECT_EQ(qxml_char_from_attr(reader->at("c").c_str()), r.c);
  EXPECT_EQ(qxml_ip_from_attr(reader->at("ip").c_str()), r.ip);
  EXPECT_EQ(qxml_bool_from_attr(reader->at("flag").c_str()), 1);
  // The writer used ".2f", so 3.14159 comes back as 3.14 and not as r.ratio.
  EXPECT_DOUBLE_EQ(qxml_double_from_attr(reader->at("ratio").c_str()), 3.14);
  EXPECT_EQ(qxml_longlong_from_attr(reader->at("big").c_str()), r.big);
  EXPECT_EQ(qxml_string_from_attr(reader->at("name").c_str()), r.name);
  EXPECT_EQ(reader->at("note"), r.note);
  EXPECT_EQ(qxml_time_from_attr(reader->at("when").c_str()), 0u);

  // The same vector is used for all three byte arrays without being cleared, so the reading
  // function has to replace the old content: the 3 bytes of "small" must not remain in front of
  // the 100 of "large".
  std::vector<unsigned char> bytes;
  const std::string small = reader->at("small");
  ASSERT_EQ(qxml_builtin_array_from_attr(bytes, small.data(), small.size()), 0);
  EXPECT_EQ(bytes, r.small);
  for (const char* key : {"large", "blob"}) {
    const std::string t = reader->at(key);
    ASSERT_EQ(qxml_builtin_array_from_attr(bytes, t.data(), t.size()), 0) << key;
    EXPECT_EQ(bytes, r.large) << key;
  }
  for (const char* key : {"list", "nums"}) {
    std::vector<int32_t> list;
    const std::string t = reader->at(key);
    ASSERT_EQ(qxml_builtin_array_from_attr(list, t.data(), t.size()), 0) << key;
    EXPECT_EQ(list, r.list) << key;
  }
  std::vector<std::string> tags;
  const std::string t = reader->at("tag");
  qxml_builtin_array_from_attr(tags, t.data(), t.size());
  EXPECT_EQ(tags, r.tags);
}

// A string can never end its attribute or element: texts made of markup stay texts.
TEST(NodeBaseTest, HostileStringsStayInsideTheirAttributeAndElement) {
  // The first text tries to end the attribute and its tag, the second to close the element around
  // it. "&amp;" has to come back as those five characters and not as a lone "&", so the ampersand
  // itself needs escaping.
  const std::vector<std::string> hostile{"\"/><evil a=\"1", "</s><evil/><s>", "]]>", "&amp;", "'", "<!--"};
  for (const std::string& s : hostile) {
    SCOPED_TRACE(s);
    char buf[512];
    Composer out(buf, sizeof(buf));
    EmptyWriter w;
    out.add([&](char* b, int n) { return w.generate_node_header(b, n, "r", false); })
        .add([&](char* b, int n) { return qxml_string_to_attr(b, n, "a", s); })
        .add([&](char* b, int n) { return w.generate_node_enclose(b, n); })
        .add([&](char* b, int n) { return qxml_string_to_elem(b, n, "s", s); })
        .add([&](char* b, int n) { return qxml_string_to_elem(b, n, "value", s); })
        .add([&](char* b, int n) { return w.generate_node_tail(b, n, "r", true); });
    ASSERT_GT(out.result(), 0);
    std::string doc(buf, static_cast<size_t>(out.result()));
    std::string messages;
    EXPECT_TRUE(vexo_test::xmllint_wellformed(doc, &messages)) << messages << doc;
    qel::SmartPtr<RecordReader> reader(new RecordReader);
    ASSERT_EQ(reader->parser(&doc[0], static_cast<int>(doc.size())), static_cast<int>(doc.size()));
    EXPECT_EQ(reader->at("a"), s);
    EXPECT_EQ(reader->at("s"), s);
    // The line feeds of the enclose and of the element before it are the root's text too.
    EXPECT_EQ(reader->at("value"), "\n,\n" + s);
    EXPECT_EQ(reader->at("evil"), "");
  }
}

}  // namespace
