/* vexo_ua_test_server: the OPC UA server that the tests run as a child process.
 *
 * Listens on 127.0.0.1 only, on the port given by --port (default 0: the system picks one), and
 * prints one line "listening on opc.tcp://127.0.0.1:PORT/" on standard output once it accepts
 * connections. Its own log goes to standard error, warnings and worse only. SIGTERM or SIGINT
 * stops it; it exits 0 after a clean shutdown.
 *
 * --refuse-subscriptions makes every CreateSubscription fail with BadInternalError, to drive a
 * client's fallback to polling; reads, writes and browsing work as usual.
 * --slow-read-ms N adds Plant.Slow (Double 5.5, read-only), whose every read takes N ms: the
 * whole server waits meanwhile, as it is single-threaded.
 * --keep-alive-count N grants every subscription N keep-alives, whatever the client asks.
 * --stall-ms N stalls the server N ms once a second, as a loaded machine holds a server back: its
 * publishing cycles, and so its keep-alives, fall behind the interval it granted, and a request
 * that comes meanwhile is answered up to N ms late.
 *
 * Address space of namespace "urn:vexo:test" (index 2 on this server), string node ids:
 *   Objects/Plant (Object) with variables (HasComponent):
 *     Plant.Double 21.5 rw, Plant.Float 1.5 rw, Plant.Int32 -42 rw, Plant.Boolean true rw,
 *     Plant.String "hello" rw, Plant.UInt64 18446744073709549568 rw,
 *     Plant.DateTime 2024-01-02T03:04:05.678Z rw, Plant.UtcTime (UtcTime) same time rw,
 *     Plant.DoubleArray {1.5, 2.5, 3.5} rw, Plant.Guid ro, Plant.ReadOnly 7.25 ro,
 *     Plant.Counter Int32 ro, +1 every 100 ms from 0;
 *     data sources (ro, Double) answering the same data value on every read:
 *     Plant.FixedTime 12.5 Good, Plant.Uncertain 3.5 UncertainInitialValue and Plant.Bad 4.5
 *     BadSensorFailure, each at source time 2024-01-02T03:04:05.678Z; Plant.ZeroTime 13.5 Good at
 *     source time 0 (1601-01-01); Plant.NoValue without a value, status BadWaitingForInitialData.
 *   Objects/Folder (FolderType) with seven children (Organizes; HasComponent for the method):
 *     Folder.Temperature Double 20.5 rw, Folder.Pressure Float 1.25 ro, Folder.Name String
 *     "line 1" ro, Folder.Leaf (Object without children), i=5001 "Numeric" Int32 7 ro,
 *     g=6ba7b810-9dad-11d1-80b4-00c04fd430c8 "GuidObject" (Object), Folder.Reset (Method, does
 *     nothing).
 * Single-threaded: every callback runs inside UA_Server_run_iterate on the main thread. */
#include <open62541/plugin/log.h>
#include <open62541/server.h>
#include <open62541/server_config_default.h>

#include <signal.h>
#include <stdarg.h>
#include <time.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define TEST_NAMESPACE_URI "urn:vexo:test"
#define GUID_OBJECT_ID "6ba7b810-9dad-11d1-80b4-00c04fd430c8"
/* 2024-01-02T03:04:05.678Z in 100 ns ticks since 1601-01-01 */
#define FIXED_TIME ((UA_DateTime)133486382456780000LL)
#define COUNTER_PERIOD_MS 100.0

static volatile UA_Boolean running = true;

/* Errors only while the default configuration is applied (it warns about its own anonymous,
 * unencrypted endpoint, which is what a loopback test server wants); warnings afterwards. */
static volatile UA_LogLevel log_threshold = UA_LOGLEVEL_ERROR;

static void stop_on_signal(int sig) {
  (void)sig;
  running = false;
  /* The signal interrupts the event loop's poll, which warns about it; expected when stopping. */
  log_threshold = UA_LOGLEVEL_ERROR;
}

static void log_to_stderr(void* context, UA_LogLevel level, UA_LogCategory category,
                          const char* msg, va_list args) {
  (void)context;
  (void)category;
  if (level < log_threshold)
    return;
  fputs("vexo_ua_test_server: ", stderr);
  vfprintf(stderr, msg, args);
  fputc('\n', stderr);
}

static UA_Logger stderr_logger = {log_to_stderr, NULL, NULL};

/* What a data-source variable answers on every read. */
typedef struct {
  UA_Double value;
  UA_Boolean has_value;
  UA_StatusCode status;
  UA_DateTime source_time;
} FixedAnswer;

