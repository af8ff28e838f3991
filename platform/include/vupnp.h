/* The platform's UPnP device stack: SSDP announcements, device and service
 * descriptions, SOAP actions, GENA events and the loop that watches the
 * content listeners. The server describes itself with the plain records below. */
#ifndef VUPNP_H
#define VUPNP_H
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VUPNP_MAX_INTERFACES 10

/* ---- Records handed to the stack ---------------------------------------- */

/* Settings of VUPnP_Initialize. */
typedef struct UPnPInitSettings {
    const char* ipAddress;            /* the IP text the host started with */
    uint8_t reserved0[36];
    char* interfaces[VUPNP_MAX_INTERFACES]; /* names of the interfaces to serve */
    uint32_t numInterfaces;           /* 0..10; with 0 the interface holding ipAddress is
                                         served (every interface when ipAddress is not a
                                         usable address); never wanInterface */
    uint16_t port;                    /* UPnP (description/control/event) port */
    uint32_t ssdpRefresh;             /* SSDP max-age / re-announce seconds */
    uint8_t recordVersion;            /* 1 */
    uint8_t uctt;                     /* certification-test mode (informational) */
    uint8_t reserved1[10];
    char wanInterface[32];            /* interface never served ("" = none) */
} UPnPInitSettings;

/* One icon of the device; url is ":PORT/file", made absolute per interface. */
typedef struct IconInfo {
    uint32_t width;
    uint32_t height;
    uint32_t depth;
    char* url;
    char* mimetype;
} IconInfo;

/* Runs on the stack's thread after the set of interface addresses changed.
 * The four words are not meaningful (all 0). */
typedef void (*VUPnPLinkChangeCallback)(void* a, void* b, void* c, void* d);

/* Device description of VUPnP_RegisterDevice (texts unescaped; the stack
 * escapes them). The record and its texts stay valid until unregistered. */
typedef struct DeviceDescription {
    char* friendlyName;
    char* manufacturer;
    char* manufacturerURL;
    char* modelDescription;
    char* modelName;
    char* modelNumber;
    char* modelURL;
    char* serialNumber;
    char* UDN;                        /* "uuid:..." */
    char* UPC;
    IconInfo** iconList;              /* NULL-terminated, may be NULL */
    char* presentationURL;
    void* reserved[9];
    VUPnPLinkChangeCallback linkChangeCallback;
} DeviceDescription;

/* Opaque handles. */
typedef struct VUPnPDevice VUPnPDevice;
typedef struct VUPnPService VUPnPService;
typedef struct VUPnPAction VUPnPAction;
typedef struct VUPnPStateVariable VUPnPStateVariable;

/* ---- Service description records ---------------------------------------- */

/* Data type codes of StateVariableInfo.dataType. */
enum {
    VUPNP_TYPE_UI4 = 2,
    VUPNP_TYPE_I4 = 5,
    VUPNP_TYPE_INT = 6,
    VUPNP_TYPE_BIN_BASE64 = 14,
    VUPNP_TYPE_STRING = 17
};
/* Bits of StateVariableInfo.flags. */
enum {
    VUPNP_SV_EVENTED = 0x08,     /* sendEvents="yes" */
    VUPNP_SV_RANGE = 0x10,       /* allowedValues -> {minimum, maximum, step} */
    VUPNP_SV_LIST = 0x20,        /* allowedValues -> NULL-terminated list */
    VUPNP_SV_LASTCHANGE = 0x40,  /* this is the LastChange variable */
    VUPNP_SV_MODERATED = 0x80    /* reported through LastChange */
};
/* ArgumentInfo.direction. */
enum { VUPNP_ARG_IN = 1, VUPNP_ARG_OUT = 2 };

typedef struct StateVariableInfo {
    const char* name;
    uint32_t flags;                    /* VUPNP_SV_* */
    uint32_t dataType;                 /* VUPNP_TYPE_* */
    const char* defaultValue;          /* "" where none */
    const char* const* allowedValues;  /* see the flags; otherwise ignored */
} StateVariableInfo;

typedef struct ArgumentInfo {
    const char* name;
    uint32_t direction;                /* VUPNP_ARG_IN or VUPNP_ARG_OUT */
    StateVariableInfo* relatedStateVariable;
} ArgumentInfo;

/* Action handler: runs on one of the stack's worker threads (several at
 * once); answers the UPnP error code, 0 for success. */
typedef int (*VUPnPActionHandler)(VUPnPService* service, VUPnPAction* action);

typedef struct ActionInfo {
    const char* name;
    VUPnPActionHandler handler;
    ArgumentInfo* const* arguments;    /* in SCPD order, NULL-terminated */
} ActionInfo;

typedef struct ServiceInfo {
    const char* serviceType;
    const char* serviceId;
    const char* SCPDURL;               /* also the key of VUPnPService_GetFromUrl */
    const char* controlURL;
    const char* eventSubURL;
    ActionInfo* const* actions;                /* NULL-terminated */
    StateVariableInfo* const* stateVariables;  /* NULL-terminated */
} ServiceInfo;

/* ---- Lifecycle ----------------------------------------------------------- */

/* 0 = ok. Copies what it needs from the record. */
int VUPnP_Initialize(const UPnPInitSettings* settings);
/* Starts the stack's loop thread, advertises the registered device on every
 * served interface. 0 = ok; -1 (with a message) when the UPnP port cannot be
 * bound on a served address. */
int VUPnP_Start(void);
/* Sends byebye, ends the loop; returns only when no action or accept handler
 * is still running. Connections stay registered (inactive) until removed.
 * 0 = ok. */
