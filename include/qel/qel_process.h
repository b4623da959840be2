/* Process and system functions of the C utility interface; any thread. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Kernel thread id of the calling thread. */
long qel_thread_id(void);

#ifdef __cplusplus
}
#endif
