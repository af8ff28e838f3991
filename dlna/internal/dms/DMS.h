/* The server context shared by the core, the services and the HTTP side, the
 * core's lifecycle helpers, the link-change and end-of-stream callbacks, the
 * device icon table and the shutdown watchdog. */
#ifndef DMS_DMS_H
#define DMS_DMS_H
#include <stdint.h>

#include "dlna_stream.h"
#include "vdlna_dms.h"
#include "vupnp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The one server context of the process. shuttingDown and activeHttpThreads
 * are shared between threads: touch them only through __atomic builtins (or
 * the helpers below). */
typedef struct DmsContext {
    uint32_t contentPort;             /* HTTP content port (low 16 bits used) */
    char ipAddr[64];                  /* the server's IP text */
    char baseUrl[50];                 /* "http://IP:PORT" */
    VUPnPDevice* deviceHandle;
    VUPnPConnection** listeners;      /* one per interface, set by the HTTP layer */
    DlnaHandle aalHandle;             /* streaming service */
    int32_t activeHttpThreads;        /* running HTTP connection threads */
    char* metaDbPath;                 /* metaDbDir + "/metadb.sl3db" (heap) */
    uint8_t client_auth;
    uint8_t addStreamHeader;
    char xcodeSetting[2][256];
    uint8_t shuttingDown;             /* 1 from the start of destroy */
    uint8_t timeshiftingEnabled;
} DmsContext;

extern DmsContext gDmsContext;
/* Set by the HTTP listener start to the context it is given. */
extern DmsContext* dmsCtx;

/* The content tree's UDN text ("uuid:" + 36), filled by create. */
extern char gUUID[42];

/* The four device icons (NULL-terminated) and their file names. */
#define DMS_ICON_COUNT 4
extern IconInfo* VlmIconList[DMS_ICON_COUNT + 1];
extern const char* const VlmIconFileNames[DMS_ICON_COUNT];
/* The description template: all zero but the icon list. */
extern DeviceDescription VlmMediaServerDevice;

/* The registered device's description while the server runs, else NULL. */
const DeviceDescription* dms_device_description(void);

static inline int dms_shutting_down(void) {
    return __atomic_load_n(&gDmsContext.shuttingDown, __ATOMIC_ACQUIRE);
}

void vlm_dms_start_services(DmsContext* ctx, DmsOpenSettings* settings);
void vlm_dms_stop_services(void);
void OnLinkChangeNotification(void* a, void* b, void* c, void* d);
void dlnaGlobalEndOfStreamingCallback(void* appCtx, int32_t code);

/* Shutdown watchdog: armed by a stop that has a server, cancelled when the
 * stop ends. When it fires it ends the processes named like the server's
 * own (other matches first, its own process last). */
void eval_killall(void);
/* The ids of the processes named name (read from the /proc root, see
 * dms_set_proc_root); *count is set; the caller frees. NULL when the root
 * cannot be opened. */
int* find_pid_by_name(const char* name, int* count);
void dms_watchdog_arm(void);
void dms_watchdog_cancel(void);
/* Test overrides: the process name looked for (NULL: "vlmmserver") and the
 * delay before the watchdog fires (0: five seconds). */
void dms_watchdog_set_process_name(const char* name);
void dms_watchdog_set_delay_ms(uint32_t ms);

#ifdef __cplusplus
}
#endif
#endif
