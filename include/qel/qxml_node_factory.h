// qxml_node_factory: the registry that turns an element name into a new node for qxml_parser.
// Any thread may register and look up: the map is under its own recursive lock, and a creator
// always runs outside it. A factory is usually filled once and then shared by many parses.
#pragma once

#include <map>
#include <string>

#include "qel/qel_object.h"
#include "qel/qel_smartptr.h"
#include "qel/qxml_node_base.h"

// Makes a new node, or returns null when it cannot. The parser passes a null parent and flag;
// root_node and msgtype are the parse's result slots, which a creator may set.
typedef qxml_node_base_unpack* (*qxml_node_creator)(qxml_node_base_unpack* parent, bool* flag,
                                                     qel::SmartPtr<qel::Object>& root_node,
                                                     unsigned int& msgtype);

class qxml_node_factory {
 public:
  qxml_node_factory();
  virtual ~qxml_node_factory();
  qxml_node_factory(const qxml_node_factory&) = delete;
  qxml_node_factory& operator=(const qxml_node_factory&) = delete;

  // Calls the creator registered under name (outside the lock); null when none is registered or
  // it made none.
  virtual qel::SmartPtr<qxml_node_base_unpack> create_node(const std::string& name,
                                                           qxml_node_base_unpack* parent, bool* flag,
                                                           qel::SmartPtr<qel::Object>& root_node,
                                                           unsigned int& msgtype);
  // create_node(subitem, ...): the node type is chosen by the text of a sub-item; name is unused.
  virtual qel::SmartPtr<qxml_node_base_unpack> create_root_bysubitem(const std::string& name,
                                                                     const std::string& subitem,
                                                                     qel::SmartPtr<qel::Object>& root_node,
                                                                     unsigned int& msgtype);
  // The registered type for a root element; the base returns name unchanged.
  virtual const std::string& match_root_name(const std::string& name,
                                             const std::map<std::string, std::string>& attributes);

  // 0 when added. -1 when name is already registered (the first creator stays), logged at
  // level 1 as "<name> has been registed".
  int registe_type(const std::string& name, qxml_node_creator creator);
  // The creator registered under name, or null.
  qxml_node_creator find_type(const std::string& name);

  struct pimpl;

 private:
  pimpl* pimpl_;
};
