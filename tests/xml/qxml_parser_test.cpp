/*
 * Drives qxml_parser over short in-memory documents and checks both the int it answers and what
 * the nodes received. A test either puts a TestNode into root beforehand or registers a creator in
 * factory, so that the document itself decides which root is built. During the parse the nodes
 * record what they are given and steer the outcome through their flags and on_child; afterwards
 * the test reads the records back. The answer is the number of bytes consumed, 0 when the text
 * merely stops too early, and -1 on failure. GoogleTest builds a new fixture for each test, so no
 * creator or root carries over.
 */
#include "qel/qxml_parser.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "qel/qel_log.h"
#include "qel/qxml_node_base.h"
#include "qel/qxml_node_factory.h"
#include "support/log_capture.h"

namespace {

typedef qel::SmartPtr<qxml_node_base_unpack> NodePtr;

// A node whose answers the test sets and which records what the parser asked of it.
class TestNode : public qxml_node_base_unpack {
 public:
  explicit TestNode(const std::string& kind) : kind(kind) {}

  bool is_complete() override {
    if (throw_when_complete) throw std::runtime_error("complete");
    return complete;
  }
  void node_end() override { ++ends; }
  int unmatched_count() override { return unmatched; }
  int create_child(qxml_sax_handler::qxml_node_context& context, const char* name, const char* separator) override {
    // Recorded before on_child runs, so a name still shows up in asked when the callback throws.
    asked.push_back(name);
    EXPECT_STREQ(separator, "__");
    if (on_child) return on_child(context, name);
    // Without a callback the child is refused; its text then lands in this node's attributes under
    // the element's name.
    return -1;
  }
  bool match_root(const char* name) override { return roots.empty() || roots == name; }

  // The marker keeps a missing attribute apart from one that is present but empty.
  std::string attr(const std::string& name) const {
    attr_map::const_iterator it = attrs_.find(name);
    return it == attrs_.end() ? std::string("<absent>") : it->second;
  }
  const attr_map& attrs() const { return attrs_; }

  std::string kind;
  std::string roots;  // the only root element accepted; empty: any
  bool complete = true;
  // Tested before complete, so it wins whatever complete says.
  bool throw_when_complete = false;
  // Non-zero fails the parse only under strict_attrs, and does so before node_end is called.
  int unmatched = 0;
  int ends = 0;
  std::vector<std::string> asked;
  std::function<int(qxml_sax_handler::qxml_node_context&, const char*)> on_child;
};

// Gives null for an empty pointer as well as for a foreign node type, hence the ASSERT_NE before
// the result is used.
TestNode* as_test(const NodePtr& node) { return dynamic_cast<TestNode*>(node.get()); }

// Creators registered by the tests; the msg creator also fills the parse's result slots.
qxml_node_base_unpack* make_msg(qxml_node_base_unpack*, bool*, qel::SmartPtr<qel::Object>& root_node,
                                unsigned int& msgtype) {
  TestNode* node = new TestNode("msg");
  // The same raw pointer ends up in this slot and in the caller's root, which share ownership of
  // the one node.
  root_node = node;
  msgtype = 42;
  return node;
}
qxml_node_base_unpack* make_login(qxml_node_base_unpack*, bool*, qel::SmartPtr<qel::Object>&, unsigned int&) {
  return new TestNode("Login");
}

// Scoped log level: the level found at construction comes back even when a failed ASSERT leaves
// the test early.
class LogLevel {
 public:
  explicit LogLevel(unsigned level) : saved_(qlg_getlevel()) { qlg_setlevel(level); }
  ~LogLevel() { qlg_setlevel(saved_); }

