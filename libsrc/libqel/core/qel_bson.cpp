// BSON view of qel::Any values: appending values to documents, reading elements back, owning
// documents. No locks; one thread at a time per document.
#include "qel/qel_bson.h"

#include <math.h>
#include <stdio.h>

#include <limits>
#include <stdexcept>

#include "qel/qel_log.h"

namespace qel {

namespace {

const char kFile[] = "libsrc/libqel/core/qel_bson";

int name_length(const std::string& name) { return static_cast<int>(name.size()); }

// Closes a sub-document or array on every way out of its filling, so that an exception thrown
// while filling leaves the parent document whole.
class ChildCloser {
 public:
  // parent and child are borrowed, so both must outlive the closer. In each use it is declared
  // after the child, so it runs before the child goes out of scope. array must match the begin
  // call that opened the child, because it picks the end call.
  ChildCloser(bson_t* parent, bson_t* child, bool array) : parent_(parent), child_(child), array_(array) {}
  ~ChildCloser() {
    if (array_) {
      bson_append_array_end(parent_, child_);
    } else {
      bson_append_document_end(parent_, child_);
    }
  }

 private:
  bson_t* parent_;
  bson_t* child_;
  bool array_;
};

// BSON arrays are documents keyed by decimal position, "0", "1" and so on. A 64-bit size_t has at
// most 20 digits, which fits in 24 bytes with the terminator.
std::string index_key(size_t i) {
  char key[24];
  snprintf(key, sizeof(key), "%zu", i);
  return key;
}

// Doubles to integers: NaN takes the default, values beyond the target's range are clamped.
template <class I>
I double_to_int(double d, I def) {
  if (isnan(d)) return def;
  // The largest int64_t has no exact double and rounds up to 2^63, so the test must be >= to keep
  // that value away from the cast, where it would be undefined. For int, 1e10 gives 2147483647,
  // and -2.9 reaches the cast and becomes -2.
  if (d >= static_cast<double>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  if (d <= static_cast<double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  return static_cast<I>(d);
}

void append_int_array(bson_t* array, const Any& v) {
  const uint8_t* data = nullptr;
  size_t bytes = 0;
  uint8_t descriptor = 0;
  const uint32_t count = v.arraylen();
  // The zero test also guards the division below. Either way out leaves the array empty but
  // present, since the caller has already begun it.
  if (count == 0 || v.get_array_raw(data, bytes, descriptor) != 0) return;
  // The element width is derived from the sizes rather than from the descriptor: 12 bytes for 3
  // elements gives 4, 24 bytes gives 8.
  const size_t element = bytes / count;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* p = data + i * element;
    int64_t value;
    if (element > 4) {
      memcpy(&value, p, 8);
    } else {
      // A 4-byte element passes through int32_t so that its sign is carried into the int64_t:
      // bytes FF FF FF FF become -1, not 4294967295.
      int32_t narrow = 0;
      memcpy(&narrow, p, element);
      value = narrow;
    }
    const std::string key = index_key(i);
    bson_append_int64(array, key.c_str(), name_length(key), value);
  }
}

}  // namespace

// Like the other appends, this does nothing on a null doc_ and returns *this, so a chain of calls
// needs no check in between.
BsonRef& BsonRef::append(const std::string& name, int v) {
  if (doc_) bson_append_int32(doc_, name.c_str(), name_length(name), v);
  return *this;
}

BsonRef& BsonRef::append(const std::string& name, int64_t v) {
  if (doc_) bson_append_int64(doc_, name.c_str(), name_length(name), v);
  return *this;
}

BsonRef& BsonRef::append(const std::string& name, double v) {
  if (doc_) bson_append_double(doc_, name.c_str(), name_length(name), v);
  return *this;
}

BsonRef& BsonRef::append(const std::string& name, bool v) {
  if (doc_) bson_append_bool(doc_, name.c_str(), name_length(name), v);
  return *this;
}

// The length is passed explicitly, so a zero byte inside the string does not cut it short.
BsonRef& BsonRef::append(const std::string& name, const std::string& v) {
  if (doc_) bson_append_utf8(doc_, name.c_str(), name_length(name), v.data(), static_cast<int>(v.size()));
  return *this;
}

// A null v leaves the key out altogether, unlike an Any holding none, which is written as a BSON
// null. The -1 makes libbson measure the string itself.
BsonRef& BsonRef::append(const std::string& name, const char* v) {
  if (doc_ && v) bson_append_utf8(doc_, name.c_str(), name_length(name), v, -1);
  return *this;
}

BsonRef& BsonRef::append_binary(const std::string& name, const void* data, size_t len) {
  if (doc_) {
    bson_append_binary(doc_, name.c_str(), name_length(name), BSON_SUBTYPE_BINARY,
                       static_cast<const uint8_t*>(data), static_cast<uint32_t>(len));
  }
  return *this;
}

// fill runs before this returns, on a child that lives on this stack frame, so it must not keep
// the BsonRef. It isn't called when there is no document or the child can't be begun. The parent
// must not be appended to from inside fill, because libbson allows that only once the child is
// closed.
BsonRef& BsonRef::append_document(const std::string& name, std::function<void(BsonRef&)> fill) {
  if (!doc_) return *this;
  bson_t child;
  if (!bson_append_document_begin(doc_, name.c_str(), name_length(name), &child)) return *this;
  ChildCloser closer(doc_, &child, false);
  BsonRef ref(&child);
  fill(ref);
  return *this;
}

// Containers recurse through this same overload. An unsupported type at any depth throws; the
// closers then end each open container on the way out, so the document stays well formed but keeps
// what was appended before the throw.
BsonRef& BsonRef::append(const std::string& name, const Any& v) {
  if (!doc_) return *this;
  if (v.is_none()) {
    bson_append_null(doc_, name.c_str(), name_length(name));
    return *this;
  }
  switch (v.get_type()) {
    case Any::any_double:
      return append(name, v.dbl());
    case Any::any_str:
      return append(name, v.to_string());
    case Any::any_boolean:
      return append(name, v.boolean());
    case Any::any_int64:
      return append(name, v.i64());
    case Any::any_doublearray:
    case Any::any_floatarray:
    case Any::any_intarray: {
      bson_t array;
      if (!bson_append_array_begin(doc_, name.c_str(), name_length(name), &array)) return *this;
      ChildCloser closer(doc_, &array, true);
      // Integer arrays take their own path because their element width varies; they are stored as
      // int64, while float and double arrays are both stored as doubles.
      if (v.get_type() == Any::any_intarray) {
        append_int_array(&array, v);
        return *this;
      }
      const uint32_t count = v.arraylen();
      for (uint32_t i = 0; i < count; ++i) {
        const double element = v.get_type() == Any::any_doublearray ? v.array<double>()[i] : v.array<float>()[i];
        const std::string key = index_key(i);
        bson_append_double(&array, key.c_str(), name_length(key), element);
      }
      return *this;
    }
    case Any::any_vector: {
      bson_t array;
      if (!bson_append_array_begin(doc_, name.c_str(), name_length(name), &array)) return *this;
      ChildCloser closer(doc_, &array, true);
      BsonRef ref(&array);
      const Any::vector_t& elements = v.vector();
      for (size_t i = 0; i < elements.size(); ++i) ref.append(index_key(i), elements[i]);
      return *this;
    }
    case Any::any_dict:
      return append_document(name, [&v](BsonRef& ref) {
        for (const auto& entry : v.dict()) ref.append(entry.first.to_string(), entry.second);
      });
    default:
      throw std::runtime_error("Unsupported Any type in BsonRef::append");
  }
}

// The iterator starts before the first element of doc, and element_ false marks this as a view of
// the whole document. The view borrows doc's bytes, so doc must outlive it and stay unmodified.
// With a null doc the view is invalid and lookups on it miss.
BsonView::BsonView(const bson_t* doc) : valid_(false), element_(false) {
  memset(&iter_, 0, sizeof(iter_));
  if (doc) valid_ = bson_iter_init(&iter_, doc);
}

BsonView::BsonView(const bson_iter_t& it, bool valid) : iter_(it), valid_(valid), element_(true) {}

// The search is linear and the first match wins: in {"a":1,"a":2} the key "a" gives 1. It moves a
// copy of the iterator, so this view keeps its place. A miss gives an invalid view, on which a
// further lookup misses too, so chained lookups need no checks.
BsonView BsonView::operator[](const std::string& key) const {
  bson_iter_t none;
  memset(&none, 0, sizeof(none));
  if (!valid_) return BsonView(none, false);
  bson_iter_t it;
  if (element_ && (BSON_ITER_HOLDS_DOCUMENT(&iter_) || BSON_ITER_HOLDS_ARRAY(&iter_))) {
    if (!bson_iter_recurse(&iter_, &it)) return BsonView(none, false);
  } else {
    it = iter_;
  }
  while (bson_iter_next(&it)) {
    if (key == bson_iter_key(&it)) return BsonView(it, true);
  }
  return BsonView(none, false);
}

// An index is looked up as its decimal key, walking from the start each time; for_each goes over a
// whole array in one pass.
BsonView BsonView::operator[](size_t index) const { return (*this)[index_key(index)]; }

int BsonView::as_int32(int def) const {
  if (!on_element()) return def;
  switch (bson_iter_type(&iter_)) {
    case BSON_TYPE_INT32:
      return bson_iter_int32(&iter_);
    case BSON_TYPE_INT64:
      // An int64 keeps its low 32 bits, whereas a double is clamped: 4294967301 gives 5 as an
      // int64 but 2147483647 as a double.
      return static_cast<int>(static_cast<uint32_t>(bson_iter_int64(&iter_)));
    case BSON_TYPE_DOUBLE:
      return double_to_int<int>(bson_iter_double(&iter_), def);
    default:
      return def;
  }
}

int64_t BsonView::as_int64(int64_t def) const {
  if (!on_element()) return def;
  switch (bson_iter_type(&iter_)) {
    case BSON_TYPE_INT64:
      return bson_iter_int64(&iter_);
    case BSON_TYPE_INT32:
      return bson_iter_int32(&iter_);
    case BSON_TYPE_DOUBLE:
      return double_to_int<int64_t>(bson_iter_double(&iter_), def);
    // A date comes back as milliseconds since the Unix epoch. as_int32 and as_any give the default
    // for one instead.
    case BSON_TYPE_DATE_TIME:
      return bson_iter_date_time(&iter_);
    default:
      return def;
  }
}

double BsonView::as_double(double def) const {
  if (!on_element()) return def;
  switch (bson_iter_type(&iter_)) {
    case BSON_TYPE_DOUBLE:
      return bson_iter_double(&iter_);
    case BSON_TYPE_INT32:
      return bson_iter_int32(&iter_);
    case BSON_TYPE_INT64:
      // Beyond 2^53 not every integer has a double, so 9007199254740993 reads as 9007199254740992.
      return static_cast<double>(bson_iter_int64(&iter_));
    default:
      return def;
  }
}

// Numbers aren't converted: an int32 of 1 gives def.
bool BsonView::as_bool(bool def) const {
  if (!on_element() || !BSON_ITER_HOLDS_BOOL(&iter_)) return def;
  return bson_iter_bool(&iter_);
}

std::string BsonView::as_string(const std::string& def) const {
  if (!on_element() || !BSON_ITER_HOLDS_UTF8(&iter_)) return def;
  uint32_t len = 0;
  const char* text = bson_iter_utf8(&iter_, &len);
  return std::string(text, len);
}

// A document nested too deeply is refused whole: the caller gets def, not the part read so far.
Any BsonView::as_any(const Any& def) const {
  Any out(def);
  if (!read_any(def, 0, out)) {
    QLG_LOG(4, kFile, __LINE__, "BsonView::as_any refused a document nested deeper than %d levels",
            ANY_MAX_READ_DEPTH);
    return def;
  }
  return out;
}

// False means only that the nesting limit was hit, and it passes straight up through each level. A
// type with no case here still counts as success, with out set to def.
bool BsonView::read_any(const Any& def, int depth, Any& out) const {
  if (!on_element()) {
    out = def;
    return true;
  }
  switch (bson_iter_type(&iter_)) {
    case BSON_TYPE_NULL:
      out = Any(static_cast<const void*>(nullptr));
      return true;
    case BSON_TYPE_INT32:
      out = Any(static_cast<int>(bson_iter_int32(&iter_)));
      return true;
    case BSON_TYPE_INT64:
      out = Any(static_cast<int64_t>(bson_iter_int64(&iter_)), false);
      return true;
    case BSON_TYPE_DOUBLE:
      out = Any(bson_iter_double(&iter_));
      return true;
    case BSON_TYPE_BOOL:
      out = Any(bson_iter_bool(&iter_));
      return true;
    case BSON_TYPE_UTF8:
      out = Any(as_string(std::string()));
      return true;
    case BSON_TYPE_ARRAY:
    case BSON_TYPE_DOCUMENT: {
      // Only containers are counted. The outermost is at depth 0, so with a limit of 3, three
      // nested containers are read and a fourth is refused, while a scalar inside the third is
      // still read.
      if (depth >= ANY_MAX_READ_DEPTH) return false;
      const bool array = BSON_ITER_HOLDS_ARRAY(&iter_);
      Any container = array ? Any::create_vector() : Any::create_dict();
      bson_iter_t child;
      if (bson_iter_recurse(&iter_, &child)) {
        while (bson_iter_next(&child)) {
          BsonView element(child, true);
          Any value(0);
          // Children get Any(0) as their default, not the caller's def, so a date inside an array
          // becomes 0 and the elements after it keep their positions.
          if (!element.read_any(Any(0), depth + 1, value)) return false;
          if (array) container.vector().push_back(std::move(value));
          else container.dict().emplace(Any(element.key()), std::move(value));
        }
      }
      out = std::move(container);
      return true;
    }
    default:
      out = def;
      return true;
  }
}

std::string BsonView::key() const {
  if (!on_element()) return std::string();
  return bson_iter_key(&iter_);
}

// One pass in stored order; on anything but a document or array fn isn't called. The views given
// to fn point into the same document bytes, which fn must not modify.
void BsonView::for_each(std::function<void(const BsonView&)> fn) const {
  if (!on_element() || !(BSON_ITER_HOLDS_DOCUMENT(&iter_) || BSON_ITER_HOLDS_ARRAY(&iter_))) return;
  bson_iter_t child;
  if (!bson_iter_recurse(&iter_, &child)) return;
  while (bson_iter_next(&child)) fn(BsonView(child, true));
}

BsonDoc::BsonDoc() : BsonRef(bson_new()), owned_(true) {}

// libbson copies the bytes, so data may be freed afterwards. It returns null when the length
// doesn't fit the data, which leaves a null document: appends do nothing and get_size gives 0.
BsonDoc::BsonDoc(const uint8_t* data, size_t len)
    : BsonRef(data ? bson_new_from_data(data, len) : nullptr), owned_(true) {}

// The source gives up both pointer and ownership, so the document is destroyed once; the source
// then behaves as a null document.
BsonDoc::BsonDoc(BsonDoc&& other) noexcept : BsonRef(other.doc_), owned_(other.owned_) {
  other.doc_ = nullptr;
  other.owned_ = false;
}

BsonDoc::~BsonDoc() {
  if (owned_ && doc_) bson_destroy(doc_);
}

// Canonical extended JSON keeps the number types apart: an int64 of 5 is written as
// {"$numberLong":"5"}. The text belongs to libbson's allocator and must go back through bson_free.
std::string BsonDoc::to_json() const {
  if (!doc_) return std::string();
  size_t len = 0;
  char* text = bson_as_canonical_extended_json(doc_, &len);
  if (!text) return std::string();
  std::string out(text, len);
  bson_free(text);
  return out;
}

BsonDoc BsonDoc::from_json(const std::string& json) { return from_json(json.data(), json.size()); }

BsonDoc BsonDoc::from_json(const char* json, size_t len) {
  bson_error_t error;
  memset(&error, 0, sizeof(error));
  static const char kEmpty[] = "";
  bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(json ? json : kEmpty),
                                   json ? static_cast<ssize_t>(len) : 0, &error);
  // Bad JSON is reported by exception, unlike bad bytes given to the constructor, which leave a
  // null document.
  if (!doc) throw std::runtime_error(std::string("Failed to parse JSON: ") + error.message);
  return BsonDoc(doc, true);
}

// The pointer is into the document's own buffer, which an append may reallocate, so fetch it again
// after any change.
const uint8_t* BsonDoc::get_data() const { return doc_ ? bson_get_data(doc_) : nullptr; }

// The whole encoded length in bytes, including the length prefix and the closing zero: an empty
// document gives 5, a null one 0.
uint32_t BsonDoc::get_size() const { return doc_ ? doc_->len : 0; }

}  // namespace qel