static FixedAnswer fixed_time_answer = {12.5, true, UA_STATUSCODE_GOOD, FIXED_TIME};
static FixedAnswer zero_time_answer = {13.5, true, UA_STATUSCODE_GOOD, 0};
static FixedAnswer uncertain_answer = {3.5, true, UA_STATUSCODE_UNCERTAININITIALVALUE, FIXED_TIME};
static FixedAnswer bad_answer = {4.5, true, UA_STATUSCODE_BADSENSORFAILURE, FIXED_TIME};
static FixedAnswer no_value_answer = {0.0, false, UA_STATUSCODE_BADWAITINGFORINITIALDATA, 0};

/* Adding a data-source variable reads it to check its type; until the address space is built the
 * sources answer a plain good value so that the check passes. */
static UA_Boolean answers_armed = false;
static const FixedAnswer building_answer = {0.0, true, UA_STATUSCODE_GOOD, FIXED_TIME};

static UA_StatusCode read_fixed_answer(UA_Server* server, const UA_NodeId* session_id,
                                       void* session_context, const UA_NodeId* node_id,
                                       void* node_context, UA_Boolean include_source_time,
                                       const UA_NumericRange* range, UA_DataValue* out) {
  (void)server;
  (void)session_id;
  (void)session_context;
  (void)node_id;
  (void)include_source_time;
  const FixedAnswer* answer = answers_armed ? (const FixedAnswer*)node_context : &building_answer;
  if (range)
    return UA_STATUSCODE_BADINDEXRANGEINVALID;
  /* The server marks every successful read as holding a value (an empty one if need be); only a
   * failed read goes out without one, carrying the failure as its status. */
  if (!answer->has_value)
    return answer->status;
  UA_StatusCode res =
      UA_Variant_setScalarCopy(&out->value, &answer->value, &UA_TYPES[UA_TYPES_DOUBLE]);
  if (res != UA_STATUSCODE_GOOD)
    return res;
  out->hasValue = true;
  if (answer->status != UA_STATUSCODE_GOOD) {
    out->status = answer->status;
    out->hasStatus = true;
  }
  /* Always present: the server would otherwise stamp the read with its current time. */
  out->sourceTimestamp = answer->source_time;
  out->hasSourceTimestamp = true;
  return UA_STATUSCODE_GOOD;
}

static void sleep_ms(unsigned ms) {
  struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && running) {
  }
}

static unsigned slow_read_ms = 0;

static UA_StatusCode read_slowly(UA_Server* server, const UA_NodeId* session_id,
                                 void* session_context, const UA_NodeId* node_id,
                                 void* node_context, UA_Boolean include_source_time,
                                 const UA_NumericRange* range, UA_DataValue* out) {
  (void)server, (void)session_id, (void)session_context, (void)node_id, (void)node_context;
  (void)include_source_time;
  if (range)
    return UA_STATUSCODE_BADINDEXRANGEINVALID;
  if (answers_armed)
    sleep_ms(slow_read_ms);
  UA_Double value = 5.5;
  UA_StatusCode res = UA_Variant_setScalarCopy(&out->value, &value, &UA_TYPES[UA_TYPES_DOUBLE]);
  if (res != UA_STATUSCODE_GOOD)
    return res;
  out->hasValue = true;
  out->sourceTimestamp = UA_DateTime_now();
  out->hasSourceTimestamp = true;
  return UA_STATUSCODE_GOOD;
}

static void stall(UA_Server* server, void* data) {
  (void)server;
  sleep_ms(*(const unsigned*)data);
}

static UA_StatusCode do_nothing_method(UA_Server* server, const UA_NodeId* session_id,
                                       void* session_context, const UA_NodeId* method_id,
                                       void* method_context, const UA_NodeId* object_id,
                                       void* object_context, size_t input_size,
                                       const UA_Variant* input, size_t output_size,
                                       UA_Variant* output) {
  (void)server, (void)session_id, (void)session_context, (void)method_id, (void)method_context;
  (void)object_id, (void)object_context, (void)input_size, (void)input, (void)output_size;
  (void)output;
  return UA_STATUSCODE_GOOD;
}

typedef struct {
  UA_UInt16 ns;
  UA_Int32 value;
} Counter;

static void advance_counter(UA_Server* server, void* data) {
  Counter* counter = (Counter*)data;
  ++counter->value;
  UA_Variant v;
  UA_Variant_setScalar(&v, &counter->value, &UA_TYPES[UA_TYPES_INT32]);
  UA_Server_writeValue(server, UA_NODEID_STRING(counter->ns, "Plant.Counter"), v);
}

