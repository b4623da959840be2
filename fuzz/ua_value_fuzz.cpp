// An OPC UA data value as a server sends it (binary encoding) into a cached value and, when it is
// a real value, back into a variant: every type, status and timestamp a hostile server can send.
#include <open62541/types.h>

#include "VexoRtDataSourceUA.h"
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexo_fuzz::quietLogs();
  UA_ByteString bytes;
  bytes.length = size;
  bytes.data = const_cast<UA_Byte*>(data);
  UA_DataValue dv;
  UA_DataValue_init(&dv);
  if (UA_decodeBinary(&bytes, &dv, &UA_TYPES[UA_TYPES_DATAVALUE], nullptr) != UA_STATUSCODE_GOOD) return 0;
  qel::Any value(0);
  int r = VexoRtDataSourceUA::_readTagValueFromUADataValue(value, &dv, 2, "fuzz");
  VEXO_FUZZ_CHECK(r == 0 || r == VEXO_ERR_NO_VALUE || r == VEXO_ERR_UNSUPPORTED_TYPE);
  if (value.is_vexo()) {
    // The packed word keeps bits 56-63 clear whatever the timestamp was.
    VEXO_FUZZ_CHECK((value.get_vexo_time_quality() >> 56) == 0);
    UA_Variant v;
    UA_Variant_init(&v);
    VexoRtDataSourceUA::_writeTagValueFromUADataValue(&v, value, 2, "fuzz");
    UA_Variant_clear(&v);
  }
  if (dv.hasSourceTimestamp) convertUADateTimeToQelTimestamp(dv.sourceTimestamp);
  convertQelTimestampToUADateTime(static_cast<int64_t>(dv.serverTimestamp));
  UA_DataValue_clear(&dv);
  return 0;
}
