// BSON view of values: building, reading back, canonical extended JSON and the exception texts.
#include "qel/qel_bson.h"

#include <gtest/gtest.h>
#include <math.h>

#include <limits>
#include <stdexcept>
#include <vector>

#include "support/log_capture.h"

namespace {

using qel::Any;
using qel::BsonDoc;
using qel::BsonRef;
using qel::BsonView;

// Builds a vector value by copying the elements in; an empty list gives an empty vector, not a
// null value.
Any vector_of(std::initializer_list<Any> elements) {
  Any v = Any::create_vector();
  for (const Any& e : elements) v.vector().push_back(e);
  return v;
}

// Returns the text of a std::runtime_error thrown by f, or a marker if nothing was thrown. An
// exception of another type passes through and fails the calling test.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no exception)";
}

// A document of depth levels, each holding the next under "a", the innermost empty: built
// directly as bytes (libbson's writer would need one open child per level).
std::vector<uint8_t> nested_document(size_t depth) {
  // Each outer level costs 8 bytes: a 4-byte length, the type, 'a', the key's NUL and a closing
  // zero. The innermost takes 5, so the total is 8 * (depth - 1) + 5, or 13 bytes for depth 2. The
  // depth must be at least 1, or the unsigned size wraps. Filling with zeros already supplies
  // every terminator.
  std::vector<uint8_t> bytes(8 * depth - 3, 0);
  for (size_t i = 0; i + 1 < depth; ++i) {
    // Level i starts 7 * i bytes in and contains depth - i levels, so the size formula applies
    // again to what remains. For depth 2 the outer length is 13 and the inner one 5.
    const uint32_t len = static_cast<uint32_t>(8 * (depth - i) - 3);
    // Copied bytewise because 7 * i is mostly unaligned. BSON lengths are little-endian, so this
    // relies on a little-endian host.
    memcpy(&bytes[7 * i], &len, 4);
    bytes[7 * i + 4] = 0x03;  // embedded document
    bytes[7 * i + 5] = 'a';
    bytes[7 * i + 6] = 0;
  }
  // Only the low byte of this length needs setting, as the other three are already zero.
  bytes[7 * (depth - 1)] = 5;  // the innermost: an empty document
  return bytes;
}

TEST(Bson, NestingBeyondTheReadDepthIsRefused) {
  vexo_test::LogCapture log;
  const size_t cap = qel::ANY_MAX_READ_DEPTH;
  // Under the top document, "a" opens depth - 1 containers.
  for (size_t depth : {cap + 1, cap + 2, size_t(50000)}) {
    // With cap + 1 levels, "a" opens exactly cap containers and is still converted; cap + 2 is the
    // first depth refused.
    const std::vector<uint8_t> bytes = nested_document(depth);
    BsonDoc doc(bytes.data(), bytes.size());
    // The document itself is accepted at every depth, so a refusal below comes from as_any and not
    // from loading the bytes.
    ASSERT_EQ(bytes.size(), doc.get_size()) << depth;
    Any v = BsonView(doc.bson())["a"].as_any(Any(-1));
    if (depth - 1 <= cap) {
      size_t levels = 0;
      // Follows the first member of each dict down to the empty one, which is counted before the
      // walk ends.
      for (const Any* p = &v; p && p->is_dict(); p = p->dict().empty() ? nullptr : &p->dict().begin()->second)
        ++levels;
      EXPECT_EQ(depth - 1, levels);
    } else {
      // A refused element gives the caller's default as a whole, not a tree cut off at the limit.
      EXPECT_EQ(Any(-1), v) << depth;
    }
  }
  // Two of the three depths are refused, with one log entry each. The text spells out 256, so it
  // has to change together with ANY_MAX_READ_DEPTH.
  EXPECT_EQ(2u, log.count("BsonView::as_any refused a document nested deeper than 256 levels"));
  // The walk one level at a time stays usable at any depth.
  const std::vector<uint8_t> bytes = nested_document(50000);
  BsonDoc doc(bytes.data(), bytes.size());
  int seen = 0;
  BsonView(doc.bson())["a"].for_each([&](const BsonView& e) {
    EXPECT_EQ("a", e.key());
    ++seen;
  });
  EXPECT_EQ(1, seen);
}