static int failed(UA_StatusCode res, const char* what) {
  if (res == UA_STATUSCODE_GOOD)
    return 0;
  fprintf(stderr, "vexo_ua_test_server: %s: %s\n", what, UA_StatusCode_name(res));
  return 1;
}

/* A variable under parent; the value is copied. An array value gets value rank 1. */
static int add_variable(UA_Server* server, UA_NodeId id, const char* name, UA_NodeId parent,
                        UA_NodeId reference, const void* value, size_t array_size,
                        const UA_DataType* type, UA_Byte access) {
  UA_VariableAttributes attr = UA_VariableAttributes_default;
  if (array_size > 0) {
    static UA_UInt32 any_length = 0;
    UA_Variant_setArray(&attr.value, (void*)(uintptr_t)value, array_size, type);
    attr.valueRank = UA_VALUERANK_ONE_DIMENSION;
    attr.arrayDimensions = &any_length;
    attr.arrayDimensionsSize = 1;
  } else {
    UA_Variant_setScalar(&attr.value, (void*)(uintptr_t)value, type);
    attr.valueRank = UA_VALUERANK_SCALAR;
  }
  attr.dataType = type->typeId;
  attr.accessLevel = access;
  attr.userAccessLevel = access;
  attr.displayName = UA_LOCALIZEDTEXT("", (char*)(uintptr_t)name);
  UA_StatusCode res = UA_Server_addVariableNode(
      server, id, parent, reference, UA_QUALIFIEDNAME(id.namespaceIndex, (char*)(uintptr_t)name),
      UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), attr, NULL, NULL);
  return failed(res, name);
}

/* A read-only Double variable whose reads the given function answers. */
static int add_data_source(UA_Server* server, UA_UInt16 ns, const char* id, const char* name,
                           UA_NodeId parent,
                           UA_StatusCode (*read)(UA_Server*, const UA_NodeId*, void*,
                                                 const UA_NodeId*, void*, UA_Boolean,
                                                 const UA_NumericRange*, UA_DataValue*),
                           void* context) {
  UA_VariableAttributes attr = UA_VariableAttributes_default;
  attr.dataType = UA_TYPES[UA_TYPES_DOUBLE].typeId;
  attr.valueRank = UA_VALUERANK_SCALAR;
  attr.accessLevel = UA_ACCESSLEVELMASK_READ;
  attr.userAccessLevel = UA_ACCESSLEVELMASK_READ;
  attr.displayName = UA_LOCALIZEDTEXT("", (char*)(uintptr_t)name);
  UA_DataSource source = {read, NULL};
  UA_StatusCode res = UA_Server_addDataSourceVariableNode(
      server, UA_NODEID_STRING(ns, (char*)(uintptr_t)id), parent,
      UA_NODEID_NUMERIC(0, UA_NS0ID_HASCOMPONENT), UA_QUALIFIEDNAME(ns, (char*)(uintptr_t)name),
      UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), attr, source, context, NULL);
  return failed(res, id);
}

static int add_fixed_answer(UA_Server* server, UA_UInt16 ns, const char* id, const char* name,
                            UA_NodeId parent, FixedAnswer* answer) {
  return add_data_source(server, ns, id, name, parent, read_fixed_answer, answer);
}

static int add_object(UA_Server* server, UA_NodeId id, const char* name, UA_NodeId parent,
                      UA_NodeId reference, UA_UInt32 type) {
  UA_ObjectAttributes attr = UA_ObjectAttributes_default;
  attr.displayName = UA_LOCALIZEDTEXT("", (char*)(uintptr_t)name);
  UA_StatusCode res = UA_Server_addObjectNode(
      server, id, parent, reference, UA_QUALIFIEDNAME(id.namespaceIndex, (char*)(uintptr_t)name),
      UA_NODEID_NUMERIC(0, type), attr, NULL, NULL);
  return failed(res, name);
}

