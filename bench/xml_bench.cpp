// Parsing a 1 MB document into nodes with the XML binding beside pugixml loading the same text
// into its DOM. pugixml copies the text into a buffer of its own per load; on the default heap
// that copy may cost it page faults, which a run on the settled heap (bench_common) leaves out.
#include <benchmark/benchmark.h>

#include <pugixml.hpp>

#include <iterator>
#include <string>
#include <vector>

#include "qel/qxml_node_base.h"
#include "qel/qxml_node_factory.h"
#include "qel/qxml_parser.h"
#include "bench_common.h"

namespace {

// <list> with items, each with attributes, escaped text and child elements whose texts collect
// into the item's attributes; about 1 MB.
const std::string& document() {
  static const std::string doc = [] {
    std::string d = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<list kind=\"bench\">\n";
    for (int i = 0; d.size() < (1u << 20); ++i) {
      std::string n = std::to_string(i);
      d += "<item id=\"" + n + "\" name=\"item &amp; " + n + "\" ip=\"10.0.0." + std::to_string(i % 256) +
           "\">\n<v>" + std::to_string(i * 7) + "</v>\n<t>text &lt;" + n + "&gt; and more</t>\n<tag>a</tag><tag>b</tag>\n</item>\n";
    }
    d += "</list>\n";
    return d;
  }();
  return doc;
}

class ItemNode : public qxml_node_base_unpack {};

// The list makes one node per item; the items' children have no node of their own.
class ListNode : public qxml_node_base_unpack {
 public:
  int create_child(qxml_sax_handler::qxml_node_context& context, const char*, const char*) override {
    ItemNode* item = new ItemNode;
    items.push_back(item);
    context.node = item;
    return 0;
  }
  std::vector<qel::SmartPtr<ItemNode>> items;
};

void BM_qxml_parse_nodes(benchmark::State& state) {
  const std::string& doc = document();
  qxml_node_factory factory;
  qxml_parser parser;
  size_t items = 0;
  for (auto _ : state) {
    ListNode* list = new ListNode;
    qel::SmartPtr<qxml_node_base_unpack> root(list);
    int r = parser.parser(root, factory, doc.data(), static_cast<int>(doc.size()), true, false);
    if (r != static_cast<int>(doc.size())) state.SkipWithError("parse failed");
    items = list->items.size();
    benchmark::DoNotOptimize(items);
  }
  state.counters["items"] = static_cast<double>(items);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_pugixml_load(benchmark::State& state) {
  const std::string& doc = document();
  size_t items = 0;
  for (auto _ : state) {
    pugi::xml_document xml;
    pugi::xml_parse_result r = xml.load_buffer(doc.data(), doc.size());
    if (!r) state.SkipWithError("load failed");
    items = static_cast<size_t>(std::distance(xml.child("list").children("item").begin(),
                                              xml.child("list").children("item").end()));
    benchmark::DoNotOptimize(items);
  }
  state.counters["items"] = static_cast<double>(items);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

}  // namespace

BENCHMARK(BM_qxml_parse_nodes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_pugixml_load)->Unit(benchmark::kMillisecond);
VEXO_BENCH_MAIN()