int VUPnP_Stop(void);

/* The device, 0 on failure (one device at a time). */
VUPnPDevice* VUPnP_RegisterDevice(DeviceDescription* description);
int VUPnP_UnregisterDevice(VUPnPDevice* device);
/* Host pass-throughs: advertise / withdraw the device while the stack runs,
 * change its friendly name (the next description and a re-announcement carry
 * it). 0 = ok. */
int VUPnP_StartDevice(VUPnPDevice* device);
int VUPnP_StopDevice(VUPnPDevice* device);
int VUPnP_SetFriendlyName(VUPnPDevice* device, const char* name);

/* Adds <element attribute>text</element> to the device element; element may
 * carry a prefix declared by attribute (e.g. "xmlns:dlna=\"...\""). 0 = ok. */
int VUPnPDevice_AddCustomDescription(VUPnPDevice* device, const char* element,
                                     const char* text, const char* attribute);
int VUPnPDevice_SetDeviceType(VUPnPDevice* device, const char* urn);
/* Adds the service described by the record (kept by pointer). 0 = ok. */
int VUPnPDevice_AddService(VUPnPDevice* device, const ServiceInfo* service);

/* Releases a heap block handed to the stack (the description record). */
void VUPnPFreePriv(void* block, const char* caller, int line);

/* ---- Interfaces and the connection loop --------------------------------- */

int VUPnP_GetTotalInterfaces(void);
/* Dotted IPv4 text of the served interface (0 = first); NULL for a bad
 * index. The text stays valid until the next link change or stop. */
const char* VUPnP_GetIPAddress(int index);

/* Registered listener. The loop passes it to the accept handler; the fifth
 * field is the listening socket. */
typedef struct VUPnPConnection VUPnPConnection;
typedef int (*VUPnPAcceptHandler)(VUPnPConnection* connection, void* userData);
struct VUPnPConnection {
    void* owner;
    VUPnPAcceptHandler handler;
    void* userData;
    int interfaceIndex;
    int socket;
    int flags;
};

/* Watches the listening socket; the handler runs on the loop's thread when a
 * connection waits (the handler accepts it). flags: 0. NULL on failure.
 * Registrations are served from VUPnP_Start to VUPnP_Stop; those never
 * removed are released by the next VUPnP_Initialize (their sockets stay open). */
VUPnPConnection* VUPnP_AddConnection(int socket, int flags, VUPnPAcceptHandler handler,
                                     void* userData, int interfaceIndex);
/* Withdraws and releases a registration (waits for a running handler of it,
 * unless called from that handler); the socket is closed when closeSocket is
 * non-zero, and no longer listens once this returns. -1 for an unknown or
 * already removed handle. 0 = ok. */
int VUPnP_RemoveConnection(VUPnPConnection* connection, int closeSocket);

/* Connections of the UPnP port that have not sent a whole request within this
 * many milliseconds of opening or of their last answer are closed (0 = the
 * default, 20000). Applies to connections accepted afterwards. */
void VUPnP_SetIdleTimeout(uint32_t milliseconds);

/* ---- Actions -------------------------------------------------------------- */

/* index counts over the action's whole argument list (in and out). 0 = ok,
 * non-zero for a bad index, a missing or malformed value. A text read stays
 * the stack's until the handler returns. */
int VUPnPAction_GetStringArgument(VUPnPAction* action, int index, const char** value);
int VUPnPAction_GetUInt32Argument(VUPnPAction* action, int index, uint32_t* value);
int VUPnPAction_GetInt32Argument(VUPnPAction* action, int index, int32_t* value);
/* Copied. A text is taken as already XML-escaped for the SOAP body: the client
 * receives it escaped exactly once. */
int VUPnPAction_SetStringArgument(VUPnPAction* action, int index, const char* value);
int VUPnPAction_SetUInt32Argument(VUPnPAction* action, int index, uint32_t value);
int VUPnPAction_SetInt32Argument(VUPnPAction* action, int index, int32_t value);

/* For the action being handled on the calling thread: index of the interface
 * the request came in on (-1 outside a handler), and the control point's IPv4
 * address in host byte order (0 outside a handler). */
int VUPnPService_GetNetworkInterface(VUPnPService* service);
uint32_t VUPnPService_GetPeerIp4(VUPnPService* service);

/* ---- Eventing ------------------------------------------------------------- */

/* The added service whose SCPD path is scpdUrl, else NULL. */
VUPnPService* VUPnPService_GetFromUrl(const char* scpdUrl);
VUPnPStateVariable* VUPnPService_GetStateVariable(VUPnPService* service, const char* name);
/* Copied; an evented variable is sent to the subscribers when its value
 * changed. Any thread. 0 = ok. */
int VUPnPStateVariable_SetString(VUPnPStateVariable* variable, const char* value);
int VUPnPStateVariable_SetUInt32(VUPnPStateVariable* variable, uint32_t value);
/* Names the LastChange namespace of the service ("AVT" gives
 * "urn:schemas-upnp-org:metadata-1-0/AVT/"). 0 = ok. */
int VUPnPService_SetModerateNamespace(VUPnPService* service, const char* ns);

/* ---- For HTTP responses --------------------------------------------------- */

/* Server token for the SERVER header ("OS/version UPnP/1.0 product/version"). */
const char* VUPnP_GetDescription(void);
/* The current date in RFC 1123 form written into buf; answers buf. */
char* VUPnP_GetRfc1123Date(char* buf, int len);

#ifdef __cplusplus
}
#endif
#endif