static int add_plant(UA_Server* server, UA_UInt16 ns, Counter* counter) {
  const UA_NodeId plant = UA_NODEID_STRING(ns, "Plant");
  const UA_NodeId has_component = UA_NODEID_NUMERIC(0, UA_NS0ID_HASCOMPONENT);
  const UA_Byte rw = UA_ACCESSLEVELMASK_READ | UA_ACCESSLEVELMASK_WRITE;
  const UA_Byte ro = UA_ACCESSLEVELMASK_READ;

  UA_Double d = 21.5;
  UA_Float f = 1.5f;
  UA_Int32 i32 = -42;
  UA_Boolean b = true;
  UA_String s = UA_STRING("hello");
  UA_UInt64 u64 = 18446744073709549568ULL; /* 2^64 - 2048, exact as a double */
  UA_DateTime t = FIXED_TIME;
  UA_Double array[3] = {1.5, 2.5, 3.5};
  UA_Guid guid = UA_GUID(GUID_OBJECT_ID);
  UA_Double read_only = 7.25;

  int errors = add_object(server, plant, "Plant", UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER),
                          UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES), UA_NS0ID_BASEOBJECTTYPE);
#define PLANT_VAR(id, name, value, size, type, access)                                       \
  errors += add_variable(server, UA_NODEID_STRING(ns, id), name, plant, has_component, value, \
                         size, &UA_TYPES[type], access)
  PLANT_VAR("Plant.Double", "Double", &d, 0, UA_TYPES_DOUBLE, rw);
  PLANT_VAR("Plant.Float", "Float", &f, 0, UA_TYPES_FLOAT, rw);
  PLANT_VAR("Plant.Int32", "Int32", &i32, 0, UA_TYPES_INT32, rw);
  PLANT_VAR("Plant.Boolean", "Boolean", &b, 0, UA_TYPES_BOOLEAN, rw);
  PLANT_VAR("Plant.String", "String", &s, 0, UA_TYPES_STRING, rw);
  PLANT_VAR("Plant.UInt64", "UInt64", &u64, 0, UA_TYPES_UINT64, rw);
  PLANT_VAR("Plant.DateTime", "DateTime", &t, 0, UA_TYPES_DATETIME, rw);
  PLANT_VAR("Plant.UtcTime", "UtcTime", &t, 0, UA_TYPES_UTCTIME, rw);
  PLANT_VAR("Plant.DoubleArray", "DoubleArray", array, 3, UA_TYPES_DOUBLE, rw);
  PLANT_VAR("Plant.Guid", "Guid", &guid, 0, UA_TYPES_GUID, ro);
  PLANT_VAR("Plant.ReadOnly", "ReadOnly", &read_only, 0, UA_TYPES_DOUBLE, ro);
  PLANT_VAR("Plant.Counter", "Counter", &counter->value, 0, UA_TYPES_INT32, ro);
#undef PLANT_VAR

  errors += add_fixed_answer(server, ns, "Plant.FixedTime", "FixedTime", plant, &fixed_time_answer);
  errors += add_fixed_answer(server, ns, "Plant.ZeroTime", "ZeroTime", plant, &zero_time_answer);
  errors += add_fixed_answer(server, ns, "Plant.Uncertain", "Uncertain", plant, &uncertain_answer);
  errors += add_fixed_answer(server, ns, "Plant.Bad", "Bad", plant, &bad_answer);
  errors += add_fixed_answer(server, ns, "Plant.NoValue", "NoValue", plant, &no_value_answer);
  if (slow_read_ms > 0)
    errors += add_data_source(server, ns, "Plant.Slow", "Slow", plant, read_slowly, NULL);
  return errors;
}

static int add_folder(UA_Server* server, UA_UInt16 ns) {
  const UA_NodeId folder = UA_NODEID_STRING(ns, "Folder");
  const UA_NodeId organizes = UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES);
  UA_Double temperature = 20.5;
  UA_Float pressure = 1.25f;
  UA_String name = UA_STRING("line 1");
  UA_Int32 numeric = 7;

  int errors = add_object(server, folder, "Folder", UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER),
                          organizes, UA_NS0ID_FOLDERTYPE);
  errors += add_variable(server, UA_NODEID_STRING(ns, "Folder.Temperature"), "Temperature", folder,
                         organizes, &temperature, 0, &UA_TYPES[UA_TYPES_DOUBLE],
                         UA_ACCESSLEVELMASK_READ | UA_ACCESSLEVELMASK_WRITE);
  errors += add_variable(server, UA_NODEID_STRING(ns, "Folder.Pressure"), "Pressure", folder,
                         organizes, &pressure, 0, &UA_TYPES[UA_TYPES_FLOAT],
                         UA_ACCESSLEVELMASK_READ);
  errors += add_variable(server, UA_NODEID_STRING(ns, "Folder.Name"), "Name", folder, organizes,
                         &name, 0, &UA_TYPES[UA_TYPES_STRING], UA_ACCESSLEVELMASK_READ);
  errors += add_object(server, UA_NODEID_STRING(ns, "Folder.Leaf"), "Leaf", folder, organizes,
                       UA_NS0ID_BASEOBJECTTYPE);
  errors += add_variable(server, UA_NODEID_NUMERIC(ns, 5001), "Numeric", folder, organizes,
                         &numeric, 0, &UA_TYPES[UA_TYPES_INT32], UA_ACCESSLEVELMASK_READ);
  errors += add_object(server, UA_NODEID_GUID(ns, UA_GUID(GUID_OBJECT_ID)), "GuidObject", folder,
                       organizes, UA_NS0ID_BASEOBJECTTYPE);

  UA_MethodAttributes method = UA_MethodAttributes_default;
  method.displayName = UA_LOCALIZEDTEXT("", "Reset");
  method.executable = true;
  method.userExecutable = true;
  errors += failed(UA_Server_addMethodNode(server, UA_NODEID_STRING(ns, "Folder.Reset"), folder,
                                           UA_NODEID_NUMERIC(0, UA_NS0ID_HASCOMPONENT),
                                           UA_QUALIFIEDNAME(ns, "Reset"), method, do_nothing_method,
                                           0, NULL, 0, NULL, NULL, NULL),
                   "Folder.Reset");
  return errors;
}

