/* The C logging interface: levels, the line format and the process-wide sinks.
 * Any thread may log at any time; qlg_init, qlg_fini, qlg_setremote, qlg_bizremote and
 * qlg_setlevel belong to start-up and shutdown. */
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 0 V, 1 D, 2 I, 3 W, 4 E, 5 F (failed internal checks), 6 B (business data), 7 N (echoed to stdout). */
typedef unsigned int _qlg_level;

typedef struct qlg_param {
  const char* name;           /* syslog identity and log-file prefix */
  int max_size;               /* rotation size; below 1 MiB means 4 MiB */
  const char* dir;            /* with a '/', used as is; else a folder beside the executable */
  const char* content_prefix; /* printed in front of the function name in each header */
} qlg_param;

#ifdef __cplusplus
}
class LoggerConfig;
extern "C" {
#else
typedef struct LoggerConfig LoggerConfig;
#endif

LoggerConfig* qlg_init(LoggerConfig* existing, const qlg_param* param);
void qlg_fini(void);
void qlg_setlevel(_qlg_level level);
_qlg_level qlg_getlevel(void);
int qlg_getseq(void);
void qlg_logv(_qlg_level level, const char* name, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
void qlg_vlog(_qlg_level level, const char* name, const char* file, int line, const char* fmt, va_list ap);
unsigned qlg_snprintf(char* buf, unsigned size, _qlg_level level, const char* name, const char* file,
                      int line, const char* fmt, ...) __attribute__((format(printf, 7, 8)));
unsigned qlg_vsnprintf(char* buf, unsigned size, _qlg_level level, const char* name, const char* file,
                       int line, const char* fmt, va_list ap);
void qlg_rawprint(_qlg_level level, const char* text);
void qlg_cleanup(int days);
void qlg_setremote(const char* host, uint16_t port);
void qlg_bizremote(const char* host, uint16_t port);

#ifdef __cplusplus
}

/* Registers a level for one source file: calls passing this very file text (compared by address,
 * not by characters) below the level are dropped. Only static instances, made during load. */
class qel_loglevel {
 public:
  qel_loglevel(unsigned level, const char* file);
};
#endif

/* A log call tests its level before it builds any argument. */
#define QLG_LOG(level, file, line, ...)                                  \
  do {                                                                   \
    if ((_qlg_level)(level) >= qlg_getlevel())                           \
      qlg_logv((_qlg_level)(level), __func__, (file), (line), __VA_ARGS__); \
  } while (0)

/* A failed internal check: logged at level 5 as "{file:line} assertion failed for 'expr'";
 * execution goes on. */
#define QLG_ASSERT_FAILED(func, file, line, expr_text)                                  \
  do {                                                                                  \
    if (qlg_getlevel() <= 5)                                                            \
      qlg_logv(5, (func), (file), (line), "{%s:%d} assertion failed for '%s'", (file), \
               (line), (expr_text));                                                    \
  } while (0)

#define QLG_CHECK(cond, file, line)                                         \
  do {                                                                      \
    if (!(cond)) QLG_ASSERT_FAILED(__func__, (file), (line), #cond);        \
  } while (0)
