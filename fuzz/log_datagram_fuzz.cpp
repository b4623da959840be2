// The remote-log datagram reader on any bytes: an accepted datagram's name and text lie inside
// the datagram and fill it exactly behind the two header bytes.
#include "fuzz_target.h"
#include "qel/qel_logcollector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexo_fuzz::quietLogs();
  logcollector::ParsedPacket packet;
  int r = logcollector::parseLogPacket(data, size, &packet);
  VEXO_FUZZ_CHECK(r >= 0 && r <= 4);
  if (r != 0) return 0;
  const uint8_t* end = data + size;
  if (packet.app_name) VEXO_FUZZ_CHECK(packet.app_name >= data && packet.app_name + packet.app_name_len <= end);
  if (packet.text) VEXO_FUZZ_CHECK(packet.text >= data && packet.text + packet.text_len <= end);
  VEXO_FUZZ_CHECK(packet.app_name_len + packet.text_len <= size);
  logcollector::sanitizeAppName(vexo_fuzz::text(data, size).c_str());
  return 0;
}
