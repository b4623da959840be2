/* A host program of libvexo: discovers an OPC UA server, opens a source, browses the Objects
 * folder and one level below, subscribes a group of tags and prints their values with quality and
 * timestamp, writes a value and reads it back, then destroys everything.
 *
 * usage: vexo_demo [opc.tcp://host:port/] [seconds] [ns:id ...]
 * The defaults fit the bundled test server (tests/support/ua_test_server). */
#include <inttypes.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "libvexo.h"

#define MAX_TAGS 32
#define MAX_ITEMS 64

static const char* default_tags[] = {"2:Plant.Counter", "2:Plant.Double", "2:Plant.Boolean",
                                     "2:Folder.Temperature"};

static void sleep_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, NULL);
}

/* "2:Plant.Double" -> ns 2, id "Plant.Double"; an id without "ns:" is in namespace 0. */
static void parse_tag(const char* text, _vexo_tag* tag) {
  const char* colon = strchr(text, ':');
  tag->data_type = VEXO_DATATYPE_NUMBER;
  tag->ns = 0;
  tag->id = text;
  if (colon) {
    tag->ns = (uint16_t)atoi(text);
    tag->id = colon + 1;
  }
}

/* Prints one value: the double, the quality byte and the time (ms since 2000-01-01 UTC). */
static void print_real(const char* name, const _vexo_real* r) {
  unsigned quality = (unsigned)((r->time_quality >> 48) & 0xFF);
  uint64_t msec = r->time_quality & 0xFFFFFFFFFFFFull;
  time_t secs = (time_t)(msec / 1000 + 946684800u);
  struct tm tm;
  char stamp[32] = "-";
  if (msec != 0 && gmtime_r(&secs, &tm)) strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  printf("  %-24s %14.4f  quality 0x%02X %-4s  %s.%03u UTC\n", name, r->value, quality,
         vexo_is_good_quality(quality) ? "good" : "BAD", stamp, (unsigned)(msec % 1000));
}

static void browse_level(int64_t source, uint16_t ns, const char* id, int depth) {
  _vexo_browse_item* items = calloc(MAX_ITEMS, sizeof *items);
  uint32_t count = MAX_ITEMS;
  int n = id ? vexo_source_browse(source, items, &count, ns, id) : vexo_source_browse_root(source, items, &count);
  for (int i = 0; i < n; ++i) {
    printf("%*s%u:%s \"%s\" kind %d%s\n", 2 + depth * 4, "", items[i].ns, items[i].id, items[i].name,
           items[i].node_kind, items[i].node_kind == 2 ? (items[i].writable ? " (writable)" : " (read-only)") : "");
    if (depth == 0 && items[i].is_object && items[i].ns != 0) browse_level(source, items[i].ns, items[i].id, 1);
  }
  free(items);
}

int main(int argc, char** argv) {
  const char* url = argc > 1 ? argv[1] : "opc.tcp://127.0.0.1:4840/";
  int seconds = argc > 2 ? atoi(argv[2]) : 3;
  _vexo_tag tags[MAX_TAGS];
  const char* names[MAX_TAGS];
  uint32_t ntags = 0;
  for (int i = 3; i < argc && ntags < MAX_TAGS; ++i) names[ntags++] = argv[i];
  if (ntags == 0)
    for (size_t i = 0; i < sizeof default_tags / sizeof *default_tags; ++i) names[ntags++] = default_tags[i];
  for (uint32_t i = 0; i < ntags; ++i) parse_tag(names[i], &tags[i]);

  int64_t instance = vexo_instance_create();
  if (instance < 0) {
    fprintf(stderr, "vexo_instance_create failed\n");
    return 1;
  }
  vexo_set_log_level(3);

  /* Discovery takes the host and port out of the URL. */
  char host[256] = "localhost";
  unsigned port = 4840;
  sscanf(url, "opc.tcp://%255[^:/]:%u", host, &port);
  _vexo_source_desc desc;
  memset(&desc, 0, sizeof desc);
  int found = vexo_instance_discovery(instance, &desc, 1, host, (uint16_t)port);
  printf("discovery on %s:%u: %s\n", host, port, found == 1 ? desc.name : "no endpoint");

  int64_t source = vexo_source_create(instance, VEXO_RTSOURCE_OPCUA, url, 500, 0);
  if (source < 0) {
    fprintf(stderr, "cannot open %s\n", url);
    vexo_instance_destroy(instance);
    return 1;
  }
  printf("source %s valid: %d\n\nObjects folder:\n", url, vexo_source_valid(source));
  browse_level(source, 0, NULL, 0);

  int64_t group = vexo_group_create(source, "demo");
  int64_t handles[MAX_TAGS];
  int made = vexo_group_subscribe(group, handles, tags, ntags);
  printf("\nsubscribed %d of %u tags\n", made, ntags);
  for (int s = 0; s < seconds * 2; ++s) {
    sleep_ms(500);
    _vexo_real values[MAX_TAGS];
    int n = vexo_group_readvalues(group, values, handles, ntags);
    printf("read %d:\n", n);
    for (uint32_t i = 0; i < ntags; ++i) print_real(names[i], &values[i]);
  }

  /* Write the second tag (a writable Double on the test server) and read it back directly. */
  uint32_t target = ntags > 1 ? 1 : 0;
  double value = 42.5;
  int result = -1;
  int written = vexo_source_writevalues(source, &result, &value, &tags[target], 1);
  _vexo_real back;
  int read = vexo_source_readvalues(source, &back, &tags[target], 1);
  printf("\nwrote %.4f to %s: %d (result %d); read back %d:\n", value, names[target], written, result, read);
  print_real(names[target], &back);

  vexo_group_destroy(group);
  vexo_source_destroy(source);
  vexo_instance_destroy(instance);
  int ok = made > 0 && written == 1 && read == 1 && back.value == value;
  printf("\n%s\n", ok ? "demo finished" : "demo finished with errors");
  return ok ? 0 : 1;
}