 private:
  unsigned saved_;
};

class ParserTest : public ::testing::Test {
 protected:
  // Parses text with the root the test set up (null: chosen by the document).
  int parse(const std::string& text, bool strict_attrs = false, bool strict_nodes = false) {
    return parser.parser(root, factory, text.data(), static_cast<int>(text.size()), strict_attrs, strict_nodes);
  }
  // A given root accepting only the element name (any when empty).
  TestNode* give_root(const std::string& accepts = "") {
    // root owns the node and the returned pointer is only borrowed. A second give_root replaces
    // the node, so tests overwrite their old pointer with the new one.
    TestNode* node = new TestNode("given");
    node->roots = accepts;
    root = node;
    return node;
  }
  TestNode* made_root() { return as_test(root); }

  qxml_node_factory factory;
  qxml_parser parser;
  NodePtr root;
};

TEST_F(ParserTest, IncompleteInputAnswersZeroAndMalformedInputMinusOne) {
  struct Case {
    const char* text;
    int result;
  };
  // The zero cases could still become valid if more bytes followed, such as an open tag, an open
  // CDATA section or a lone declaration. The -1 cases are already wrong, whatever comes next.
  for (const Case& c : {Case{"", 0}, Case{"<msg", 0}, Case{"<msg>", 0}, Case{"<msg><c>1</c>", 0},
                        Case{"<msg><![CDATA[x", 0}, Case{"<?xml version=\"1.0\"?>", 0}, Case{"<msg></b>", -1},
                        Case{"garbage", -1}, Case{"<msg a=1/>", -1}, Case{"<msg>&bogus;</msg>", -1}}) {
    SCOPED_TRACE(c.text);
    give_root();
    EXPECT_EQ(parse(c.text), c.result);
  }
}

TEST_F(ParserTest, MismatchedTagLogsTheXmlErrorWithItsLine) {
  LogLevel level(0);
  vexo_test::LogCapture log;
  give_root();
  EXPECT_EQ(parse("<msg>\n<a></b>\n</msg>"), -1);
  ASSERT_EQ(log.count("XML parsing error: 'mismatched tag' at line 2\n"), 1u);
  EXPECT_NE(log.lines().back().find("parser"), std::string::npos) << log.lines().back();
}

TEST_F(ParserTest, TwoDocumentsReadTheFirstAndAnswerWhereTheSecondBegins) {
  TestNode* node = give_root();
  const std::string text = "<msg a=\"1\"/>\n<msg a=\"2\"/>";
  // The first document takes 12 bytes and the line break one more, so the answer is 13, the offset
  // at which a caller would start the next parse.
  EXPECT_EQ(parse(text), static_cast<int>(text.find("<msg a=\"2\"")));
  EXPECT_EQ(node->attr("a"), "1");
  EXPECT_EQ(node->ends, 1);

  // A root that says it is incomplete turns well-formed text into a failure, with or without a
  // second document behind it.
  node->complete = false;
  EXPECT_EQ(parse(text), -1);
  EXPECT_EQ(parse("<msg/>"), -1);
}

TEST_F(ParserTest, CompleteDocumentAnswersItsLengthAndKeepsTheResultSlots) {
  ASSERT_EQ(factory.registe_type("msg", make_msg), 0);
  // The trailing line break counts as consumed: 13 bytes of element plus 1 give 14.
  const std::string text = "<msg id=\"9\"/>\n";
  EXPECT_EQ(parse(text), static_cast<int>(text.size()));
  ASSERT_NE(made_root(), nullptr);
  EXPECT_EQ(parser.root_node_ptr().get(), static_cast<qel::Object*>(root.get()));
  EXPECT_EQ(parser.msgtype(), 42u);

  // A failed parse leaves the slots of the last successful one, and the root it made.
  qxml_parser other;
  // This parser has had no success yet, so its slots must stay null and 0, although make_msg ran
  // and set msgtype to 42 before the mismatched tag.
  root = nullptr;
  EXPECT_EQ(other.parser(root, factory, "<msg><x></y></msg>", 18, false, false), -1);
  EXPECT_NE(root.get(), nullptr);
  EXPECT_EQ(other.root_node_ptr().get(), nullptr);
  EXPECT_EQ(other.msgtype(), 0u);
}

TEST_F(ParserTest, CreatedRootTakesAttributesValueAttributesAndChildTexts) {
  ASSERT_EQ(factory.registe_type("msg", make_msg), 0);
  const std::string text =
      "<msg id=\"9\" kind=\"k\"><n value=\"7\"/><c>1</c><c>2</c><c>3</c><same>x</same><same>x</same></msg>";
  EXPECT_EQ(parse(text), static_cast<int>(text.size()));
  TestNode* node = made_root();
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->kind, "msg");
  // Repeated children are joined with commas, giving 1,2,3 for c, while the equal second text of
  // same is not added again. The value attribute of n is stored under the element's name.
  EXPECT_EQ(node->attrs(), (qxml_node_base_unpack::attr_map{
                               {"id", "9"}, {"kind", "k"}, {"n", "7"}, {"c", "1,2,3"}, {"same", "x"}}));
  EXPECT_EQ(node->asked, (std::vector<std::string>{"n", "c", "c", "c", "same", "same"}));
  EXPECT_EQ(node->ends, 1);
}

