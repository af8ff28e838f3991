/* Static descriptions of the four UPnP services (ContentDirectory,
 * ConnectionManager, AVTransport, MediaReceiverRegistrar) handed to the UPnP
 * stack: service, action, argument and state-variable records. */
#ifndef DMS_SERVICE_RECORDS_H
#define DMS_SERVICE_RECORDS_H
#include "vupnp.h"

#ifdef __cplusplus
extern "C" {
#endif

extern ServiceInfo Service_ContentDirectory;
extern ServiceInfo Service_ConnectionManager;
extern ServiceInfo dmsService_AVTransport;
extern ServiceInfo Service_MediaRegistrar;

/* The 71 protocolInfo entries the ConnectionManager sources until the
 * directory database publishes its own list (one comma-separated text). */
extern const char dms_default_source_protocol_info[];
/* Its first entry alone (the default connection's ProtocolInfo). */
extern const char dms_default_connection_protocol_info[];

/* Allowed-value arrays, each ended by a null pointer. */
extern const char* const browse_type_list[];
extern const char* const search_cap_list[];
extern const char* const connection_status_list[];
extern const char* const direction_list[];
/* AVTransport's storage and quality arrays; GetDeviceCapabilities answers
 * from them. */
extern const char* const playback_storage_medium_list[];
extern const char* const record_storage_medium_list[];
extern const char* const record_quality_mode_list[];

/* ContentDirectory actions and their single-argument records. */
extern ActionInfo GetSearchCapabilities, GetSortCapabilities, GetSystemUpdateID, Browse, Search;
extern ArgumentInfo SearchCaps, SortCaps, Id;

/* ConnectionManager actions and arguments. */
extern ActionInfo GetProtocolInfo, GetCurrentConnectionIDs, GetCurrentConnectionInfo,
    PrepareForConnection, ConnectionComplete;
extern ArgumentInfo Source, Sink, ConnectionIDs, ConnectionIDIn, ConnectionIDOut, RcsID,
    AVTransportID, ProtocolInfo, PeerConnectionManager, PeerConnectionManagerIn,
    PeerConnectionID, PeerConnectionIDIn, Direction, DirectionIn, Status, RemoteProtocolInfo;

/* MediaReceiverRegistrar actions. */
extern ActionInfo mrrIsAuthorized, mrrRegisterDevice, mrrIsValidated;

#ifdef __cplusplus
}
#endif
#endif
