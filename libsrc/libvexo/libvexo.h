/* libvexo: the C interface of the data hub. Records, enums and the two time-quality helpers that
 * cross the interface, the result codes, and the 21 exported functions. Usable from C (C11) and
 * C++; the record layouts are part of the binary interface and fixed by the assertions below.
 *
 * Every function may be called from any host thread; each blocks until its work has run. A
 * handle (int64) names an instance, a source or a group; VEXO_INVALID_HANDLE names nothing.
 *
 * Time-quality word of a value read: bits 0-47 the source time in milliseconds since
 * 2000-01-01 00:00:00 UTC, bits 48-55 the quality byte, bits 56-63 zero.
 *
 * Quality byte: 192 (0xC0) and above is good.
 *   0xC0 good status        0x40 uncertain status   0x80 bad status (value still delivered)
 *   0x82 direct read failed for this tag
 *   0    no real value cached (NaN for a new numeric tag; 0.0 for a text value)
 *   1    no value in the server's answer        3  tag not yet monitored
 *   4    non-scalar or unsupported type         5  unknown tag handle in a group read
 */
#ifndef LIBVEXO_H
#define LIBVEXO_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
#define VEXO_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define VEXO_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#define VEXO_INVALID_HANDLE ((int64_t)-1)

/* Result codes. Failures are negative as int. The framework codes 0x81010001 (tag not created or
 * group full), 0x8101000E (null or empty arguments) and 0x8101000F (a duplicate position with a
 * different value in a group write) also reach the caller. */
#define VEXO_ERR_INVALID_HANDLE   ((int)0x81110002u)
#define VEXO_ERR_NOT_CONNECTED    ((int)0x81110003u)
#define VEXO_ERR_NO_VALUE         ((int)0x81110005u)
#define VEXO_ERR_BAD_QUALITY      ((int)0x81110006u)
#define VEXO_ERR_UNSUPPORTED_TYPE ((int)0x81110007u)
#define VEXO_ERR_NO_VALID_TAG     ((int)0x81110008u)
#define VEXO_ERR_TYPE_READ_FAILED ((int)0x81110009u)
#define VEXO_ERR_NOT_FILLED       ((int)0x8111000Bu)
#define VEXO_ERR_CONNECT_FAILED   ((int)0x8111000Du)
/* Positive: the tag already existed at the source and is now shared (never reaches the caller). */
#define VEXO_TAG_SHARED           ((int)0x01110001)

typedef enum _VEXO_DATATYPE {
  VEXO_DATATYPE_OTHER = 0,
  VEXO_DATATYPE_NUMBER = 1,   /* Boolean, integers, Float, Double, Number, Integer, UInteger, Decimal */
  VEXO_DATATYPE_DATETIME = 2, /* DateTime and UtcTime */
  VEXO_DATATYPE_STRING = 3
} _VEXO_DATATYPE;

typedef enum _VEXO_RTSOURCE {
  VEXO_RTSOURCE_OPCUA = 0
} _VEXO_RTSOURCE;

/* One value read. value: a number as such, a Boolean as 1.0 or 0.0, a date-time as microseconds
 * since 2000-01-01 00:00:00 UTC; NaN when there is none. */
typedef struct _vexo_real {
  double value;
  uint64_t time_quality;
} _vexo_real;

/* One tag named by the caller: namespace index and string identifier (always a String node id).
 * data_type (a _VEXO_DATATYPE) decides the initial cached value of a new tag. */
typedef struct _vexo_tag {
  uint16_t data_type;
  uint16_t ns;
  const char* id;
} _vexo_tag;

/* One browsed reference; the library zero-fills the record before filling it. */
typedef struct _vexo_browse_item {
  uint16_t ns;
  char id[256];        /* string identifier, decimal text of a numeric one, else empty */
  char name[256];      /* display name text */
  char reserved[514];  /* never written */
  int32_t node_kind;   /* 1 Object, 2 Variable, 3 Method, 4 ObjectType, 5 VariableType,
                          6 DataType, 7 ReferenceType, 8 View, 0 other */
  int32_t data_type;   /* Variable: the _VEXO_DATATYPE of its DataType attribute, else 0 */
  uint8_t readable;    /* Variable: bit 0 of AccessLevel, else 0 */
  uint8_t writable;    /* Variable: bit 1 of AccessLevel, else 0 */
  uint8_t is_object;   /* 1 for the Object node class */
} _vexo_browse_item;

/* One discovered source. */
typedef struct _vexo_source_desc {
  int32_t type;        /* a _VEXO_RTSOURCE value */
  char name[256];      /* the endpoint URL */
  char schema[256];    /* the endpoint URL again */
} _vexo_source_desc;

VEXO_STATIC_ASSERT(sizeof(_vexo_real) == 16, "_vexo_real is 16 bytes");
VEXO_STATIC_ASSERT(offsetof(_vexo_real, value) == 0, "_vexo_real.value at 0");
VEXO_STATIC_ASSERT(offsetof(_vexo_real, time_quality) == 8, "_vexo_real.time_quality at 8");