TEST_F(ParserTest, WhiteSpaceBetweenChildrenIsTheParentsValue) {
  TestNode* node = give_root();
  EXPECT_GT(parse("<msg>\n  <c>1</c>\n  <c>2</c>\n</msg>"), 0);
  // There are three runs of white space. The second equals the first and is dropped; the last is a
  // bare line break, so it is appended after a comma.
  EXPECT_EQ(node->attr("value"), "\n  ,\n");
  EXPECT_EQ(node->attr("c"), "1,2");
}

// expat splits one text at line breaks and references; the node still gets the text whole.
TEST_F(ParserTest, OneTextReachesTheNodeWholeWithReferencesDecoded) {
  TestNode* node = give_root();
  EXPECT_GT(parse("<msg a=\"x&amp;&lt;&quot;\">line1\nline2 &amp; &#65;&#x42; &lt;end&gt;</msg>"), 0);
  EXPECT_EQ(node->attr("value"), "line1\nline2 & AB <end>");
  EXPECT_EQ(node->attr("a"), "x&<\"");
}

// References to entities the document declares are dropped, never expanded; nothing external
// is loaded.
TEST_F(ParserTest, DeclaredEntitiesAreDroppedAndExternalOnesNotLoaded) {
  TestNode* node = give_root();
  EXPECT_GT(parse("<!DOCTYPE msg [<!ENTITY e \"boom\">]><msg>a&e;b</msg>"), 0);
  // The result is "ab" and not "a,b": a dropped reference does not split the text into two values.
  EXPECT_EQ(node->attr("value"), "ab");

  node = give_root();
  EXPECT_GT(parse("<!DOCTYPE msg [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><msg>a&x;b</msg>"), 0);
  EXPECT_EQ(node->attr("value"), "ab");
}

TEST_F(ParserTest, StrictAttributesFailANodeThatLeftAttributesUntaken) {
  TestNode* node = give_root();
  node->unmatched = 1;
  EXPECT_EQ(parse("<msg a=\"1\"/>", true, false), -1);
  EXPECT_EQ(node->ends, 0);
  // The element is 12 bytes long. With strict_attrs off the same unmatched count is ignored and
  // the node is ended normally.
  EXPECT_EQ(parse("<msg a=\"1\"/>", false, false), 6 + 6);
  EXPECT_EQ(node->ends, 1);

  // The same for a child's own node.
  node = give_root();
  TestNode* child = new TestNode("child");
  // Keeps the child alive past the parse, so its attributes can be read afterwards.
  NodePtr hold(child);
  child->unmatched = 2;
  node->on_child = [&](qxml_sax_handler::qxml_node_context& context, const char*) {
    context.node = child;
    return 0;
  };
  // The child's attribute and text are both there despite the failure, so its unmatched count is
  // consulted only once its content has been delivered.
  EXPECT_EQ(parse("<msg><c x=\"1\">t</c></msg>", true, false), -1);
  EXPECT_EQ(child->attr("x"), "1");
  EXPECT_EQ(child->attr("value"), "t");
}

