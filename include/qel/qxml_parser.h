// qxml_parser: reads one XML document from memory with expat and builds the node tree of
// qxml_node_base.h from it. qxml_sax_handler carries the element logic of one parse. A parse runs
// wholly on the calling thread; one qxml_parser serves one parse at a time, while the factory may
// be shared between threads.
#pragma once

#include <stdint.h>

#include <deque>
#include <map>
#include <string>

#include "qel/qel_object.h"
#include "qel/qel_smartptr.h"

class qxml_node_base_unpack;
class qxml_node_factory;

// The element logic of one parse, driven by the expat callbacks. Not thread-safe.
class qxml_sax_handler {
 public:
  // One open element: the node that takes its attributes and text (or null) and its name.
  struct qxml_node_context {
    qel::SmartPtr<qxml_node_base_unpack> node;
    std::string name;
  };

  // The state of one parse; borrows the caller's root pointer and factory for its life.
  struct qxml_parser_contex {
    qxml_parser_contex(qel::SmartPtr<qxml_node_base_unpack>& root, qxml_node_factory& factory,
                       bool strict_attrs, bool strict_nodes);
    ~qxml_parser_contex();

    uint8_t state = 0;  // 0 until the root node is known, then 1
    bool strict_attrs;  // a node that left attributes untaken at its end fails the parse
    bool strict_nodes;  // an element that cannot be placed fails the parse
    // The root node; null on entry means the document chooses it through the factory.
    qel::SmartPtr<qxml_node_base_unpack>& root;
    qxml_node_factory& factory;
    qel::SmartPtr<qel::Object> root_node;  // result slot handed to every node creator
    unsigned int msgtype = 0;              // result slot handed to every node creator
    std::deque<qxml_node_context> nodes;   // the open elements, outermost first
  };

  explicit qxml_sax_handler(qxml_parser_contex& context);
  virtual ~qxml_sax_handler();
  qxml_sax_handler(const qxml_sax_handler&) = delete;
  qxml_sax_handler& operator=(const qxml_sax_handler&) = delete;

  // An element opens with its attributes (name to decoded value).
  void start_element(const char* name, const std::map<std::string, std::string>& attributes);
  // The innermost element ends.
  void end_element(const char* name);
  // One run of decoded element text: all text between two element starts or ends.
  void element_text(const char* text, int length);
  // node becomes the root: stored in the caller's root pointer and in every open element.
  void set_root_node(const qel::SmartPtr<qxml_node_base_unpack>& node);

  // Ends the parse for good; the parse then fails. message says why.
  virtual void stop_parse(char* message) = 0;

 protected:
  qxml_parser_contex& context_;

 private:
  // Formats fmt with name into a 256-character buffer and stops the parse with it.
  void stop_with(const char* fmt, const char* name);
};

// Reads documents into node trees. Keeps the result slots of its last successful parse.
// One parse at a time per object.
class qxml_parser {
 public:
  qxml_parser();
  ~qxml_parser();
  qxml_parser(const qxml_parser&) = delete;
  qxml_parser& operator=(const qxml_parser&) = delete;

  // Parses exactly length bytes of text as one final buffer. With a null root the document's
  // elements choose the root through factory; otherwise root must accept the document's root
  // element (match_root). Returns the byte index where the complete document ended (the start of
  // a second document that follows it), 0 when the text holds only the beginning of a document
  // (retry with more), -1 on failure (malformed text, a stop by the switches, no root, or a
  // root whose is_complete is false). A root made during a failed parse stays in root.
  int parser(qel::SmartPtr<qxml_node_base_unpack>& root, qxml_node_factory& factory, const char* text,
             int length, bool strict_attrs, bool strict_nodes);

  // The result slots of the last successful parse (null and 0 before the first).
  qel::SmartPtr<qel::Object> root_node_ptr() const;
  unsigned int msgtype() const;

  struct pimpl;

 private:
  pimpl* pimpl_;
};
