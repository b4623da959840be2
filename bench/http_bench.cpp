// The HTTP head parser against libhttp-parser on the same heads. Each iteration parses one whole
// head into a fresh head object: ours builds the field table with canonical names; the peer runs
// once bare (no callbacks: its scanning floor) and once gathering the target and every field into
// a std::map, which is what an application of it has to do to get as far as ours.
// Then the WebSocket frame engine reassembling messages of up to 4 MiB.
// Then a hello-world qel::HttpStream on one reactor against nginx-light (one worker, the same
// body, its own temporary prefix), each driven by wrk -t1 -c50 over keep-alive connections; the
// counter req_per_s is wrk's "Requests/sec". VEXO_HTTP_BENCH_SECONDS shortens the 10 s runs.
#include <string.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <http_parser.h>

#include "qel/http_stream.h"
#include "qel/qel_handler.h"
#include "support/peer_process.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "bench_common.h"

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

// ---- WebSocket reassembly ----
// One binary message of 1, 2 or 4 MiB from a client (masked) into the server's frame engine, fed
// in transport-sized reads: in 64 KiB fragments read 64 KiB at a time, and as one frame read
// 2048 bytes at a time. Both buffers of the engine (the bytes received, the message assembled)
// grow as pieces arrive; the time per byte stays flat as the message grows (complexity oN).

// Swallows what the engine writes down (nothing, for a valid message).
class NullWire : public qel::IStream {
 public:
  int write(qel::RefBlock& data, OKT_ISTREAM_WRITEOPT opt) override {
    (void)data;
    (void)opt;
    return 1;
  }
};

// Counts the bytes of the messages delivered.
class MessageSink : public qel::IStream {
 public:
  void on_read(qel::RefBlock& data, const qel::Any& info) override {
    (void)info;
    bytes += data.length();
    ++messages;
  }
  size_t bytes = 0;
  size_t messages = 0;
};

std::string masked_frame(uint8_t b0, const char* payload, size_t n) {
  std::string f(1, static_cast<char>(b0));
  if (n <= 125) {
    f += static_cast<char>(0x80 | n);
  } else if (n <= 0xFFFF) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>(static_cast<uint64_t>(n) >> (8 * i));
  }
  const char key[4] = {0x37, 0x5A, 0x11, 0x7E};
  f.append(key, 4);
  const size_t at = f.size();
  f.append(payload, n);
  for (size_t i = 0; i < n; ++i) f[at + i] ^= key[i & 3];
  return f;
}

void ws_reassemble(benchmark::State& state, size_t fragment, size_t read) {
  const size_t size = static_cast<size_t>(state.range(0)) << 20;
  const std::string message(size, 'w');
  std::string wire;
  for (size_t at = 0; at < size; at += fragment) {
    const size_t n = std::min(fragment, size - at);
    const uint8_t b0 = static_cast<uint8_t>((at + n == size ? 0x80 : 0) | (at == 0 ? 2 : 0));
    wire += masked_frame(b0, message.data() + at, n);
  }
  for (auto _ : state) {
    qel::SmartPtr<NullWire> below(new NullWire);
    qel::SmartPtr<qel::IStream> owner(new qel::IStream);
    qel::SmartPtr<MessageSink> above(new MessageSink);
    below->link(owner);
    owner->link(above.get());
    qel::SmartPtr<qel::qel_websocket_pimpl> engine(new qel::qel_websocket_pimpl(owner.get(), true));
    for (size_t at = 0; at < wire.size(); at += read) {
      const size_t n = std::min(read, wire.size() - at);
      qel::RefBlock block(new qel::DataBlock(n + 24, nullptr, nullptr));
      block.preserv(16);
      block.copy(wire.data() + at, n);
      engine->on_http_continue(block);
    }
    if (above->messages != 1 || above->bytes != size) state.SkipWithError("message not reassembled");
    owner->link(qel::SmartPtr<qel::IStream>());
    below->link(qel::SmartPtr<qel::IStream>());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.SetComplexityN(static_cast<int64_t>(size));
}

void BM_WsReassembleFragments(benchmark::State& state) { ws_reassemble(state, 65536, 65536); }
void BM_WsReassembleOneFrame(benchmark::State& state) { ws_reassemble(state, 4194304, 2048); }

// Argument: the message size in MiB.
BENCHMARK(BM_WsReassembleFragments)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_WsReassembleOneFrame)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

