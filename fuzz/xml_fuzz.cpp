// XML text through qxml_parser (with a root given and with the root made by the factory) and
// through the value readers of the XML binding. Properties: a parse answers -1, 0 or a byte
// index inside the text; a value read from any text is written by its writer as a text that
// reads back to the same value; a printable string written as an attribute is read back by the
// parser unchanged.
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "fuzz_target.h"
#include "qel/qxml_convertor.h"
#include "qel/qxml_node_base.h"
#include "qel/qxml_node_factory.h"
#include "qel/qxml_parser.h"

namespace {

// Takes every child element as a node of its own.
class TreeNode : public qxml_node_base_unpack {
 public:
  int create_child(qxml_sax_handler::qxml_node_context& context, const char*, const char*) override {
    context.node = new TreeNode;
    return 0;
  }
  const attr_map& attrs() const { return attrs_; }
};

qxml_node_base_unpack* makeMsg(qxml_node_base_unpack*, bool*, qel::SmartPtr<qel::Object>& root_node,
                               unsigned int& msgtype) {
  TreeNode* node = new TreeNode;
  root_node = node;
  msgtype = 7;
  return node;
}

void parse(const std::string& text) {
  static qxml_node_factory factory;
  static const bool once = (factory.registe_type("msg", makeMsg), true);
  (void)once;
  const int length = static_cast<int>(text.size());
  for (int mode = 0; mode < 3; ++mode) {
    qel::SmartPtr<qxml_node_base_unpack> root;
    if (mode != 2) root = new TreeNode;
    qxml_parser parser;
    const int r = parser.parser(root, factory, text.data(), length, mode == 1, mode == 1);
    VEXO_FUZZ_CHECK(r >= -1 && r <= length);
  }
}

// The text between the quotes of a writer's ` name="text"`.
std::string attrText(const char* written, int n) {
  VEXO_FUZZ_CHECK(n > 0);
  const std::string s(written, static_cast<size_t>(n));
  const size_t open = s.find('"');
  const size_t close = s.rfind('"');
  VEXO_FUZZ_CHECK(open != std::string::npos && close > open);
  return s.substr(open + 1, close - open - 1);
}

template <class T, class Read, class Write>
void scalar(const char* text, Read read, Write write) {
  const T v = read(text);
  char buf[128];
  const std::string back = attrText(buf, write(buf, sizeof buf, "v", v));
  VEXO_FUZZ_CHECK(read(back.c_str()) == v);
}

template <class T, class Read, class Write>
void floating(const char* text, Read read, Write write, const char* conversion) {
  const T v = read(text);
  char buf[512];
  const std::string back = attrText(buf, write(buf, sizeof buf, "v", v, conversion));
  const T w = read(back.c_str());
  VEXO_FUZZ_CHECK((isnan(v) && isnan(w)) || memcmp(&v, &w, sizeof v) == 0);
}

void converters(const std::string& input) {
  const char* text = input.c_str();
  scalar<int8_t>(text, qxml_char_from_attr, qxml_char_to_attr);
  scalar<uint8_t>(text, qxml_uchar_from_attr, qxml_uchar_to_attr);
  scalar<int16_t>(text, qxml_short_from_attr, qxml_short_to_attr);
  scalar<uint16_t>(text, qxml_ushort_from_attr, qxml_ushort_to_attr);
  scalar<int32_t>(text, qxml_long_from_attr, qxml_long_to_attr);
  scalar<uint32_t>(text, qxml_ulong_from_attr, qxml_ulong_to_attr);
  scalar<int64_t>(text, qxml_longlong_from_attr, qxml_longlong_to_attr);
  scalar<uint64_t>(text, qxml_ulonglong_from_attr, qxml_ulonglong_to_attr);
  scalar<uint32_t>(text, qxml_ip_from_attr, qxml_ip_to_attr);
  scalar<uint8_t>(text, qxml_bool_from_attr, qxml_bool_to_attr);
  if (qxml_time_from_attr(text) != 0) scalar<uint32_t>(text, qxml_time_from_attr, qxml_time_to_attr);
  floating<float>(text, qxml_float_from_attr, qxml_float_to_attr, ".9g");
  floating<double>(text, qxml_double_from_attr, qxml_double_to_attr, ".17g");
  qxml_string_from_attr(text);
  qxml_astring_from_attr(text);

  std::vector<int32_t> ints;
  if (qxml_intarray_from_attr(ints, input.data(), input.size()) == 0) {
    std::vector<char> buf(ints.size() * 12 + 2);
    const int n = qxml_intarry_encode(buf.data(), static_cast<int>(buf.size()), ints.data(), ints.size());
    VEXO_FUZZ_CHECK(n >= 0);
    std::vector<int32_t> back;
    VEXO_FUZZ_CHECK(qxml_intarray_from_attr(back, buf.data(), static_cast<size_t>(n)) == 0);
    VEXO_FUZZ_CHECK(back == ints || (ints.empty() && back.empty()));
  }
  std::vector<unsigned char> bytes;
  if (qxml_binary_from_attr(bytes, input.data(), input.size()) == 0 && !bytes.empty()) {
    std::vector<char> buf(bytes.size() * 2 + 64);
    const int n = qxml_binary_to_attr(buf.data(), static_cast<int>(buf.size()), "b",
                                      reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const std::string back_text = attrText(buf.data(), n);
    std::vector<unsigned char> back;
    VEXO_FUZZ_CHECK(qxml_binary_from_attr(back, back_text.data(), back_text.size()) == 0 && back == bytes);
  }
}

// A printable string as an attribute of a document: the parser gives it back as it was.
void escaped(const std::string& input) {
  std::string s;
  for (char c : input)
    if (c >= 0x20 && c <= 0x7E) s.push_back(c);
  std::vector<char> buf(s.size() * 6 + 16);
  const int n = qxml_string_to_attr(buf.data(), static_cast<int>(buf.size()), "a", s);
  VEXO_FUZZ_CHECK(n > 0);
  const std::string doc = "<r" + std::string(buf.data(), static_cast<size_t>(n)) + "/>";
  qel::SmartPtr<qxml_node_base_unpack> root(new TreeNode);
  qxml_node_factory factory;
  qxml_parser parser;
  VEXO_FUZZ_CHECK(parser.parser(root, factory, doc.data(), static_cast<int>(doc.size()), false, false) > 0);
  const auto& attrs = static_cast<TreeNode*>(root.get())->attrs();
  const auto it = attrs.find("a");
  VEXO_FUZZ_CHECK(it != attrs.end() && it->second == s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexo_fuzz::quietLogs();
  // Local time without daylight saving time: a time written reads back as itself.
  static const bool utc = (setenv("TZ", "UTC", 1), tzset(), true);
  (void)utc;
  if (size > 0x7FFFFFFF) return 0;
  const std::string input = vexo_fuzz::text(data, size);
  parse(input);
  converters(input);
  escaped(input);
  return 0;
}
