/* The ConnectionManager service: the protocol information it sources, the
 * table of prepared connections, its action handlers and the update of its
 * evented variables. */
#ifndef DMS_CMS_H
#define DMS_CMS_H
#include <stdint.h>

#include "vupnp.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CMS_MAX_CONNECTIONS 6

typedef struct CMS_CONNECTION_INFO {
    char Status[25];
    char PeerConnectionManager[256];
    char Direction[8];
    char ProtocolInfo[3072];
    int32_t PeerConnectionID;
    int32_t AVTransportID;
    int32_t RcsID;
    uint32_t ConnectionID;
    uint32_t inUse;
} CMS_CONNECTION_INFO;

/* PrepareForConnection exchange record. */
typedef struct CMS_PREPARE_REQUEST {
    const char* RemoteProtocolInfo;
    const char* PeerConnectionManager;
    uint32_t PeerConnectionID;
    const char* Direction;
    uint32_t ConnectionID;  /* out */
    int32_t AVTransportID;  /* out */
    int32_t RcsID;          /* out */
    uint8_t changed;        /* out */
} CMS_PREPARE_REQUEST;

/* GetProtocolInfo exchange record: Source and Sink are heap copies that
 * cms_free_protocol_info releases. */
typedef struct CMS_PROTOCOL_INFO {
    char* Source;
    char* Sink;
    uint8_t update;
} CMS_PROTOCOL_INFO;

/* Values of the evented variables: Source and Sink are heap copies that
 * cms_free_state_variables releases. */
typedef struct CMS_STATE_VARS {
    char* Source;
    char* Sink;
    char CurrentConnectionIDs[16];
} CMS_STATE_VARS;

int cms_init(void);
int cms_cleanup(void);
/* Takes a copy of the text as the new SourceProtocolInfo; NULL restores
 * the default list. */
void CmsUpdateSrcProtocolInfo(const char* text);
int cms_get_protocol_info(CMS_PROTOCOL_INFO* record);
void cms_free_protocol_info(CMS_PROTOCOL_INFO* record);
int cms_get_current_connection_IDs(char* ids);
int cms_get_current_connection_info(int32_t connection_id, CMS_CONNECTION_INFO* out);
int cms_prepare_for_connection(CMS_PREPARE_REQUEST* request);
int cms_connection_complete(uint32_t connection_id, uint8_t* changed);
int cms_allocate_ConnectionID(CMS_CONNECTION_INFO* record);
int cms_update_state_variables(CMS_STATE_VARS* record);
void cms_free_state_variables(CMS_STATE_VARS* record);

void cms_service_start_if(void);
void cms_service_stop_if(void);
/* Sets the three evented variables of the service to the current values;
 * the stack sends only those that changed. 1 on success. */
int cms_update_state_variable(VUPnPService* service);

int cms_get_protocol_info_if(VUPnPService* service, VUPnPAction* action);
int cms_get_current_connection_IDs_if(VUPnPService* service, VUPnPAction* action);
int cms_get_current_connection_info_if(VUPnPService* service, VUPnPAction* action);
int cms_prepare_for_connection_if(VUPnPService* service, VUPnPAction* action);
int cms_connection_complete_if(VUPnPService* service, VUPnPAction* action);

#ifdef __cplusplus
}
#endif
#endif
