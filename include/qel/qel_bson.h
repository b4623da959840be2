// BSON view of qel::Any values over libbson: BsonRef appends to a document it does not own,
// BsonView reads a document or one element, BsonDoc owns a document. Nothing here locks: a
// document and its views belong to one thread at a time.
#pragma once

#include <bson/bson.h>
#include <stdint.h>

#include <functional>
#include <string>

#include "qel/qel_any.h"

namespace qel {

// Appends fields to a document owned elsewhere; copies share the pointer. libbson's refusals
// are not reported: the document then lacks the field. Appending to no document does nothing.
class BsonRef {
 public:
  explicit BsonRef(bson_t* doc) : doc_(doc) {}

  BsonRef& append(const std::string& name, int v);
  BsonRef& append(const std::string& name, int64_t v);
  BsonRef& append(const std::string& name, double v);
  BsonRef& append(const std::string& name, bool v);
  BsonRef& append(const std::string& name, const std::string& v);
  BsonRef& append(const std::string& name, const char* v);
  // Throws std::runtime_error "Unsupported Any type in BsonRef::append" for a value without a
  // BSON form; members written before stay written and every open sub-document is closed.
  BsonRef& append(const std::string& name, const Any& v);
  BsonRef& append_document(const std::string& name, std::function<void(BsonRef&)> fill);
  BsonRef& append_binary(const std::string& name, const void* data, size_t len);

  bson_t* bson() const { return doc_; }

 protected:
  bson_t* doc_;
};

// A document view (before the first element of a whole document) or an element view (on one
// element). An invalid view, like a document view, answers every value question with the default.
class BsonView {
 public:
  explicit BsonView(const bson_t* doc);
  BsonView(const bson_iter_t& it, bool valid);

  BsonView operator[](const std::string& key) const;
  BsonView operator[](size_t index) const;

  int as_int32(int def) const;
  int64_t as_int64(int64_t def) const;
  double as_double(double def) const;
  bool as_bool(bool def) const;
  std::string as_string(const std::string& def) const;
  // Arrays become vectors and documents dictionaries; input nesting them deeper than
  // ANY_MAX_READ_DEPTH is refused (logged) and gives def.
  Any as_any(const Any& def) const;
  std::string key() const;
  void for_each(std::function<void(const BsonView&)> fn) const;

 private:
  bool on_element() const { return valid_ && element_; }
  // as_any at the given container depth; false when the input nests beyond the cap.
  bool read_any(const Any& def, int depth, Any& out) const;

  bson_iter_t iter_;
  bool valid_;
  bool element_;  // standing on an element rather than before a document's first
};

// Owns its document (destroyed with the object). Movable, not copyable.
class BsonDoc : public BsonRef {
 public:
  BsonDoc();
  // No document when the bytes are not a well-formed document.
  BsonDoc(const uint8_t* data, size_t len);
  BsonDoc(BsonDoc&& other) noexcept;
  BsonDoc(const BsonDoc&) = delete;
  BsonDoc& operator=(const BsonDoc&) = delete;
  ~BsonDoc();

  // Canonical extended JSON; empty without a document.
  std::string to_json() const;
  // Throws std::runtime_error "Failed to parse JSON: " + libbson's message.
  static BsonDoc from_json(const std::string& json);
  static BsonDoc from_json(const char* json, size_t len);

  const uint8_t* get_data() const;
  uint32_t get_size() const;

 private:
  BsonDoc(bson_t* doc, bool owned) : BsonRef(doc), owned_(owned) {}

  bool owned_;
};

}  // namespace qel
