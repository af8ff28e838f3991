/* Threads, mutexes and events of the platform layer: thin wrappers over POSIX
 * threads with opaque handles, so the server never sees pthread types. */
#ifndef VTHREAD_H
#define VTHREAD_H
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vthread_s* vthread_t;             /* 0 = none */
typedef struct vthread_mutex_s* vthread_mutex_t; /* 0 = none */
typedef struct vthread_event_s* vthread_event_t; /* 0 = none */
typedef void* (*vthread_entry_t)(void* arg);

/* Starts a detached thread running entry(arg). The handle only identifies the
 * thread (it is never joined and needs no release); 0 on failure. */
vthread_t vthread_create(vthread_entry_t entry, void* arg);

/* A non-recursive mutex; 0 on failure. lock/unlock answer 0 on success. */
vthread_mutex_t vthread_mutex_create(void);
int vthread_mutex_lock(vthread_mutex_t mutex);
int vthread_mutex_unlock(vthread_mutex_t mutex);
void vthread_mutex_destroy(vthread_mutex_t mutex);

/* A manual-reset event: once set it stays set (waking every waiter) until
 * reset. 0 on failure. */
vthread_event_t vthread_CreateEvent(void);
int vthread_SetEvent(vthread_event_t event);
int vthread_ResetEvent(vthread_event_t event);
/* Waits until the event is set. timeoutMs 0 waits without limit. With
 * resetAfter non-zero the event is reset before the call returns (the waiter
 * consumes it); with 0 it stays set. Answers 0 when the event was set, 1 on
 * time-out, -1 for a null event. */
int vthread_WaitForEventCond(vthread_event_t event, uint32_t timeoutMs, uint8_t resetAfter);
void vthread_DestroyEvent(vthread_event_t event);

#ifdef __cplusplus
}
#endif
#endif
