// The HTTP head parser against libhttp-parser on the same heads. Each iteration parses one whole
// head into a fresh head object: ours builds the field table with canonical names; the peer runs
// once bare (no callbacks: its scanning floor) and once gathering the target and every field into
// a std::map, which is what an application of it has to do to get as far as ours.
#include <string.h>

#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <http_parser.h>

#include "qel/http_stream.h"

namespace {

const std::string kSmallRequest =
    "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: curl/7.88.1\r\n"
    "Accept: */*\r\n\r\n";

const std::string kBrowserRequest =
    "GET /api/v1/items?page=2&sort=name HTTP/1.1\r\n"
    "Host: www.example.com\r\n"
    "Connection: keep-alive\r\n"
    "Cache-Control: max-age=0\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Accept-Language: en-US,en;q=0.9\r\n"
    "Cookie: session=0123456789abcdef0123456789abcdef; theme=dark\r\n"
    "Referer: https://www.example.com/start\r\n"
    "X-Forwarded-For: 10.1.2.3\r\n"
    "Content-Length: 0\r\n\r\n";

const std::string kResponse =
    "HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nDate: Mon, 14 Dec 2026 12:00:00 GMT\r\n"
    "Content-Type: text/plain\r\nContent-Length: 13\r\nConnection: keep-alive\r\n\r\n";

const std::string& head_of(int which) {
  return which == 0 ? kSmallRequest : which == 1 ? kBrowserRequest : kResponse;
}

void BM_QelHead(benchmark::State& state) {
  const std::string& head = head_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    int rc;
    if (state.range(0) == 2) {
      qel::QEL_HTTP_RESPONSE res;
      rc = res.unpack(qel::HTTP_CGI_PARSE, head.data(), static_cast<int>(head.size()));
      benchmark::DoNotOptimize(res.const_exparam().size());
    } else {
      qel::QEL_HTTP_REQUEST req;
      rc = req.unpack(qel::HTTP_CGI_PARSE, head.data(), static_cast<int>(head.size()));
      benchmark::DoNotOptimize(req.const_exparam().size());
    }
    if (rc != static_cast<int>(head.size())) state.SkipWithError("head not parsed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * head.size()));
}

// The peer's gathering: name and value pieces may arrive split, so they are appended.
struct Gather {
  std::string url;
  std::string name;
  std::string value;
  bool in_value = false;
  std::map<std::string, std::string> fields;
  bool done = false;
};

int on_url(http_parser* p, const char* at, size_t len) {
  static_cast<Gather*>(p->data)->url.append(at, len);
  return 0;
}
int on_field(http_parser* p, const char* at, size_t len) {
  Gather* g = static_cast<Gather*>(p->data);
  if (g->in_value) {
    g->fields.emplace(std::move(g->name), std::move(g->value));
    g->name.clear();
    g->value.clear();
    g->in_value = false;
  }
  g->name.append(at, len);
  return 0;
}
int on_value(http_parser* p, const char* at, size_t len) {
  Gather* g = static_cast<Gather*>(p->data);
  g->in_value = true;
  g->value.append(at, len);
  return 0;
}
int on_headers_complete(http_parser* p) {
  Gather* g = static_cast<Gather*>(p->data);
  if (g->in_value) g->fields.emplace(std::move(g->name), std::move(g->value));
  g->done = true;
  return 1;  // no body expected: stop at the head, as ours does
}
int on_headers_complete_bare(http_parser* p) {
  *static_cast<bool*>(p->data) = true;
  return 1;
}

void BM_HttpParserHead(benchmark::State& state, bool gather) {
  const int which = static_cast<int>(state.range(0));
  const std::string& head = head_of(which);
  http_parser_settings settings;
  http_parser_settings_init(&settings);
  if (gather) {
    settings.on_url = on_url;
    settings.on_header_field = on_field;
    settings.on_header_value = on_value;
    settings.on_headers_complete = on_headers_complete;
  } else {
    settings.on_headers_complete = on_headers_complete_bare;
  }
  for (auto _ : state) {
    http_parser parser;
    http_parser_init(&parser, which == 2 ? HTTP_RESPONSE : HTTP_REQUEST);
    Gather g;
    bool done = false;
    parser.data = gather ? static_cast<void*>(&g) : static_cast<void*>(&done);
    size_t n = http_parser_execute(&parser, &settings, head.data(), head.size());
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(g.fields.size());
    if (!(gather ? g.done : done)) state.SkipWithError("head not parsed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * head.size()));
}

void BM_HttpParserBare(benchmark::State& state) { BM_HttpParserHead(state, false); }
void BM_HttpParserFields(benchmark::State& state) { BM_HttpParserHead(state, true); }

// Arguments: 0 a small curl request, 1 a browser request, 2 a response.
BENCHMARK(BM_QelHead)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_HttpParserFields)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_HttpParserBare)->Arg(0)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
