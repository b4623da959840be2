// The base classes of XML node classes that linked programs define: qxml_node_base_pack writes a
// node as XML into a caller's buffer, qxml_node_base_unpack is filled by qxml_parser. Nodes are
// reference counted (qel::Object) and not thread-safe: one parse or one writer at a time per node.
//
// An element is composed as: generate_node_header (open), the attributes (qxml_convertor.h), then
// either generate_node_tail (short) or generate_node_enclose, the child elements and
// generate_node_tail (full).
#pragma once

#include <stddef.h>

#include <map>
#include <string>

#include "qel/qel_object.h"
#include "qel/qel_smartptr.h"
#include "qel/qxml_parser.h"

// Writers return the characters written (the NUL behind them not counted), or 0x81010001 when
// size leaves no room for the text and its NUL; nothing is ever written past size.
class qxml_node_base_pack : public qel::Object {
 public:
  qxml_node_base_pack();
  virtual ~qxml_node_base_pack();

  // Writes the node as an element under name; the characters written or a negative code. The
  // base writes nothing and returns -1. flag: the library always passes false.
  virtual int generate_elem(char* buffer, int size, const char* name, bool flag) const;
  // Writes the node's attributes in attribute form; the characters written or a negative code.
  // Nothing in the library calls it.
  virtual int generate_attrs(char* buffer, int size) const = 0;

  // <?xml version="1.0" encoding="UTF-8"?> and a line feed: 39 characters; needs size >= 40.
  int generate_xml_header(char* buffer, int size) const;
  // The XML header, then generate_elem(buffer + 39, size - 39, name, false); the sum, or the
  // first negative result.
  int generate_elem_root(char* buffer, int size, const char* name) const;
  // "<name>\n" with close, "<name" (attributes to follow) without; 0 for an empty name.
  int generate_node_header(char* buffer, int size, const char* name, bool close) const;
  // ">\n", ending an open start tag.
  int generate_node_enclose(char* buffer, int size) const;
  // "</name>\n" when full, "/>\n" otherwise; 0 for an empty name.
  int generate_node_tail(char* buffer, int size, const char* name, bool full) const;
};

// A node filled from XML: the parser stores attributes and element text into its attribute map
// and asks it to make nodes for its child elements. Held by qel::SmartPtr.
class qxml_node_base_unpack : public qel::Object {
 public:
  typedef std::map<std::string, std::string> attr_map;

  qxml_node_base_unpack();
  virtual ~qxml_node_base_unpack();

  // Asked of the root after the whole document was read; false fails the parse. Default true.
  virtual bool is_complete();
  // The element that has this node ended. Default: nothing.
  virtual void node_end();
  // At the end of this node's element: how many attributes the node did not take (not 0 fails a
  // parse with strict attributes). Default 0.
  virtual int unmatched_count();
  // Asked for every child element of this node (separator is "__"). 0: the element goes to the
  // node stored into context.node (none when none is stored); 1: the element belongs to this node
  // itself; above 1 (or negative other than -1): accepted without a node; -1: not wanted (its
  // "value" attribute, if any, is then stored here under the element's name). Default -1.
  virtual int create_child(qxml_sax_handler::qxml_node_context& context, const char* name,
                           const char* separator);
  // Two hooks that nothing in the library calls; they keep match_root's place for node classes.
  virtual void reserved_hook1();
  virtual void reserved_hook2();
  // For a node handed to the parser as the root: true when the document's root element name
  // belongs to it. Default true.
  virtual bool match_root(const char* name);

  // Sets the attribute, replacing an old value.
  void insert_attribute(const std::string& name, const std::string& value);
  // Sets an absent attribute to the text; appends "," and the text to a present one that differs
  // from the text (repeated elements of one name collect into one comma list); an equal one stays.
  void insert_attribute(const std::string& name, const char* text, size_t length);
  // Replaces the whole attribute map with a copy of attributes.
  void attribute_map(const attr_map& attributes);

  // Reads a document into this node as the root, with one process-wide empty factory, strict
  // attributes and lenient elements; the result of qxml_parser::parser.
  // REQUIRES: the caller holds this node through a qel::SmartPtr of its own (the parse takes and
  // drops a reference, which would destroy an unheld node).
  int parser(char* text, int length);

 protected:
  attr_map attrs_;  // attribute name to text
};