/* With --bulk: the folder "Bulk" with BULK_TAGS read/write Double variables "Bulk.0000" (value
 * 0.0) to "Bulk.1023" (1023.0), for measurements that need many distinct nodes. */
#define BULK_TAGS 1024
static int add_bulk(UA_Server* server, UA_UInt16 ns) {
  const UA_NodeId folder = UA_NODEID_STRING(ns, "Bulk");
  const UA_NodeId organizes = UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES);
  int errors = add_object(server, folder, "Bulk", UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER),
                          organizes, UA_NS0ID_FOLDERTYPE);
  for (int i = 0; i < BULK_TAGS && errors == 0; ++i) {
    char id[16];
    snprintf(id, sizeof id, "Bulk.%04d", i);
    UA_Double value = (UA_Double)i;
    errors += add_variable(server, UA_NODEID_STRING(ns, id), id + 5, folder, organizes, &value, 0,
                           &UA_TYPES[UA_TYPES_DOUBLE],
                           UA_ACCESSLEVELMASK_READ | UA_ACCESSLEVELMASK_WRITE);
  }
  return errors;
}

/* The port the listen socket got: the server adds the bound address to its discovery URLs. The
 * configured "...:0" entry is dropped so that FindServers answers only reachable URLs. */
static UA_UInt16 take_bound_port(UA_ServerConfig* config) {
  UA_ApplicationDescription* app = &config->applicationDescription;
  UA_UInt16 bound = 0;
  size_t kept = 0;
  for (size_t i = 0; i < app->discoveryUrlsSize; ++i) {
    UA_String host = UA_STRING_NULL;
    UA_String path = UA_STRING_NULL;
    UA_UInt16 port = 0;
    if (UA_parseEndpointUrl(&app->discoveryUrls[i], &host, &port, &path) == UA_STATUSCODE_GOOD &&
        port != 0) {
      if (bound == 0)
        bound = port;
      app->discoveryUrls[kept++] = app->discoveryUrls[i];
    } else {
      UA_String_clear(&app->discoveryUrls[i]);
    }
  }
  app->discoveryUrlsSize = kept;
  return bound;
}

/* Anonymous sessions only: the default also offers certificate login over the unencrypted
 * endpoint, which the server then withdraws with a warning on every GetEndpoints. */
static void keep_anonymous_login_only(UA_AccessControl* access) {
  size_t kept = 0;
  for (size_t i = 0; i < access->userTokenPoliciesSize; ++i) {
    if (access->userTokenPolicies[i].tokenType == UA_USERTOKENTYPE_ANONYMOUS)
      access->userTokenPolicies[kept++] = access->userTokenPolicies[i];
    else
      UA_UserTokenPolicy_clear(&access->userTokenPolicies[i]);
  }
  access->userTokenPoliciesSize = kept;
}

static void usage(const char* argv0) {
  fprintf(stderr,
          "usage: %s [--port N] [--refuse-subscriptions] [--bulk] [--slow-read-ms N]\n"
          "          [--keep-alive-count N] [--stall-ms N]\n",
          argv0);
}

