// The XML parser of the binding: expat reads the document, qxml_sax_handler turns its events into
// node tree operations. A parse runs wholly on the calling thread inside XML_Parse; expat is C,
// so every callback catches what the node classes throw and stops the parser instead.
#include "qel/qxml_parser.h"

#include <expat.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "qel/qel_log.h"
#include "qel/qxml_node_base.h"
#include "qel/qxml_node_factory.h"

namespace {

const char kFile[] = "libsrc/libqel/xml/qxml_parser";

// expat error codes the result depends on.
const int kErrNoElements = 3;
const int kErrInvalidToken = 4;
const int kErrUnclosedToken = 5;
const int kErrJunkAfterDocElement = 9;
const int kErrUnclosedCdataSection = 20;

}  // namespace

// The handler of one expat parse: a stop ends that parser for good. expat cuts one run of text
// into pieces (at line breaks and at every entity or character reference); the pieces are joined
// here and handed on as one text when the next element starts or ends, so that a text such as
// "a&amp;b" or two lines reach the node whole instead of as a comma list of pieces.
class qxml_expat_sax_handler : public qxml_sax_handler {
 public:
  qxml_expat_sax_handler(qxml_parser_contex& context, XML_Parser parser)
      : qxml_sax_handler(context), parser_(parser) {}

  void stop_parse(char*) override { XML_StopParser(parser_, XML_FALSE); }

  void add_text(const char* text, int length) { pending_.append(text, static_cast<size_t>(length)); }
  void flush_text() {
    if (pending_.empty()) return;
    std::string text;
    text.swap(pending_);
    element_text(text.data(), static_cast<int>(text.size()));
  }

  // True once the parser was stopped or has finished: expat may still deliver an event after a
  // stop (the end of an empty element), which must not act on the tree any more.
  bool finished() const {
    XML_ParsingStatus status;
    XML_GetParsingStatus(parser_, &status);
    return status.parsing == XML_FINISHED;
  }

 private:
  XML_Parser parser_;
  std::string pending_;  // text pieces since the last element start or end
};

namespace {

qxml_expat_sax_handler* handler_of(void* user_data) { return static_cast<qxml_expat_sax_handler*>(user_data); }

// No exception may cross expat: each callback runs its step through this guard.
template <class F>
void guarded(void* user_data, F step) {
  qxml_expat_sax_handler* handler = handler_of(user_data);
  if (handler->finished()) return;
  try {
    step(handler);
  } catch (...) {
    char message[] = "exception in a node";
    handler->stop_parse(message);
  }
}

void StartElementHnd(void* user_data, const XML_Char* name, const XML_Char** atts) {
  guarded(user_data, [&](qxml_expat_sax_handler* handler) {
    std::map<std::string, std::string> attributes;
    for (int i = 0; atts && atts[i] && atts[i + 1]; i += 2) attributes.emplace(atts[i], atts[i + 1]);
    handler->flush_text();
    handler->start_element(name, attributes);
  });
}

void EndElementHnd(void* user_data, const XML_Char* name) {
  guarded(user_data, [&](qxml_expat_sax_handler* handler) {
    handler->flush_text();
    handler->end_element(name);
  });
}

void TextHnd(void* user_data, const XML_Char* text, int length) {
  if (text == nullptr || length == 0) return;
  guarded(user_data, [&](qxml_expat_sax_handler* handler) { handler->add_text(text, length); });
}

void CommentHnd(void*, const XML_Char*) {}

// Installed so that references to entities declared in the document are dropped, not expanded.
void DefaultHnd(void*, const XML_Char*, int) {}

int UnknownEncodingHnd(void*, const XML_Char* name, XML_Encoding*) {
  QLG_LOG(4, kFile, __LINE__, "XML_Parser Unknown Encoding %s\n", name ? name : "");
  return XML_STATUS_ERROR;
}

}  // namespace

qxml_sax_handler::qxml_parser_contex::qxml_parser_contex(qel::SmartPtr<qxml_node_base_unpack>& root_,
                                                         qxml_node_factory& factory_, bool strict_attrs_,
                                                         bool strict_nodes_)
    : strict_attrs(strict_attrs_), strict_nodes(strict_nodes_), root(root_), factory(factory_) {}

qxml_sax_handler::qxml_parser_contex::~qxml_parser_contex() {}

qxml_sax_handler::qxml_sax_handler(qxml_parser_contex& context) : context_(context) {}

qxml_sax_handler::~qxml_sax_handler() {}

void qxml_sax_handler::stop_with(const char* fmt, const char* name) {
  char message[256];
  memset(message, 0, sizeof(message));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  snprintf(message, sizeof(message), fmt, name);
#pragma GCC diagnostic pop
  stop_parse(message);
}

void qxml_sax_handler::set_root_node(const qel::SmartPtr<qxml_node_base_unpack>& node) {
  context_.root = node;
  for (qxml_node_context& open : context_.nodes) open.node = node;
  context_.state = 1;
}