TEST_F(ParserTest, ChildResultsPlaceTheElement) {
  TestNode* node = give_root();
  TestNode* child = new TestNode("child");
  NodePtr hold(child);
  node->on_child = [&](qxml_sax_handler::qxml_node_context& context, const char* name) {
    std::string n = name;
    if (n == "own") {
      context.node = child;
      return 0;
    }
    // Answers 0 like own but leaves context.node unset, which makes the element count as one
    // without a node.
    if (n == "none") return 0;
    if (n == "self") return 1;
    if (n == "free") return 2;
    return -7;
  };
  const std::string text =
      "<msg><own k=\"v\">t1<deep>d</deep></own><none>t2</none><self s=\"1\">t3</self><free>t4</free>"
      "<other>t5</other></msg>";
  EXPECT_EQ(parse(text), static_cast<int>(text.size()));
  EXPECT_EQ(child->attrs(), (qxml_node_base_unpack::attr_map{{"k", "v"}, {"value", "t1"}, {"deep", "d"}}));
  EXPECT_EQ(child->asked, (std::vector<std::string>{"deep"}));
  EXPECT_EQ(child->ends, 1);
  // none, free and other have no node: their text goes to the enclosing node under their names;
  // self's text is the root's own text, its attributes are not taken.
  EXPECT_EQ(node->attrs(), (qxml_node_base_unpack::attr_map{
                               {"none", "t2"}, {"value", "t3"}, {"free", "t4"}, {"other", "t5"}}));
  EXPECT_EQ(node->ends, 1);
}

TEST_F(ParserTest, StrictNodesFailARefusedChildWithoutValue) {
  TestNode* node = give_root();
  // Both children are refused by the default -1. The first passes because its value attribute is
  // taken; x has only text, and strict_nodes fails on that.
  EXPECT_EQ(parse("<msg><n value=\"7\"/><x>1</x></msg>", false, true), -1);
  EXPECT_EQ(node->attr("n"), "7");
  node = give_root();
  EXPECT_GT(parse("<msg><n value=\"7\"/><x>1</x></msg>", false, false), 0);
  EXPECT_EQ(node->attr("x"), "1");
}

TEST_F(ParserTest, WrapperElementsBeforeTheRootArePassedOver) {
  TestNode* node = give_root("msg");
  const std::string text = "<env e=\"1\"><msg a=\"1\"><c>5</c></msg></env>";
  EXPECT_EQ(parse(text), static_cast<int>(text.size()));
  // The attribute e of the wrapper does not reach the root. Under strict_nodes, below, the wrapper
  // itself is an error and the root receives nothing.
  EXPECT_EQ(node->attrs(), (qxml_node_base_unpack::attr_map{{"a", "1"}, {"c", "5"}}));

  node = give_root("msg");
  EXPECT_EQ(parse(text, false, true), -1);
  EXPECT_TRUE(node->attrs().empty());
}

TEST_F(ParserTest, RootChosenBySubItemText) {
  // No creator is registered for msg, so the text of its type child picks Login instead.
  ASSERT_EQ(factory.registe_type("Login", make_login), 0);
  const std::string text = "<msg>\n<type>Login</type>\n<user u=\"1\">bob</user></msg>";
  EXPECT_EQ(parse(text), static_cast<int>(text.size()));
  TestNode* node = made_root();
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->kind, "Login");
  // The line break before type came while no root existed and is lost. The text that chose the
  // root becomes its first value, and the break after type is appended.
  EXPECT_EQ(node->attr("value"), "Login,\n");
  EXPECT_EQ(node->attr("user"), "bob");
  EXPECT_EQ(node->asked, (std::vector<std::string>{"user"}));
}