/* The number after option i, within [min, max], into *out; 0 when it is missing or out of range. */
static int take_number(int argc, char** argv, int* i, unsigned long min, unsigned long max,
                       unsigned long* out) {
  if (*i + 1 >= argc)
    return 0;
  char* end = NULL;
  unsigned long n = strtoul(argv[++*i], &end, 10);
  if (*end != '\0' || n < min || n > max)
    return 0;
  *out = n;
  return 1;
}

int main(int argc, char** argv) {
  unsigned long port = 0;
  UA_Boolean refuse_subscriptions = false;
  UA_Boolean bulk = false;
  unsigned long slow_ms = 0;
  unsigned long keep_alive_count = 0;
  unsigned long stall_ms = 0;
  for (int i = 1; i < argc; ++i) {
    int ok = 1;
    if (strcmp(argv[i], "--refuse-subscriptions") == 0)
      refuse_subscriptions = true;
    else if (strcmp(argv[i], "--bulk") == 0)
      bulk = true;
    else if (strcmp(argv[i], "--port") == 0)
      ok = take_number(argc, argv, &i, 0, 65535, &port);
    else if (strcmp(argv[i], "--slow-read-ms") == 0)
      ok = take_number(argc, argv, &i, 1, 60000, &slow_ms);
    else if (strcmp(argv[i], "--keep-alive-count") == 0)
      ok = take_number(argc, argv, &i, 1, 10000, &keep_alive_count);
    else if (strcmp(argv[i], "--stall-ms") == 0)
      ok = take_number(argc, argv, &i, 1, 60000, &stall_ms);
    else
      ok = 0;
    if (!ok) {
      usage(argv[0]);
      return 2;
    }
  }
  slow_read_ms = (unsigned)slow_ms;
  unsigned stall_for = (unsigned)stall_ms;

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = stop_on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);

  UA_ServerConfig config;
  memset(&config, 0, sizeof config);
  config.logging = &stderr_logger;
  /* 4840 only as a placeholder: the listen URL is replaced below. */
  if (failed(UA_ServerConfig_setMinimal(&config, 4840, NULL), "configuration"))
    return 1;
  keep_anonymous_login_only(&config.accessControl);
  char url[64];
  snprintf(url, sizeof url, "opc.tcp://127.0.0.1:%lu", port);
  UA_Array_delete(config.serverUrls, config.serverUrlsSize, &UA_TYPES[UA_TYPES_STRING]);
  log_threshold = UA_LOGLEVEL_WARNING;
  config.serverUrls = UA_String_new();
  config.serverUrlsSize = 1;
  *config.serverUrls = UA_STRING_ALLOC(url);
  if (refuse_subscriptions) {
    /* A zero publishing interval cannot be scheduled, so CreateSubscription fails. */
    config.publishingIntervalLimits.min = 0.0;
    config.publishingIntervalLimits.max = 0.0;
  }
  if (keep_alive_count > 0) {
    config.keepAliveCountLimits.min = (UA_UInt32)keep_alive_count;
    config.keepAliveCountLimits.max = (UA_UInt32)keep_alive_count;
  }

  UA_Server* server = UA_Server_newWithConfig(&config);
  if (!server) {
    fprintf(stderr, "vexo_ua_test_server: cannot create the server\n");
    return 1;
  }
  Counter counter = {UA_Server_addNamespace(server, TEST_NAMESPACE_URI), 0};
  int errors = add_plant(server, counter.ns, &counter) + add_folder(server, counter.ns);
  if (bulk)
    errors += add_bulk(server, counter.ns);
  answers_armed = true;
  errors += failed(UA_Server_addRepeatedCallback(server, advance_counter, &counter,
                                                 COUNTER_PERIOD_MS, NULL),
                   "counter");
  if (stall_for > 0)
    errors += failed(UA_Server_addRepeatedCallback(server, stall, &stall_for, 1000.0, NULL), "stall");
  if (errors == 0)
    errors += failed(UA_Server_run_startup(server), "startup");
  UA_UInt16 bound = errors == 0 ? take_bound_port(UA_Server_getConfig(server)) : 0;
  if (errors == 0 && bound == 0) {
    fprintf(stderr, "vexo_ua_test_server: no bound port\n");
    errors = 1;
  }
  if (errors == 0) {
    printf("listening on opc.tcp://127.0.0.1:%u/\n", (unsigned)bound);
    fflush(stdout);
    while (running)
      UA_Server_run_iterate(server, true);
  }
  UA_StatusCode stopped = UA_Server_run_shutdown(server);
  UA_Server_delete(server);
  return errors == 0 && stopped == UA_STATUSCODE_GOOD ? 0 : 1;
}
