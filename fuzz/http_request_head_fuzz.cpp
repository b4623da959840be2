// The HTTP request head parser on any bytes, handed over as a growing buffer the way a stream
// gathers reads. Whatever the cuts, the parser ends in the state one call gives; it never
// consumes more than it was given; a finished head holds no field a second parser could read
// another way, and packs to text that parses back to the same head.
#include <string.h>

#include <memory>

#include "fuzz_target.h"
#include "http_fuzz_chain.h"
#include "qel/http_stream.h"
#include "qel/qel_error.h"

namespace {

using qel::QEL_HTTP_REQUEST;

struct Outcome {
  int rc;
  bool finished;
  uint32_t head_length;
  std::string first_line;  // method, target and version as parsed
  QEL_HTTP_REQUEST::param_map fields;
};

Outcome outcome_of(const QEL_HTTP_REQUEST& req, int rc) {
  return {rc,
          req.is_unpack_finished(),
          req.header_length(),
          std::to_string(req.method_) + " " + req.url_ + " " + std::to_string(req.version_),
          req.const_exparam()};
}

// Runs unpack over ever longer prefixes (each a heap copy of exactly the bytes it may read, so
// an over-read is caught), as a stream does with its buffer, until an error or the end.
Outcome parse_in_steps(const uint8_t* data, size_t size, const std::vector<size_t>& steps) {
  QEL_HTTP_REQUEST req;
  int rc = -1;
  size_t have = 0;
  for (size_t step : steps) {
    have += step;
    std::unique_ptr<char[]> copy(new char[have]);
    memcpy(copy.get(), data, have);
    rc = req.unpack(qel::HTTP_CGI_PARSE, copy.get(), static_cast<int>(have));
    VEXO_FUZZ_CHECK(rc >= -1 || rc == QEL_ERR_SYNTAX || rc == QEL_ERR_LENGTH_EXCEEDED);
    VEXO_FUZZ_CHECK(rc <= static_cast<int>(have));
    if (rc < 0) break;
    if (req.is_unpack_finished()) {
      VEXO_FUZZ_CHECK(static_cast<uint32_t>(rc) == req.header_length());
      break;
    }
  }
  (void)size;
  return outcome_of(req, rc);
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexo_fuzz::quietLogs();
  if (size == 0 || size > 16384) return 0;
  const Outcome whole = parse_in_steps(data, size, vexo_fuzz::pieces(size, 0));
  const std::vector<uint32_t> seeds = {size <= 256 ? 1u : 0u, vexo_fuzz::cut_seed(data, size)};
  for (uint32_t seed : seeds) {
    const Outcome cut = parse_in_steps(data, size, vexo_fuzz::pieces(size, seed));
    // An error is an error wherever the bytes were cut; a finished head is the same head.
    VEXO_FUZZ_CHECK((cut.rc < 0) == (whole.rc < 0));
    VEXO_FUZZ_CHECK(cut.finished == whole.finished);
    if (whole.finished) {
      VEXO_FUZZ_CHECK(cut.head_length == whole.head_length);
      VEXO_FUZZ_CHECK(cut.first_line == whole.first_line);
      VEXO_FUZZ_CHECK(cut.fields == whole.fields);
    }
  }
  if (!whole.finished) return 0;
  for (const auto& f : whole.fields) {
    for (unsigned char c : f.first) VEXO_FUZZ_CHECK(!is_control(c) && c != ' ' && c != ':');
    for (unsigned char c : f.second) VEXO_FUZZ_CHECK(c == '\t' || !is_control(c));
  }
  // Packed and parsed again: the same fields. The line parser takes a target with control bytes
  // (NUL, a lone CR) that the packer refuses or cannot carry in its text: such heads stop here.
  QEL_HTTP_REQUEST req;
  VEXO_FUZZ_CHECK(req.unpack(qel::HTTP_CGI_PARSE, data, static_cast<int>(size)) > 0);
  for (unsigned char c : req.url_)
    if (is_control(c)) return 0;
  std::string packed(whole.head_length + 4096, '\0');
  int n = req.pack(&packed[0], static_cast<int>(packed.size()));
  VEXO_FUZZ_CHECK(n > 0);
  packed.resize(static_cast<size_t>(n));
  QEL_HTTP_REQUEST again;
  VEXO_FUZZ_CHECK(again.unpack(qel::HTTP_CGI_PARSE, packed.data(), n) == n);
  const Outcome back = outcome_of(again, n);
  VEXO_FUZZ_CHECK(back.finished);
  VEXO_FUZZ_CHECK(back.fields == whole.fields);
  return 0;
}