TEST(Bson, PlainAppendsInCanonicalJson) {
  BsonDoc doc;
  doc.append("i", 7)
      .append("l", int64_t(-8))
      .append("d", 1.5)
      .append("b", true)
      .append("s", std::string("a\0b", 3))
      .append("c", "text")
      .append_binary("bin", "\x01\x02", 2)
      .append_document("sub", [](BsonRef& r) { r.append("x", 1); });
  EXPECT_EQ(
      "{ \"i\" : { \"$numberInt\" : \"7\" }, \"l\" : { \"$numberLong\" : \"-8\" }, "
      "\"d\" : { \"$numberDouble\" : \"1.5\" }, \"b\" : true, \"s\" : \"a\\u0000b\", \"c\" : \"text\", "
      "\"bin\" : { \"$binary\" : { \"base64\" : \"AQI=\", \"subType\" : \"00\" } }, "
      "\"sub\" : { \"x\" : { \"$numberInt\" : \"1\" } } }",
      doc.to_json());
}

TEST(Bson, AppendsValuesByTag) {
  const uint8_t bytes[2] = {0xFF, 0x01};
  // The last argument of the integer array cases below gives the element size as a power of two: 4
  // bytes with 1 make two 16-bit elements, 16 bytes with 3 make two 64-bit ones. The 16-bit -1 is
  // expected as 65535, whereas the 32-bit -1 stays -1.
  const int16_t shorts[2] = {-1, 2};
  const int32_t ints[2] = {-1, 70000};
  const int64_t longs[2] = {-1, 1LL << 40};
  // These values are exact in binary, so their decimal text has no rounding digits.
  const float floats[2] = {0.5f, -2.0f};
  const double doubles[1] = {2.25};
  struct Case {
    Any value;
    std::string json;  // the field "v" as canonical extended JSON
  };
  Any dict = Any::create_dict();
  dict.dict().emplace(Any("a"), Any(1));
  dict.dict().emplace(Any("b"), vector_of({Any(true)}));
  const Case cases[] = {
      {Any((const void*)nullptr), "null"},
      {Any(5), "{ \"$numberLong\" : \"5\" }"},
      {Any(0.25), "{ \"$numberDouble\" : \"0.25\" }"},
      {Any("x"), "\"x\""},
      {Any(false), "false"},
      {Any(bytes, 2), "[ { \"$numberLong\" : \"255\" }, { \"$numberLong\" : \"1\" } ]"},
      {Any(reinterpret_cast<const uint8_t*>(shorts), 4, Any::any_intarray, false, 1),
       "[ { \"$numberLong\" : \"65535\" }, { \"$numberLong\" : \"2\" } ]"},
      {Any(reinterpret_cast<const uint8_t*>(ints), 8, Any::any_intarray, false, 2),
       "[ { \"$numberLong\" : \"-1\" }, { \"$numberLong\" : \"70000\" } ]"},
      {Any(reinterpret_cast<const uint8_t*>(longs), 16, Any::any_intarray, true, 3),
       "[ { \"$numberLong\" : \"-1\" }, { \"$numberLong\" : \"1099511627776\" } ]"},
      {Any(static_cast<const uint8_t*>(nullptr), 0, Any::any_intarray, false, 0), "[  ]"},
      {Any(floats, 2), "[ { \"$numberDouble\" : \"0.5\" }, { \"$numberDouble\" : \"-2.0\" } ]"},
      {Any(doubles, 1), "[ { \"$numberDouble\" : \"2.25\" } ]"},
      {vector_of({Any(1), Any("s"), vector_of({})}), "[ { \"$numberLong\" : \"1\" }, \"s\", [  ] ]"},
      {dict, "{ \"a\" : { \"$numberLong\" : \"1\" }, \"b\" : [ true ] }"},
  };
  // Integers held in an Any are expected as $numberLong even when small, unlike the plain int
  // overload, which writes $numberInt.
  for (const Case& c : cases) {
    BsonDoc doc;
    doc.append("v", c.value);
    EXPECT_EQ("{ \"v\" : " + c.json + " }", doc.to_json()) << c.json;
  }
}

TEST(Bson, UnsupportedValuesThrowAndLeaveTheDocumentWhole) {
  int target = 0;
  const Any unsupported[] = {Any(1.0, 192, 0, 0), Any(int64_t(1), true), Any(std::vector<bool>{true}),
                             Any((const void*)&target), Any::create_dblock()};
  for (const Any& v : unsupported) {
    BsonDoc doc;
    EXPECT_EQ("Unsupported Any type in BsonRef::append", message_of([&] { doc.append("v", v); }));
    // Nothing of the refused field may remain, not even its key.
    EXPECT_EQ("{ }", doc.to_json());
  }
  // Thrown from deep inside: the members before it stay, every open container is closed and the
  // document takes further fields.
  BsonDoc doc;
  // The expected text needs "ok" to be written before "real", since only members ahead of the
  // failing one are kept.
  Any inner = Any::create_dict();
  inner.dict().emplace(Any("ok"), Any(1));
  inner.dict().emplace(Any("real"), Any(1.0, 192, 0, 0));
  EXPECT_EQ("Unsupported Any type in BsonRef::append",
            message_of([&] { doc.append("v", vector_of({Any(2), inner})); }));
  // This would land inside the inner dict or the array if the exception had left either of them
  // open.
  doc.append("after", 3);
  EXPECT_EQ(
      "{ \"v\" : [ { \"$numberLong\" : \"2\" }, { \"ok\" : { \"$numberLong\" : \"1\" } } ], "
      "\"after\" : { \"$numberInt\" : \"3\" } }",
      doc.to_json());
}