// ---- hello-world servers under wrk ----

const char kHello[] = "Hello, world!\n";

class HelloStream : public qel::HttpStream {
 public:
  void on_http_request(const qel::SmartPtr<qel::QEL_HTTP_REQUEST>& request, const qel::RefBlock& body) override {
    (void)request;
    (void)body;
    field_map fields{{"Content-Type", "text/plain"}};
    write_ack(200, reinterpret_cast<const uint8_t*>(kHello), sizeof(kHello) - 1, fields);
  }
};

std::string wrk_seconds() {
  const char* s = getenv("VEXO_HTTP_BENCH_SECONDS");
  return std::string(s && *s ? s : "10") + "s";
}

// Runs wrk against port; its requests per second, or -1 with the reason in error.
double run_wrk(uint16_t port, std::string* error) {
  vexo_test::PeerProcess wrk;
  if (!wrk.start({"wrk", "-t1", "-c50", "-d" + wrk_seconds(), "http://127.0.0.1:" + std::to_string(port) + "/"})) {
    *error = wrk.error();
    return -1;
  }
  if (wrk.wait_exit(120000) != 0) {
    *error = "wrk failed";
    return -1;
  }
  double rps = -1;
  for (const auto& line : wrk.lines()) {
    if (line.find("Non-2xx") != std::string::npos || line.find("Socket errors") != std::string::npos)
      *error += line;
    if (line.compare(0, 13, "Requests/sec:") == 0) rps = atof(line.c_str() + 13);
  }
  if (rps < 0) *error += " no Requests/sec line";
  return rps;
}

void BM_QelHelloWorld(benchmark::State& state) {
  qel::SmartPtr<qel::Reactor> reactor(new qel::Reactor("http-bench"));
  if (reactor->start(false) != 0) return state.SkipWithError("reactor");
  qel::SmartPtr<qel::Acceptor> acceptor;
  reactor->delegate(true, "bench", [&] {
    acceptor = new qel::Acceptor(reactor, [&]() -> qel::Tcp* {
      qel::Tcp* tcp = new qel::Tcp(reactor, 16);
      qel::SmartPtr<HelloStream> app(new HelloStream);
      tcp->link(app.get());
      return tcp;
    });
    acceptor->listen("127.0.0.1", 0, nullptr);
  });
  double rps = 0;
  std::string error;
  for (auto _ : state) rps = run_wrk(acceptor->port(), &error);
  reactor->delegate(true, "bench", [&] { acceptor->close(); });
  acceptor = nullptr;
  reactor->stop();
  if (rps < 0 || !error.empty()) return state.SkipWithError(error.c_str());
  state.counters["req_per_s"] = rps;
}

void BM_NginxHelloWorld(benchmark::State& state) {
  vexo_test::TempDir prefix;
  const uint16_t port = vexo_test::closedLoopbackPort();
  const std::string p = prefix.path();
  std::ofstream(p + "/nginx.conf")
      << "worker_processes 1;\ndaemon off;\npid " << p << "/nginx.pid;\nerror_log " << p << "/error.log;\n"
      << "events { worker_connections 1024; }\n"
      << "http {\n  access_log off;\n  client_body_temp_path " << p << "/body;\n  proxy_temp_path " << p
      << "/proxy;\n  fastcgi_temp_path " << p << "/fastcgi;\n  uwsgi_temp_path " << p << "/uwsgi;\n  scgi_temp_path "
      << p << "/scgi;\n  keepalive_requests 1000000;\n"
      << "  server {\n    listen 127.0.0.1:" << port << ";\n    location / {\n      default_type text/plain;\n"
      << "      return 200 \"Hello, world!\\n\";\n    }\n  }\n}\n";
  vexo_test::PeerProcess nginx;
  if (!nginx.start({"nginx", "-p", p + "/", "-e", p + "/error.log", "-c", p + "/nginx.conf"}) ||
      !nginx.wait_listening(port))
    return state.SkipWithError("nginx did not start");
  double rps = 0;
  std::string error;
  for (auto _ : state) rps = run_wrk(port, &error);
  nginx.stop();
  if (rps < 0 || !error.empty()) return state.SkipWithError(error.c_str());
  state.counters["req_per_s"] = rps;
}

BENCHMARK(BM_QelHelloWorld)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NginxHelloWorld)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

VEXO_BENCH_MAIN()
