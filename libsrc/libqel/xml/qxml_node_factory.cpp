// The node factory of the XML binding: element name to node creator. Any thread; the map is a
// qel::ThreadSafeMap under its own recursive lock, never held while a creator runs.
#include "qel/qxml_node_factory.h"

#include "qel/qel_log.h"
#include "qel/qel_thread_safe_map.h"

namespace {

// Keeps a table from names to creator functions and runs them to build nodes. A name must be
// registered before a parse needs it; the SAX handler then gets the lookup name from
// match_root_name, tries create_node for the root, and turns to create_root_bysubitem if text
// arrives while there is still no root. A name without a creator gives an empty pointer, and the
// caller decides whether parsing goes on.
const char kFile[] = "libsrc/libqel/xml/qxml_node_factory";

}  // namespace

struct qxml_node_factory::pimpl {
  qel::ThreadSafeMap<std::string, qxml_node_creator, qel::Mutex> creators;
};

qxml_node_factory::qxml_node_factory() : pimpl_(new pimpl) {}

qxml_node_factory::~qxml_node_factory() { delete pimpl_; }

qel::SmartPtr<qxml_node_base_unpack> qxml_node_factory::create_node(const std::string& name,
                                                                    qxml_node_base_unpack* parent, bool* flag,
                                                                    qel::SmartPtr<qel::Object>& root_node,
                                                                    unsigned int& msgtype) {
  qxml_node_creator creator = nullptr;
  if (pimpl_->creators.query(name, creator) != 0 || creator == nullptr)
    return qel::SmartPtr<qxml_node_base_unpack>();
  return qel::SmartPtr<qxml_node_base_unpack>(creator(parent, flag, root_node, msgtype));
}

qel::SmartPtr<qxml_node_base_unpack> qxml_node_factory::create_root_bysubitem(const std::string&,
                                                                              const std::string& subitem,
                                                                              qel::SmartPtr<qel::Object>& root_node,
                                                                              unsigned int& msgtype) {
  // The text is the lookup key: text "login" in an element "type" runs the creator registered as
  // "login". A root has no parent or flag, so creators must accept null for both.
  return create_node(subitem, nullptr, nullptr, root_node, msgtype);
}

const std::string& qxml_node_factory::match_root_name(const std::string& name,
                                                      const std::map<std::string, std::string>&) {
  // Refers to the caller's own string, so the result is valid only while that argument lives.
  return name;
}

int qxml_node_factory::registe_type(const std::string& name, qxml_node_creator creator) {
  qxml_node_creator old = nullptr;
  if (pimpl_->creators.insert(name, creator, old, false) == 0) return 0;
  QLG_LOG(1, kFile, __LINE__, "%s has been registed", name.c_str());
  return -1;
}

qxml_node_creator qxml_node_factory::find_type(const std::string& name) {
  // Null from the start because the query's result is ignored below.
  qxml_node_creator creator = nullptr;
  pimpl_->creators.query(name, creator);
  return creator;
}
