// A program linked with libvexo.so.1 uses the XML binding: node classes derived from the
// exported bases, a registered creator, the parser and the converters (the link itself checks
// the exports).
#include <gtest/gtest.h>

#include <string>

#include "qel/qxml_convertor.h"
#include "qel/qxml_node_base.h"
#include "qel/qxml_node_factory.h"
#include "qel/qxml_parser.h"

namespace {

class Msg : public qxml_node_base_unpack {
 public:
  std::string at(const std::string& name) const {
    attr_map::const_iterator it = attrs_.find(name);
    return it == attrs_.end() ? std::string() : it->second;
  }
};

class MsgWriter : public qxml_node_base_pack {
 public:
  int generate_attrs(char* buffer, int size) const override { return qxml_string_to_attr(buffer, size, "who", "a&b"); }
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
  EXPECT_EQ(parser.parser(root, factory, buf, n, true, true), n);
  Msg* msg = dynamic_cast<Msg*>(root.get());
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->at("who"), "a&b");
  EXPECT_EQ(parser.msgtype(), 3u);
}

}  // namespace
