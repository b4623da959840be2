/* The public header as a C host sees it: the quality test, the packing of the time-quality word
 * and the records filled through their field names. Exit status 0 when every check holds. */
#include "libvexo.h"

#include <inttypes.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

/* These are defined with C linkage in the C++ translation unit and declared by hand here, so the
   linker won't notice a mismatch: change a signature in both places together. */
uint64_t cxx_make_time_quality(uint8_t quality, int64_t time_msec);
int cxx_is_good_quality(unsigned quality);
size_t cxx_browse_item_size(void);

/* Every failed CHECK adds one; main turns a nonzero count into exit status 1. */
static int failures = 0;

/* A failed check is reported and counted but does not return, so one run shows all failures. The
   do/while wrapper makes the macro a single statement, and cond is evaluated once. */
#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

/* A quality is good when its low byte is at least 0xC0: 0x1C0 masks to 0xC0 and is good, while
   0x100 masks to 0 and is not. */
static void test_good_quality(void) {
  static const struct {
    unsigned quality;
    bool good;
  } cases[] = {
      {0xC0u, true},  {0xFFu, true},  {0xBFu, false}, {0x82u, false}, {0x80u, false},
      {0x40u, false}, {0x00u, false}, {0x05u, false},
      /* only the low 8 bits count */
      {0x1C0u, true}, {0xFFFFFF00u, false}, {0xABCDEFC1u, true}, {0x100u, false},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    CHECK(vexo_is_good_quality(cases[i].quality) == cases[i].good);
    CHECK(cxx_is_good_quality(cases[i].quality) == (cases[i].good ? 1 : 0));
  }
}

/* The word holds the quality in bits 48-55 above the low 48 bits of the time. For quality 0x01 and
   time -1, the time fills the low 48 bits with ones, giving 0x0001FFFFFFFFFFFF. */
static void test_time_quality_word(void) {
  static const struct {
    uint8_t quality;
    int64_t time_msec;
    uint64_t word;
  } cases[] = {
      {0xC0, 0, UINT64_C(0x00C0000000000000)},
      {0xC0, 5, UINT64_C(0x00C0000000000005)},
      /* 2^48 + 5: the bits above 47 are dropped */
      {0xC0, (INT64_C(1) << 48) + 5, UINT64_C(0x00C0000000000005)},
      {0xFF, INT64_C(0xFFFFFFFFFFFF), UINT64_C(0x00FFFFFFFFFFFFFF)},
      {0x00, INT64_C(0xFFFFFFFFFFFF), UINT64_C(0x0000FFFFFFFFFFFF)},
      {0x82, 1, UINT64_C(0x0082000000000001)},
      /* a negative time keeps only its low 48 bits; the quality byte is untouched */
      {0x01, -1, UINT64_C(0x0001FFFFFFFFFFFF)},
      {0x40, INT64_MIN, UINT64_C(0x0040000000000000)},
      /* 2024-01-02T03:04:05.678Z in ms since 2000 */
      {0xC0, INT64_C(757479845678), UINT64_C(0x00C0000000000000) | UINT64_C(757479845678)},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    uint64_t word = vexo_make_time_quality(cases[i].quality, cases[i].time_msec);
    CHECK(word == cases[i].word);
    CHECK(cxx_make_time_quality(cases[i].quality, cases[i].time_msec) == cases[i].word);
    CHECK((word >> 56) == 0);
    CHECK(((word >> 48) & 0xFFu) == cases[i].quality);
    /* The shift alone recovers the quality because bits 56-63 are zero. */
    CHECK(vexo_is_good_quality((unsigned)(word >> 48)) == (cases[i].quality >= 0xC0));
  }
  /* bits 56-63 stay zero for every quality byte */
  for (unsigned q = 0; q <= 0xFF; ++q) {
    /* Time -1 has all 64 bits set, so a missing mask would spill into the quality byte and show up
       for any q but 0xFF. */
    uint64_t word = vexo_make_time_quality((uint8_t)q, -1);
    CHECK((word >> 56) == 0);
    CHECK((word >> 48) == q);
  }
}

static void test_records(void) {
  _vexo_real real = {NAN, vexo_make_time_quality(1, 0)};
  CHECK(isnan(real.value));
  CHECK(real.time_quality == UINT64_C(0x0001000000000000));

  /* The byte checks pin the binary layout: type at offset 0, namespace at 2, low byte first, and
     the second record starting at byte 16. */
  _vexo_tag tags[] = {{VEXO_DATATYPE_NUMBER, 2, "Plant.Double"}, {VEXO_DATATYPE_STRING, 3, "s"}};
  unsigned char bytes[sizeof tags];
  memcpy(bytes, tags, sizeof tags);
  CHECK(bytes[0] == 1 && bytes[1] == 0 && bytes[2] == 2 && bytes[3] == 0);
  CHECK(bytes[16] == 3 && bytes[18] == 3);
  CHECK(strcmp(tags[0].id, "Plant.Double") == 0);

  _vexo_browse_item item;
  /* Zeroing first gives byte 1037, which no assignment below touches, a known value to check. */
  memset(&item, 0, sizeof item);
  item.node_kind = 2;
  item.data_type = VEXO_DATATYPE_DATETIME;
  item.readable = 1;
  item.is_object = 1;
  unsigned char raw[sizeof item];
  memcpy(raw, &item, sizeof item);
  CHECK(raw[1028] == 2 && raw[1032] == 2 && raw[1036] == 1 && raw[1037] == 0 && raw[1038] == 1);
  CHECK(cxx_browse_item_size() == sizeof(_vexo_browse_item));

  _vexo_source_desc desc = {VEXO_RTSOURCE_OPCUA, "opc.tcp://127.0.0.1:4840/", "x"};
  CHECK(desc.type == 0 && strcmp(desc.name, "opc.tcp://127.0.0.1:4840/") == 0);
  /* The third member's characters sit inline from byte 260, not behind a pointer. */
  CHECK(((const char*)&desc)[260] == 'x');

  CHECK(VEXO_INVALID_HANDLE == -1);
  /* The code is negative as a signed value, so the cast is needed to compare its bit pattern. */
  CHECK(VEXO_ERR_INVALID_HANDLE < 0 && (uint32_t)VEXO_ERR_INVALID_HANDLE == 0x81110002u);
  CHECK((uint32_t)VEXO_ERR_CONNECT_FAILED == 0x8111000Du);
  CHECK(VEXO_TAG_SHARED > 0);
}

int main(void) {
  test_good_quality();
  test_time_quality_word();
  test_records();
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("libvexo.h: all checks passed\n");
  return 0;
}