TEST_F(ParserTest, RootWithoutCreatorFails) {
  EXPECT_EQ(parse("<msg><c>1</c></msg>", false, true), -1);
  EXPECT_EQ(root.get(), nullptr);
  EXPECT_EQ(parse("<msg><c>1</c></msg>", false, false), -1);
  EXPECT_EQ(root.get(), nullptr);
}

TEST_F(ParserTest, ExceptionsOfNodesFailTheParse) {
  TestNode* node = give_root();
  node->on_child = [](qxml_sax_handler::qxml_node_context&, const char*) -> int {
    throw std::runtime_error("node failed");
  };
  EXPECT_EQ(parse("<msg><c/><d>x</d></msg>"), -1);
  // d is not asked for: after the first exception no further child reaches the node.
  EXPECT_EQ(node->asked, (std::vector<std::string>{"c"}));

  node = give_root();
  node->throw_when_complete = true;
  EXPECT_EQ(parse("<msg/>"), -1);
}

TEST_F(ParserTest, UnknownEncodingIsRefusedAndLogged) {
  LogLevel level(0);
  vexo_test::LogCapture log;
  give_root();
  EXPECT_EQ(parse("<?xml version=\"1.0\" encoding=\"x-vexo\"?><msg/>"), -1);
  EXPECT_EQ(log.count("XML_Parser Unknown Encoding x-vexo\n"), 1u);
  EXPECT_EQ(log.count("UnknownEncodingHnd"), 1u);
}

TEST_F(ParserTest, ArgumentsThatAreNoBufferAreRefused) {
  give_root();
  EXPECT_EQ(parser.parser(root, factory, nullptr, 4, false, false), -1);
  EXPECT_EQ(parser.parser(root, factory, "<a/>", -1, false, false), -1);
  // A null pointer is accepted when the length is 0 and counts as empty input, which is merely
  // incomplete.
  EXPECT_EQ(parser.parser(root, factory, nullptr, 0, false, false), 0);
}

// Every cut of a document and garbage bytes: an answer, never a crash or a read past the length.
TEST_F(ParserTest, TruncatedAndGarbageDocuments) {
  ASSERT_EQ(factory.registe_type("msg", make_msg), 0);
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<msg a=\"1\"><c>1</c><d v=\"&amp;\"><![CDATA[x]]></d>"
      "<!-- note --><e value=\"2\"/></msg>\n";
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    std::vector<char> exact(text.begin(), text.begin() + static_cast<long>(cut));  // no terminator behind it
    root = nullptr;
    int r = parser.parser(root, factory, exact.data(), static_cast<int>(cut), true, false);
    if (cut == text.size()) {
      EXPECT_EQ(r, static_cast<int>(cut));
    } else {
      // Only an upper bound, because the cut just before the final line break already holds a
      // whole document and may answer its full length.
      EXPECT_LE(r, static_cast<int>(cut)) << cut;
    }
  }
  // A fixed seed and wrapping unsigned arithmetic repeat the same junk on each run, so a failure
  // can be reproduced.
  uint32_t seed = 12345;
  for (int round = 0; round < 200; ++round) {
    std::vector<char> junk(1 + round % 64);
    for (char& c : junk) {
      seed = seed * 1103515245u + 12345u;
      // The literal has 19 characters, so index 19 picks its terminating NUL; zero bytes are thus
      // part of the junk. Changing the set means changing the 20 too.
      c = "<>/=\"'&;ab !?-[]\n\xc3\xff"[(seed >> 16) % 20];
    }
    root = nullptr;
    int r = parser.parser(root, factory, junk.data(), static_cast<int>(junk.size()), false, false);
    EXPECT_LE(r, static_cast<int>(junk.size()));
  }
}

}  // namespace