VEXO_STATIC_ASSERT(sizeof(_vexo_tag) == 16, "_vexo_tag is 16 bytes");
VEXO_STATIC_ASSERT(offsetof(_vexo_tag, data_type) == 0, "_vexo_tag.data_type at 0");
VEXO_STATIC_ASSERT(offsetof(_vexo_tag, ns) == 2, "_vexo_tag.ns at 2");
VEXO_STATIC_ASSERT(offsetof(_vexo_tag, id) == 8, "_vexo_tag.id at 8");

VEXO_STATIC_ASSERT(sizeof(_vexo_browse_item) == 1040, "_vexo_browse_item is 1040 bytes");
VEXO_STATIC_ASSERT(offsetof(_vexo_browse_item, ns) == 0, "_vexo_browse_item.ns at 0");
VEXO_STATIC_ASSERT(offsetof(_vexo_browse_item, id) == 2, "_vexo_browse_item.id at 2");
VEXO_STATIC_ASSERT(offsetof(_vexo_browse_item, name) == 258, "_vexo_browse_item.name at 258");
VEXO_STATIC_ASSERT(offsetof(_vexo_browse_item, reserved) == 514, "_vexo_browse_item.reserved at 514");
VEXO_STATIC_ASSERT(offsetof(_vexo_browse_item, node_kind) == 1028, "_vexo_browse_item.node_kind at 1028");
VEXO_STATIC_ASSERT(offsetof(_vexo_browse_item, data_type) == 1032, "_vexo_browse_item.data_type at 1032");
VEXO_STATIC_ASSERT(offsetof(_vexo_browse_item, readable) == 1036, "_vexo_browse_item.readable at 1036");
VEXO_STATIC_ASSERT(offsetof(_vexo_browse_item, writable) == 1037, "_vexo_browse_item.writable at 1037");
VEXO_STATIC_ASSERT(offsetof(_vexo_browse_item, is_object) == 1038, "_vexo_browse_item.is_object at 1038");

VEXO_STATIC_ASSERT(sizeof(_vexo_source_desc) == 516, "_vexo_source_desc is 516 bytes");
VEXO_STATIC_ASSERT(offsetof(_vexo_source_desc, type) == 0, "_vexo_source_desc.type at 0");
VEXO_STATIC_ASSERT(offsetof(_vexo_source_desc, name) == 4, "_vexo_source_desc.name at 4");
VEXO_STATIC_ASSERT(offsetof(_vexo_source_desc, schema) == 260, "_vexo_source_desc.schema at 260");

VEXO_STATIC_ASSERT(sizeof(int) == 4 && VEXO_ERR_INVALID_HANDLE < 0, "result codes are negative ints");

/* True when the low 8 bits of quality are 192 or more. */
static inline bool vexo_is_good_quality(unsigned quality) {
  return (quality & 0xFFu) >= 192u;
}

/* The time-quality word: the low 48 bits of time_msec under quality in bits 48-55. */
static inline uint64_t vexo_make_time_quality(uint8_t quality, int64_t time_msec) {
  return ((uint64_t)time_msec & UINT64_C(0xFFFFFFFFFFFF)) | ((uint64_t)quality << 48);
}

/* Instances. */
int64_t vexo_instance_create(void);
void vexo_instance_destroy(int64_t instance);
/* 1 when an OPC UA endpoint answered at host (null or empty: "localhost") and port (0: 4840),
 * with its URL in descs[0] when descs is not null; else 0. */
int vexo_instance_discovery(int64_t instance, _vexo_source_desc* descs, int capacity,
                            const char* host, uint16_t port);

/* Sources. type is a _VEXO_RTSOURCE; sample_msec below 1 selects sync-read mode. */
int64_t vexo_source_create(int64_t instance, int type, const char* url, int sample_msec,
                           uint32_t reserved);
int vexo_source_valid(int64_t source);
int vexo_source_set_sync_cache_msec(int64_t source, int msec);
int vexo_source_get_sync_cache_msec(int64_t source);
void vexo_source_destroy(int64_t source);
/* *count: in the capacity of items, out the number filled (or found, when items is null).
 * A null or empty id browses ns:i=85. */
int vexo_source_browse(int64_t source, _vexo_browse_item* items, uint32_t* count, uint16_t ns,
                       const char* id);
int vexo_source_browse_root(int64_t source, _vexo_browse_item* items, uint32_t* count);
int vexo_source_readvalues(int64_t source, _vexo_real* values, const _vexo_tag* tags, int count);
int vexo_source_writevalues(int64_t source, int* results, const double* values,
                            const _vexo_tag* tags, int count);

/* Groups of subscribed tags, read and written by tag handle. */
int64_t vexo_group_create(int64_t source, const char* name);
void vexo_group_clear(int64_t group);
int vexo_group_subscribe(int64_t group, int64_t* handles_out, const _vexo_tag* tags,
                         uint32_t count);
void vexo_group_unsubscribe(int64_t group, const int64_t* handles, uint32_t count);
int vexo_group_readvalues(int64_t group, _vexo_real* values, const int64_t* handles,
                          uint32_t count);
int vexo_group_writevalues(int64_t group, int* results, const double* values,
                           const int64_t* handles, uint32_t count);
void vexo_group_destroy(int64_t group);

/* The framework logger's threshold. */
int vexo_set_log_level(int level);
int vexo_get_log_level(int* level);

#ifdef __cplusplus
}
#endif

#endif /* LIBVEXO_H */
