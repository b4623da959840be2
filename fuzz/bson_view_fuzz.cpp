// BSON bytes through qel::BsonDoc and qel::BsonView: every element of a document of any shape is
// read with each accessor, its containers one level down, and the document as JSON; the same
// bytes are also offered as JSON text to BsonDoc::from_json.
#include <stdexcept>

#include "fuzz_target.h"
#include "qel/qel_bson.h"

namespace {

void readElement(const qel::BsonView& e) {
  e.as_int32(0);
  e.as_int64(0);
  e.as_double(0);
  e.as_bool(false);
  e.as_string("");
  e.as_any(qel::Any(0));
  e.key();
  e["0"].as_any(qel::Any(0));
  e[size_t(1)].as_int32(0);
  e.for_each([](const qel::BsonView& child) {
    child.key();
    child.as_string("");
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexo_fuzz::quietLogs();
  qel::BsonDoc doc(data, size);
  if (doc.get_size() != 0) {
    VEXO_FUZZ_CHECK(doc.get_size() == size);
    doc.to_json();
    qel::BsonView root(doc.bson());
    root["a"].as_any(qel::Any(0));
    bson_iter_t it;
    if (bson_iter_init(&it, doc.bson()))
      while (bson_iter_next(&it)) readElement(qel::BsonView(it, true));
  }
  try {
    qel::BsonDoc parsed = qel::BsonDoc::from_json(reinterpret_cast<const char*>(data), size);
    qel::BsonDoc copy(parsed.get_data(), parsed.get_size());
    VEXO_FUZZ_CHECK(copy.get_size() == parsed.get_size());
  } catch (const std::runtime_error&) {
  }
  return 0;
}