TEST(Bson, IndexingDocumentsAndElements) {
  BsonDoc doc = BsonDoc::from_json("{\"a\":{\"b\":7},\"n\":[10,20],\"k\":1,\"z\":2}");
  BsonView root(doc.bson());
  EXPECT_EQ(7, root["a"]["b"].as_int32(0));
  EXPECT_EQ(-1, root["a"]["c"].as_int32(-1));
  EXPECT_EQ("", root["x"].key());
  EXPECT_EQ("a", root["a"].key());
  EXPECT_EQ(20, root["n"][1].as_int32(0));
  // An index past the end of an array acts like a missing key and gives the default.
  EXPECT_EQ(-3, root["n"][2].as_int32(-3));
  // On a scalar element the search runs over its later siblings.
  EXPECT_EQ(2, root["k"]["z"].as_int32(0));
  // "a" stands before "k" in the document, so a search that only goes forward cannot find it.
  EXPECT_EQ(-1, root["k"]["a"].as_int32(-1));
  // Keys are case-sensitive; an invalid view stays invalid.
  EXPECT_EQ(-1, root["A"].as_int32(-1));
  EXPECT_EQ(-1, root["x"]["b"].as_int32(-1));
  // A document view has no element of its own.
  EXPECT_EQ(-9, root.as_int32(-9));
  EXPECT_EQ("", root.key());
  // A view over a null document can be indexed and read too; it simply yields defaults.
  EXPECT_EQ(-9, BsonView(static_cast<const bson_t*>(nullptr))["a"].as_int32(-9));
}

TEST(Bson, ScalarConversions) {
  BsonDoc doc;
  doc.append("i32", -5)
      .append("i64", int64_t(0x100000005LL))
      .append("d", 2.9)
      .append("nd", -2.9)
      .append("nan", std::numeric_limits<double>::quiet_NaN())
      .append("big", 1e300)
      .append("small", -1e300)
      .append("s", "str")
      .append("t", true);
  // A key length of -1 makes libbson measure the NUL-terminated key itself.
  bson_append_date_time(doc.bson(), "dt", -1, 1234567);
  BsonView v(doc.bson());
  EXPECT_EQ(-5, v["i32"].as_int64(0));
  // Narrowing keeps the low 32 bits, so 0x100000005 becomes 5. Only doubles are clamped.
  EXPECT_EQ(5, v["i64"].as_int32(0));
  // Fractions are cut toward zero, not rounded or floored: 2.9 gives 2 and -2.9 gives -2.
  EXPECT_EQ(2, v["d"].as_int32(0));
  EXPECT_EQ(-2, v["nd"].as_int64(0));
  EXPECT_EQ(1234567, v["dt"].as_int64(0));
  EXPECT_EQ(-5.0, v["i32"].as_double(0));
  EXPECT_EQ(4294967301.0, v["i64"].as_double(0));
  // A string has no boolean reading; asking with both defaults shows that the result is the
  // default and not a fixed value.
  EXPECT_TRUE(v["s"].as_bool(true));
  EXPECT_FALSE(v["s"].as_bool(false));
  EXPECT_TRUE(v["t"].as_bool(false));
  EXPECT_EQ("str", v["s"].as_string("def"));
  EXPECT_EQ("def", v["t"].as_string("def"));
  EXPECT_EQ(-7, v["s"].as_int32(-7));
  EXPECT_EQ(1.5, v["s"].as_double(1.5));
  // NaN takes the default; doubles beyond the integer range are clamped.
  EXPECT_EQ(-7, v["nan"].as_int32(-7));
  EXPECT_EQ(-7, v["nan"].as_int64(-7));
  EXPECT_EQ(std::numeric_limits<int>::max(), v["big"].as_int32(0));
  EXPECT_EQ(std::numeric_limits<int>::min(), v["small"].as_int32(0));
  EXPECT_EQ(std::numeric_limits<int64_t>::max(), v["big"].as_int64(0));
  EXPECT_EQ(std::numeric_limits<int64_t>::min(), v["small"].as_int64(0));
}

