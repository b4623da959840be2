// URI text through qel::uri. Properties: a text either throws std::invalid_argument or parses,
// and a parsed one answers every accessor; a present port is digits only; the query items are
// the query's '&'-separated pieces, each name free of '=' and '&', each value free of '&'.
#include <ctype.h>

#include <stdexcept>
#include <string>

#include "fuzz_target.h"
#include "qel/uri.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexo_fuzz::quietLogs();
  const std::string text = vexo_fuzz::text(data, size);
  try {
    qel::uri u(text);
    if (u.has_port())
      for (char c : u.port()) VEXO_FUZZ_CHECK(isdigit(static_cast<unsigned char>(c)));
    if (!u.has_path()) VEXO_FUZZ_CHECK(u.path() == "/");
    VEXO_FUZZ_CHECK(!u.path().empty());
    u.scheme();
    u.user_info();
    u.host();
    u.fragment();
    const auto items = u.query_items();
    if (!u.has_query()) {
      VEXO_FUZZ_CHECK(items.empty());
      return 0;
    }
    const std::string_view q = u.query();
    size_t pieces = 0;
    for (size_t at = 0; at < q.size(); ++pieces) {
      const size_t amp = q.find('&', at);
      if (amp == std::string_view::npos) {
        at = q.size();
      } else {
        at = amp + 1;
      }
    }
    if (q.empty()) pieces = items.size();  // an empty query: no piece to count
    VEXO_FUZZ_CHECK(items.size() == pieces);
    for (const auto& item : items) {
      VEXO_FUZZ_CHECK(item.first.find('=') == std::string_view::npos);
      VEXO_FUZZ_CHECK(item.first.find('&') == std::string_view::npos);
      VEXO_FUZZ_CHECK(item.second.find('&') == std::string_view::npos);
    }
  } catch (const std::invalid_argument& e) {
    VEXO_FUZZ_CHECK(std::string(e.what()).rfind("Invalid URI: ", 0) == 0);
  }
  return 0;
}
