// Message bodies through the generated record codecs of the three families (qdp_base, qdp_comm,
// Storm messages). The first byte picks the record type and the header form, the rest is the
// body. Property: a body that decodes gives a record that encodes (its limits were checked when
// it was read), the skipper steps over that encoding exactly (tagged form), and the encoding
// decodes to a record that encodes to the same bytes again (integers outside the varnint range
// aside, which both the decoder and the skipper refuse).
#include <vector>

#include "fuzz_target.h"
#include "qel/qdp_base.h"
#include "qel/qdp_comm.h"
#include "qel/qdp_storm.h"

using namespace qel::qdp;

namespace {

template <class T>
std::vector<uint8_t> encode(const T& rec, bool tagged) {
  const int need = qds_pack(nullptr, 0, rec, nullptr, tagged);
  VEXO_FUZZ_CHECK(need >= 0);
  std::vector<uint8_t> out(static_cast<size_t>(need));
  VEXO_FUZZ_CHECK(qds_pack(out.data(), need, rec, nullptr, tagged) == need);
  return out;
}

template <class T>
void check(const uint8_t* in, int len, bool tagged) {
  T rec;
  const int n = qds_unpack(rec, in, len, nullptr, tagged);
  if (n < 0) return;
  VEXO_FUZZ_CHECK(n <= len);
  const std::vector<uint8_t> first = encode(rec, tagged);
  const int size = static_cast<int>(first.size());
  // A varnint carries -2^62 to 2^62 - 1; an integer member read from a wider number (a float
  // or a large varuint, saturated) is written, but neither the decoder nor the skipper takes
  // it back. Any other failure to read what was written is a finding.
  T again;
  const int back = qds_unpack(again, first.data(), size, nullptr, tagged);
  if (tagged && size > 0) {
    const int skipped = qds_unpack_skip(first.data(), size, nullptr);
    VEXO_FUZZ_CHECK(skipped == size || (skipped == QEL_ERR_OVERFLOW && back == QEL_ERR_OVERFLOW));
  }
  if (back == QEL_ERR_OVERFLOW) return;
  VEXO_FUZZ_CHECK(back == size);
  VEXO_FUZZ_CHECK(encode(again, tagged) == first);
}

using Check = void (*)(const uint8_t*, int, bool);

const Check kRecords[] = {
    check<qdp_base::err_t>,
    check<qdp_base::qdp_addr_t>,
    check<qdp_base::qdp_container_t>,
    check<qdp_base::nspair_t>,
    check<qdp_base::nipair_t>,
    check<qdp_base::nllpair_t>,
    check<qdp_base::logtext_t>,
    check<qdp_base::qobject_proxy_t>,
    check<qdp_base::qvm_t>,
    check<qdp_base::qvm_host_t>,
    check<qdp_base::MSG_NONE_REQ>,
    check<qdp_base::MSG_DISCONN_REQ>,
    check<qdp_base::MSG_CONTAINER_REQ>,
    check<qdp_base::MSG_CONTAINER_RES>,
    check<qdp_base::MSG_RPCCALL_REQ>,
    check<qdp_base::MSG_RPCCALL_RES>,
    check<qdp_comm::simpinfo_t>,
    check<qdp_comm::userextra_t>,
    check<qdp_comm::user_t>,
    check<qdp_comm::prop_t>,
    check<qdp_comm::nameval_t>,
    check<qdp_comm::ua_basic_t>,
    check<qdp_comm::notify_t>,
    check<qdp_storm::topic_data_t>,
    check<qdp_storm::MSG_REGIST_REQ>,
    check<qdp_storm::MSG_REGIST_RES>,
    check<qdp_storm::MSG_SUBSCRIB_REQ>,
    check<qdp_storm::MSG_SUBSCRIB_RES>,
    check<qdp_storm::MSG_UNSUBSCRIB_REQ>,
    check<qdp_storm::MSG_UNSUBSCRIB_RES>,
    check<qdp_storm::MSG_PUBLISH_REQ>,
    check<qdp_storm::MSG_PUBLISH_RES>,
    check<qdp_storm::MSG_SET_REQ>,
    check<qdp_storm::MSG_SET_RES>,
    check<qdp_storm::MSG_HEARTBEAT_REQ>,
    check<qdp_storm::MSG_HEARTBEAT_RES>,
    check<qdp_storm::MSG_MULTIPUB_REQ>,
    check<qdp_storm::MSG_PUBLISHTOPIC_REQ>,
    check<qdp_storm::MSG_SERVICE_REQ>,
    check<qdp_storm::MSG_SERVICE_RES>,
};
constexpr size_t kCount = sizeof(kRecords) / sizeof(kRecords[0]);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexo_fuzz::quietLogs();
  if (size < 1 || size > 0x7FFFFFFF) return 0;
  // Bit 7 of the selector: the untagged form (an element of a struct array).
  const size_t which = (data[0] & 0x7F) % kCount;
  const bool tagged = (data[0] & 0x80) == 0;
  kRecords[which](data + 1, static_cast<int>(size - 1), tagged);
  return 0;
}