TEST(Bson, ElementsAsValues) {
  BsonDoc doc = BsonDoc::from_json(
      "{\"arr\":[1,\"x\",null],\"l\":{\"$numberLong\":\"9\"},\"d\":0.5,\"b\":false,"
      "\"o\":{\"k\":[true]},\"oid\":{\"$oid\":\"0123456789abcdef01234567\"}}");
  BsonView v(doc.bson());
  // Any(-1) serves as the default throughout because no element here holds -1, so getting it back
  // means there was no conversion.
  Any arr = v["arr"].as_any(Any(-1));
  ASSERT_TRUE(arr.is_vector());
  ASSERT_EQ(3u, arr.vector().size());
  EXPECT_EQ(Any(1), arr.vector()[0]);
  EXPECT_EQ(Any("x"), arr.vector()[1]);
  EXPECT_TRUE(arr.vector()[2].is_none());
  EXPECT_EQ(Any(int64_t(9), false), v["l"].as_any(Any(-1)));
  EXPECT_EQ(Any(0.5), v["d"].as_any(Any(-1)));
  EXPECT_EQ(Any(false), v["b"].as_any(Any(-1)));
  Any o = v["o"].as_any(Any(-1));
  ASSERT_TRUE(o.is_dict());
  EXPECT_EQ(Any(true), o.dict().at(Any("k")).vector().at(0));
  // An object id has no counterpart among the values, so the default comes back, as it does for
  // the whole-document view and the missing key below.
  EXPECT_EQ(Any(-1), v["oid"].as_any(Any(-1)));
  EXPECT_EQ(Any(-1), v.as_any(Any(-1)));
  EXPECT_EQ(Any(-1), v["missing"].as_any(Any(-1)));
}

TEST(Bson, ForEachVisitsElementsInOrder) {
  BsonDoc doc = BsonDoc::from_json("{\"s\":{\"b\":1,\"a\":2,\"c\":3},\"x\":5}");
  BsonView v(doc.bson());
  std::vector<std::string> keys;
  // The keys are deliberately unsorted, so the check tells document order from key order.
  v["s"].for_each([&keys](const BsonView& e) { keys.push_back(e.key() + "=" + std::to_string(e.as_int32(0))); });
  EXPECT_EQ((std::vector<std::string>{"b=1", "a=2", "c=3"}), keys);
  int calls = 0;
  // Iteration needs a view of a container element: the top-level view, a scalar and a missing key
  // each make no calls.
  v.for_each([&calls](const BsonView&) { ++calls; });
  v["x"].for_each([&calls](const BsonView&) { ++calls; });
  v["none"].for_each([&calls](const BsonView&) { ++calls; });
  EXPECT_EQ(0, calls);
}

TEST(Bson, DocumentsFromBytesAndJson) {
  BsonDoc src;
  src.append("a", 1);
  BsonDoc copy(src.get_data(), src.get_size());
  EXPECT_EQ(src.get_size(), copy.get_size());
  EXPECT_EQ(src.to_json(), copy.to_json());

  // The document is 12 bytes long and says so in its length prefix, so 11 bytes contradict it and
  // are rejected. The object then holds no document, which shows as size 0, null data and empty
  // JSON.
  BsonDoc truncated(src.get_data(), src.get_size() - 1);
  EXPECT_EQ(0u, truncated.get_size());
  EXPECT_EQ(nullptr, truncated.get_data());
  EXPECT_EQ("", truncated.to_json());
  truncated.append("ignored", 1);  // no document: nothing happens
  EXPECT_EQ(0u, truncated.get_size());

  BsonDoc moved(std::move(copy));
  // Reading the moved-from object is intended: the move must leave it without a document, in the
  // same state as a rejected one.
  EXPECT_EQ(0u, copy.get_size());
  EXPECT_EQ(src.to_json(), moved.to_json());

  const std::string bad[] = {"{", "", "[1,", "{\"a\":}"};
  for (const std::string& text : bad) {
    const std::string message = message_of([&] { BsonDoc::from_json(text); });
    // Searching backwards from position 0 can match only at the very start, so this checks for a
    // prefix.
    EXPECT_EQ(0u, message.rfind("Failed to parse JSON: ", 0)) << text << " -> " << message;
    // Some detail must follow the prefix, even for the empty input.
    EXPECT_GT(message.size(), strlen("Failed to parse JSON: ")) << text;
  }
  const char text[] = "{\"q\":1}trailing";
  // The first 7 characters are exactly {"q":1}, so parsing succeeds only if the given length is
  // respected and the trailing text is not read.
  EXPECT_EQ("{ \"q\" : { \"$numberInt\" : \"1\" } }", BsonDoc::from_json(text, 7).to_json());
}

}  // namespace
