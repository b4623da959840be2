// The node base classes of the XML binding. A node belongs to one thread at a time (one parse or
// one writer); nothing here is shared between nodes except the process-wide empty factory, which
// is created once under the language's thread-safe static initialisation and only read after.
#include "qel/qxml_node_base.h"

#include <stdio.h>
#include <string.h>

#include "qel/qxml_node_factory.h"
#include "qel/qxml_parser.h"

namespace {

const int kNoRoom = static_cast<int>(0x81010001u);
const char kXmlHeader[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
const int kXmlHeaderLength = static_cast<int>(sizeof(kXmlHeader) - 1);  // 39

bool is_empty(const char* name) { return name == nullptr || name[0] == '\0'; }

// Copies text (length characters) and a NUL when they fit into size.
int put_fixed(char* buffer, int size, const char* text, int length) {
  if (buffer == nullptr || size <= length) return kNoRoom;
  memcpy(buffer, text, static_cast<size_t>(length));
  buffer[length] = '\0';
  return length;
}

int put_name(char* buffer, int size, const char* fmt, const char* name) {
  if (buffer == nullptr || size <= 0) return kNoRoom;
  int n = snprintf(buffer, static_cast<size_t>(size), fmt, name);
  if (n < 0 || n >= size) return kNoRoom;
  return n;
}

// The factory of parser(): knows no node type, so only the given root is filled.
qxml_node_factory& empty_factory() {
  static qxml_node_factory* factory = new qxml_node_factory;  // lives for the whole process
  return *factory;
}

}  // namespace

qxml_node_base_pack::qxml_node_base_pack() {}
qxml_node_base_pack::~qxml_node_base_pack() {}

int qxml_node_base_pack::generate_elem(char*, int, const char*, bool) const { return -1; }

int qxml_node_base_pack::generate_xml_header(char* buffer, int size) const {
  return put_fixed(buffer, size, kXmlHeader, kXmlHeaderLength);
}

int qxml_node_base_pack::generate_elem_root(char* buffer, int size, const char* name) const {
  int head = generate_xml_header(buffer, size);
  if (head < 0) return head;
  int elem = generate_elem(buffer + head, size - head, name, false);
  if (elem < 0) return elem;
  return head + elem;
}

int qxml_node_base_pack::generate_node_header(char* buffer, int size, const char* name, bool close) const {
  if (is_empty(name)) return 0;
  return put_name(buffer, size, close ? "<%s>\n" : "<%s", name);
}

int qxml_node_base_pack::generate_node_enclose(char* buffer, int size) const {
  return put_fixed(buffer, size, ">\n", 2);
}

int qxml_node_base_pack::generate_node_tail(char* buffer, int size, const char* name, bool full) const {
  if (is_empty(name)) return 0;
  if (full) return put_name(buffer, size, "</%s>\n", name);
  return put_fixed(buffer, size, "/>\n", 3);
}

qxml_node_base_unpack::qxml_node_base_unpack() {}
qxml_node_base_unpack::~qxml_node_base_unpack() {}

bool qxml_node_base_unpack::is_complete() { return true; }
void qxml_node_base_unpack::node_end() {}
int qxml_node_base_unpack::unmatched_count() { return 0; }
int qxml_node_base_unpack::create_child(qxml_sax_handler::qxml_node_context&, const char*, const char*) {
  return -1;
}
void qxml_node_base_unpack::reserved_hook1() {}
void qxml_node_base_unpack::reserved_hook2() {}
bool qxml_node_base_unpack::match_root(const char*) { return true; }

void qxml_node_base_unpack::insert_attribute(const std::string& name, const std::string& value) {
  attrs_[name] = value;
}

void qxml_node_base_unpack::insert_attribute(const std::string& name, const char* text, size_t length) {
  std::string value(text ? text : "", text ? length : 0);
  attr_map::iterator it = attrs_.find(name);
  if (it == attrs_.end()) {
    attrs_.emplace(name, value);
  } else if (it->second != value) {
    it->second += ",";
    it->second += value;
  }
}

void qxml_node_base_unpack::attribute_map(const attr_map& attributes) { attrs_ = attributes; }

int qxml_node_base_unpack::parser(char* text, int length) {
  qel::SmartPtr<qxml_node_base_unpack> root(this);
  qxml_parser parser;
  return parser.parser(root, empty_factory(), text, length, true, false);
}