void qxml_sax_handler::start_element(const char* name, const std::map<std::string, std::string>& attributes) {
  qxml_node_context context;
  context.name = name;
  qxml_parser_contex& c = context_;

  if (c.state == 0) {
    // Copied: a subclass may answer with a reference into its own state.
    std::string n = c.factory.match_root_name(context.name, attributes);
    if (!c.root) {
      qel::SmartPtr<qxml_node_base_unpack> node = c.factory.create_node(n, nullptr, nullptr, c.root_node, c.msgtype);
      if (node) {
        node->attribute_map(attributes);
        set_root_node(node);
        context.node = node;
      } else if (c.strict_nodes) {
        stop_with("node \"%s\" unrecognized.\n", n.c_str());
        return;
      }
    } else if (c.root->match_root(n.c_str())) {
      qel::SmartPtr<qxml_node_base_unpack> root = c.root;
      root->attribute_map(attributes);
      context.node = root;
      set_root_node(root);
    } else if (c.strict_nodes) {
      stop_with("root node \"%s\" not match wanted.\n", n.c_str());
      return;
    }
    c.nodes.push_back(context);
    return;
  }

  qel::SmartPtr<qxml_node_base_unpack> parent;
  if (!c.nodes.empty()) parent = c.nodes.back().node;
  if (!parent) {
    c.nodes.push_back(context);
    return;
  }
  int result = parent->create_child(context, name, "__");
  if (result == 0) {
    if (context.node) context.node->attribute_map(attributes);
  } else if (result == 1) {
    context.node = parent;
  } else if (result == -1) {
    std::map<std::string, std::string>::const_iterator value = attributes.find("value");
    if (value != attributes.end()) {
      parent->insert_attribute(context.name, value->second);
    } else if (c.strict_nodes) {
      stop_with("node \"%s\" not match wanted.\n", name);
      return;
    } else {
      context.node = nullptr;
    }
  }
  c.nodes.push_back(context);
}

void qxml_sax_handler::end_element(const char* name) {
  qxml_parser_contex& c = context_;
  if (c.nodes.empty()) return;
  qel::SmartPtr<qxml_node_base_unpack> parent;
  if (c.nodes.size() >= 2) parent = c.nodes[c.nodes.size() - 2].node;
  qel::SmartPtr<qxml_node_base_unpack> current = c.nodes.back().node;
  if (current != parent && current) {
    if (current->unmatched_count() != 0 && c.strict_attrs) {
      stop_with("not all attributes of \"%s\" matched.\n", name);
      return;
    }
    current->node_end();
  }
  c.nodes.pop_back();
}

void qxml_sax_handler::element_text(const char* text, int length) {
  qxml_parser_contex& c = context_;
  if (text == nullptr || length <= 0 || text[0] == '\0' || c.nodes.empty()) return;
  if (c.state == 0 && !c.root) {
    // The text of the first element that has text may choose the root's type.
    std::string back_name = c.nodes.back().name;
    qel::SmartPtr<qxml_node_base_unpack> node = c.factory.create_root_bysubitem(
        back_name, std::string(text, static_cast<size_t>(length)), c.root_node, c.msgtype);
    if (node) set_root_node(node);
  }
  const qxml_node_context& back = c.nodes.back();
  if (!back.node && c.nodes.size() >= 2) {
    const qel::SmartPtr<qxml_node_base_unpack>& enclosing = c.nodes[c.nodes.size() - 2].node;
    if (enclosing) {
      enclosing->insert_attribute(back.name, text, static_cast<size_t>(length));
      return;
    }
  }
  if (back.node) back.node->insert_attribute("value", text, static_cast<size_t>(length));
}

struct qxml_parser::pimpl {
  qel::SmartPtr<qel::Object> root_node;
  unsigned int msgtype = 0;
};

qxml_parser::qxml_parser() : pimpl_(new pimpl) {}

qxml_parser::~qxml_parser() { delete pimpl_; }

qel::SmartPtr<qel::Object> qxml_parser::root_node_ptr() const { return pimpl_->root_node; }

unsigned int qxml_parser::msgtype() const { return pimpl_->msgtype; }

int qxml_parser::parser(qel::SmartPtr<qxml_node_base_unpack>& root, qxml_node_factory& factory, const char* text,
                        int length, bool strict_attrs, bool strict_nodes) {
  if (length < 0 || (text == nullptr && length > 0)) return -1;
  // expat answers an empty buffer with "no elements" and no position: the document has not begun.
  if (length == 0) return 0;

  XML_Parser xml = XML_ParserCreate(nullptr);
  if (xml == nullptr) return -1;
  try {
    qxml_sax_handler::qxml_parser_contex context(root, factory, strict_attrs, strict_nodes);
    qxml_expat_sax_handler handler(context, xml);
    XML_SetUserData(xml, &handler);
    XML_SetElementHandler(xml, StartElementHnd, EndElementHnd);
    XML_SetCharacterDataHandler(xml, TextHnd);
    XML_SetCommentHandler(xml, CommentHnd);
    XML_SetDefaultHandler(xml, DefaultHnd);
    XML_SetUnknownEncodingHandler(xml, UnknownEncodingHnd, nullptr);

    XML_Status status = XML_Parse(xml, text, length, XML_TRUE);
    XML_Index index = XML_GetCurrentByteIndex(xml);
    int code = static_cast<int>(XML_GetErrorCode(xml));
    if (status != XML_STATUS_OK) {
      QLG_LOG(4, kFile, __LINE__, "XML parsing error: '%s' at line %d\n",
              XML_ErrorString(static_cast<XML_Error>(code)), static_cast<int>(XML_GetCurrentLineNumber(xml)));
    }
    XML_ParserFree(xml);
    xml = nullptr;

    if (status == XML_STATUS_OK || code == kErrJunkAfterDocElement) {
      if (!root || !root->is_complete()) return -1;
      pimpl_->root_node = context.root_node;
      pimpl_->msgtype = context.msgtype;
      return static_cast<int>(index);
    }
    if (code == kErrUnclosedToken || code == kErrUnclosedCdataSection) return 0;
    if ((code == kErrInvalidToken || code == kErrNoElements) && index == length) return 0;
    return -1;
  } catch (...) {
    if (xml) XML_ParserFree(xml);
    return -1;
  }
}
