/* The ContentDirectory and ConnectionManager service descriptions: actions,
 * arguments, state variables and the default SourceProtocolInfo list, as the
 * UPnP stack publishes them in the SCPD documents. */
#include "service_records.h"

#include "CDS.h"
#include "CMS.h"

// Builds two UPnP service descriptions as linked static tables, from the bottom up. State
// variables come first, arguments point at the variable that gives them their type, actions join a
// name and a handler to an argument array, and each ServiceInfo gathers the actions and variables
// with its URLs. Each level takes the address of the one before it, so the order of declaration
// matters. The pointer arrays carry no length and end in a null pointer. No code here runs per
// request: the stack reads the tables and calls the handlers named in them.
#define SV(var, name, flags, type, def, allowed) \
    StateVariableInfo var = {name, flags, type, def, allowed}
// The related variable is named without an ampersand and must already be declared. The storage
// class is left to the line that uses the macro: static keeps a record local, and a plain ARG
// gives it external linkage to match the extern declarations in the header.
#define ARG(var, name, dir, related) ArgumentInfo var = {name, dir, &related}

extern "C" {

// Adjacent literals join into one string, so the comma that separates two entries sits inside the
// quotes. A new entry needs its own comma, and the last one has none. Entries ending in * name a
// MIME type without a DLNA profile. The extern declaration in the header is what gives this const
// array external linkage; without it C++ would make it local to this file.
const char dms_default_source_protocol_info[] =
    "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_TS_HD_NA_ISO;DLNA.ORG_OP=01;DLNA.ORG_PS=-128,-64,-32,-16,-4,-1,2,4,8,16,32,64,128;DLNA.ORG_FLAGS=01500000000000000000000000000000,"
    "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_SM,"
    "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_MED,"
    "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG,"
    "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN,"
    "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_SM_ICO,"
    "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG_ICO,"
    "http-get:*:image/png:DLNA.ORG_PN=PNG_TN,"
    "http-get:*:image/png:DLNA.ORG_PN=PNG_SM_ICO,"
    "http-get:*:image/png:DLNA.ORG_PN=PNG_LRG_ICO,"
    "http-get:*:image/png:DLNA.ORG_PN=PNG_LRG,"
    "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3,"
    "http-get:*:audio/L16:DLNA.ORG_PN=LPCM,"
    "http-get:*:audio/x-ms-wma:DLNA.ORG_PN=WMABASE,"
    "http-get:*:audio/x-ms-wma:DLNA.ORG_PN=WMAFULL,"
    "http-get:*:audio/x-ms-wma:DLNA.ORG_PN=WMAPRO,"
    "http-get:*:audio/mp4:DLNA.ORG_PN=AAC_ISO,"
    "http-get:*:audio/mp4:DLNA.ORG_PN=AAC_ISO_320,"
    "http-get:*:audio/vnd.dolby.dd-raw:DLNA.ORG_PN=AC3,"
    "http-get:*:audio/3gpp:DLNA.ORG_PN=AAC_ISO,"
    "http-get:*:audio/3gpp:DLNA.ORG_PN=AAC_ISO_320,"
    "http-get:*:audio/vnd.dlna.adts:DLNA.ORG_PN=AAC_ADTS,"
    "http-get:*:audio/vnd.dlna.adts:DLNA.ORG_PN=AAC_ADTS_320,"
    "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG1,"
    "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_NTSC,"
    "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_PAL,"
    "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_TS_SD_NA_ISO,"
    "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_TS_SD_EU_ISO,"
    "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_TS_SD_KO_ISO,"
    "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_TS_HD_KO_ISO,"
    "http-get:*:video/vnd.dlna.mpeg-tts:DLNA.ORG_PN=MPEG_TS_SD_NA,"
    "http-get:*:video/vnd.dlna.mpeg-tts:DLNA.ORG_PN=MPEG_TS_SD_NA_T,"
    "http-get:*:video/vnd.dlna.mpeg-tts:DLNA.ORG_PN=MPEG_TS_HD_NA,"
    "http-get:*:video/vnd.dlna.mpeg-tts:DLNA.ORG_PN=MPEG_TS_HD_NA_T,"
    "http-get:*:video/vnd.dlna.mpeg-tts:DLNA.ORG_PN=MPEG_TS_SD_EU,"
    "http-get:*:video/vnd.dlna.mpeg-tts:DLNA.ORG_PN=MPEG_TS_SD_EU_T,"
    "http-get:*:video/vnd.dlna.mpeg-tts:DLNA.ORG_PN=MPEG_TS_SD_KO,"
    "http-get:*:video/vnd.dlna.mpeg-tts:DLNA.ORG_PN=MPEG_TS_SD_KO_T,"
    "http-get:*:video/vnd.dlna.mpeg-tts:DLNA.ORG_PN=MPEG_TS_HD_KO,"
    "http-get:*:video/vnd.dlna.mpeg-tts:DLNA.ORG_PN=MPEG_TS_HD_KO_T,"
    "http-get:*:video/vnd.dlna.mpeg-tts:DLNA.ORG_PN=MPEG_TS_JP_T,"
    "http-get:*:video/mp4:DLNA.ORG_PN=MPEG4_P2_MP4_SP_AAC,"
    "http-get:*:video/mp4:DLNA.ORG_PN=AVC_MP4_BL_CIF15_AAC,"
    "http-get:*:video/mp4:DLNA.ORG_PN=AVC_MP4_BL_CIF15_AAC_520,"
    "http-get:*:video/x-ms-wmv:DLNA.ORG_PN=WMVMED_BASE,"
    "http-get:*:video/x-ms-wmv:DLNA.ORG_PN=WMVMED_FULL,"
    "http-get:*:video/x-ms-wmv:DLNA.ORG_PN=WMVMED_PRO,"
    "http-get:*:video/x-ms-wmv:DLNA.ORG_PN=WMVHIGH_FULL,"
    "http-get:*:video/x-ms-wmv:DLNA.ORG_PN=WMVHIGH_PRO,"
    "http-get:*:video/x-ms-wmv:DLNA.ORG_PN=WMVHM_BASE,"
    "http-get:*:image/gif:*,"
    "http-get:*:audio/x-wav:*,"
    "http-get:*:audio/lpcm:*,"
    "http-get:*:audio/x-aac:*,"
    "http-get:*:audio/m4a:*,"
    "http-get:*:application/ogg:*,"
    "http-get:*:video/avi:*,"
    "http-get:*:video/mp1s:*,"
    "http-get:*:video/mp2p:*,"
    "http-get:*:video/mp2t:*,"
    "http-get:*:video/mpeg2:*,"
    "http-get:*:video/dvd:*,"
    "http-get:*:video/quicktime:*,"
    "http-get:*:video/mpeg4:*,"
    "http-get:*:video/mp4:*,"
    "http-get:*:video/m4t:*,"
    "http-get:*:audio/x-mpegurl:*,"
    "http-get:*:audio/x-ms-wax:*,"
    "http-get:*:audio/x-scpls:*,"
    "http-get:*:application/t5:*,"
    "http-get:*:video/x-matroska:*";

// Repeats the first entry of the list above without its closing comma. The text is a separate
// copy, so a change to that entry has to be made here as well.
const char dms_default_connection_protocol_info[] =
    "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_TS_HD_NA_ISO;DLNA.ORG_OP=01;"
    "DLNA.ORG_PS=-128,-64,-32,-16,-4,-1,2,4,8,16,32,64,128;"
    "DLNA.ORG_FLAGS=01500000000000000000000000000000";

// The values a caller may pass as BrowseFlag: the object itself, or the children of a container.
// The closing null must stay last, as nothing else marks the end.
const char* const browse_type_list[] = {"BrowseMetadata", "BrowseDirectChildren", nullptr};
const char* const search_cap_list[] = {"upnp:class", nullptr};
// Published as the allowed values of A_ARG_TYPE_ConnectionStatus, so a status reported by
// GetCurrentConnectionInfo should be spelled exactly as one of these.
const char* const connection_status_list[] = {"OK", "ContentFormatMismatch", "InsufficientBandwidth",
                                              "UnreliableChannel", "Unknown", nullptr};
// Directions are seen from this device's side of the connection, as the ConnectionManager service
// defines them.
const char* const direction_list[] = {"Input", "Output", nullptr};

/* ---- ContentDirectory ---------------------------------------------------- */

/* The default matches what GetSearchCapabilities answers; the list is
 * attached without the list flag, so the SCPD carries no allowed values. */
static SV(cds_SearchCapabilities, "SearchCapabilities", 0, VUPNP_TYPE_STRING, CDS_SEARCH_CAPS,
          search_cap_list);
static SV(cds_SortCapabilities, "SortCapabilities", 0, VUPNP_TYPE_STRING, "", nullptr);
// The one evented variable of this service: subscribers are told when it changes, and can then
// refresh what they have cached. GetSystemUpdateID returns it under the argument name Id.
static SV(cds_SystemUpdateID, "SystemUpdateID", VUPNP_SV_EVENTED, VUPNP_TYPE_UI4, "0", nullptr);
// Serves both as Browse's ObjectID and as Search's ContainerID, so a change of type here reaches
// both actions.
static SV(cds_ObjectID, "A_ARG_TYPE_ObjectID", 0, VUPNP_TYPE_STRING, "", nullptr);
static SV(cds_Result, "A_ARG_TYPE_Result", 0, VUPNP_TYPE_STRING, "", nullptr);
static SV(cds_SearchCriteria, "A_ARG_TYPE_SearchCriteria", 0, VUPNP_TYPE_STRING, "", nullptr);
// The list flag goes together with the array: it marks the last field as allowed values to be
// published.
static SV(cds_BrowseFlag, "A_ARG_TYPE_BrowseFlag", VUPNP_SV_LIST, VUPNP_TYPE_STRING, "",
          browse_type_list);
static SV(cds_Filter, "A_ARG_TYPE_Filter", 0, VUPNP_TYPE_STRING, "", nullptr);
static SV(cds_SortCriteria, "A_ARG_TYPE_SortCriteria", 0, VUPNP_TYPE_STRING, "", nullptr);
static SV(cds_Index, "A_ARG_TYPE_Index", 0, VUPNP_TYPE_UI4, "", nullptr);
// One unsigned type for three arguments: the RequestedCount a caller sends, and the NumberReturned
// and TotalMatches that come back.
static SV(cds_Count, "A_ARG_TYPE_Count", 0, VUPNP_TYPE_UI4, "", nullptr);
// Types the UpdateID that Browse and Search return. It is kept apart from SystemUpdateID, which is
// evented, while this one only describes an argument.
static SV(cds_UpdateID, "A_ARG_TYPE_UpdateID", 0, VUPNP_TYPE_UI4, "", nullptr);

// A variable is part of the service only if it is listed here. One that an argument refers to but
// this array lacks would leave the description with a dangling relatedStateVariable.
static StateVariableInfo* const cds_variables[] = {
    &cds_SearchCapabilities, &cds_SortCapabilities, &cds_SystemUpdateID, &cds_ObjectID,
    &cds_Result, &cds_SearchCriteria, &cds_BrowseFlag, &cds_Filter, &cds_SortCriteria,
    &cds_Index, &cds_Count, &cds_UpdateID, nullptr};

// These three records are not static because the header exports them. The ContentDirectory
// arguments after them stay private to this file.
ARG(SearchCaps, "SearchCaps", VUPNP_ARG_OUT, cds_SearchCapabilities);
ARG(SortCaps, "SortCaps", VUPNP_ARG_OUT, cds_SortCapabilities);
ARG(Id, "Id", VUPNP_ARG_OUT, cds_SystemUpdateID);
static ARG(cds_argObjectID, "ObjectID", VUPNP_ARG_IN, cds_ObjectID);
// Search names its starting point ContainerID where Browse says ObjectID, so it needs a record of
// its own even though the type is the same.
static ARG(cds_argContainerID, "ContainerID", VUPNP_ARG_IN, cds_ObjectID);
static ARG(cds_argBrowseFlag, "BrowseFlag", VUPNP_ARG_IN, cds_BrowseFlag);
static ARG(cds_argSearchCriteria, "SearchCriteria", VUPNP_ARG_IN, cds_SearchCriteria);
static ARG(cds_argFilter, "Filter", VUPNP_ARG_IN, cds_Filter);
static ARG(cds_argStartingIndex, "StartingIndex", VUPNP_ARG_IN, cds_Index);
static ARG(cds_argRequestedCount, "RequestedCount", VUPNP_ARG_IN, cds_Count);
static ARG(cds_argSortCriteria, "SortCriteria", VUPNP_ARG_IN, cds_SortCriteria);
static ARG(cds_argResult, "Result", VUPNP_ARG_OUT, cds_Result);
static ARG(cds_argNumberReturned, "NumberReturned", VUPNP_ARG_OUT, cds_Count);
static ARG(cds_argTotalMatches, "TotalMatches", VUPNP_ARG_OUT, cds_Count);
static ARG(cds_argUpdateID, "UpdateID", VUPNP_ARG_OUT, cds_UpdateID);

static ArgumentInfo* const searchcaps_args[] = {&SearchCaps, nullptr};
static ArgumentInfo* const sortcaps_args[] = {&SortCaps, nullptr};
static ArgumentInfo* const updateid_args[] = {&Id, nullptr};
// The six inputs come first, then the four outputs. UPnP treats argument order as part of the
// action's signature, so new or moved entries change what control points see.
static ArgumentInfo* const browse_args[] = {
    &cds_argObjectID, &cds_argBrowseFlag, &cds_argFilter, &cds_argStartingIndex,
    &cds_argRequestedCount, &cds_argSortCriteria, &cds_argResult, &cds_argNumberReturned,
    &cds_argTotalMatches, &cds_argUpdateID, nullptr};
// Differs from Browse in the first two entries only: a container and a search criteria string
// replace the object and the browse flag. The other eight records are shared, so editing one of
// them affects both actions.
static ArgumentInfo* const search_args[] = {
    &cds_argContainerID, &cds_argSearchCriteria, &cds_argFilter, &cds_argStartingIndex,
    &cds_argRequestedCount, &cds_argSortCriteria, &cds_argResult, &cds_argNumberReturned,
    &cds_argTotalMatches, &cds_argUpdateID, nullptr};

// The first field is the name clients put in the SOAP request, so it must match the service
// definition exactly. The second is the function that answers the action.
ActionInfo GetSearchCapabilities = {"GetSearchCapabilities", cds_get_search_capabilities_if,
                                    searchcaps_args};
ActionInfo GetSortCapabilities = {"GetSortCapabilities", cds_get_sort_capabilities_if,
                                  sortcaps_args};
ActionInfo GetSystemUpdateID = {"GetSystemUpdateID", cds_get_system_updateid_if, updateid_args};
ActionInfo Browse = {"Browse", cds_browse_if, browse_args};
ActionInfo Search = {"Search", cds_search_if, search_args};

// Only actions listed here belong to the service; defining an ActionInfo alone does not publish
// it.
static ActionInfo* const cds_actions[] = {&GetSearchCapabilities, &GetSortCapabilities,
                                          &GetSystemUpdateID, &Browse, &Search, nullptr};

// Service type and service id come first, then the paths for the description, control and
// eventing, then the two tables. The paths share the /cds prefix but must differ from each other
// and from those of the other services.
ServiceInfo Service_ContentDirectory = {
    "urn:schemas-upnp-org:service:ContentDirectory:1", "urn:upnp-org:serviceId:ContentDirectory",
    "/cds", "/cds_control", "/cds_event", cds_actions, cds_variables};

/* ---- ConnectionManager --------------------------------------------------- */

static SV(cms_SourceProtocolInfo, "SourceProtocolInfo", VUPNP_SV_EVENTED, VUPNP_TYPE_STRING,
          dms_default_source_protocol_info, nullptr);
// Evented like SourceProtocolInfo; GetProtocolInfo returns the two side by side.
static SV(cms_SinkProtocolInfo, "SinkProtocolInfo", VUPNP_SV_EVENTED, VUPNP_TYPE_STRING, "", nullptr);
static SV(cms_CurrentConnectionIDs, "CurrentConnectionIDs", VUPNP_SV_EVENTED, VUPNP_TYPE_STRING, "",
          nullptr);
static SV(cms_ConnectionStatus, "A_ARG_TYPE_ConnectionStatus", VUPNP_SV_LIST, VUPNP_TYPE_STRING, "",
          connection_status_list);
// Names the connection manager at the other end. PrepareForConnection takes it as input and
// GetCurrentConnectionInfo returns it, through two argument records.
static SV(cms_ConnectionManager, "A_ARG_TYPE_ConnectionManager", 0, VUPNP_TYPE_STRING, "", nullptr);
static SV(cms_Direction, "A_ARG_TYPE_Direction", VUPNP_SV_LIST, VUPNP_TYPE_STRING, "", direction_list);
static SV(cms_ProtocolInfo, "A_ARG_TYPE_ProtocolInfo", 0, VUPNP_TYPE_STRING, "", nullptr);
// A signed type, used for the device's own connection id and for the peer's.
static SV(cms_ConnectionID, "A_ARG_TYPE_ConnectionID", 0, VUPNP_TYPE_I4, "", nullptr);
static SV(cms_AVTransportID, "A_ARG_TYPE_AVTransportID", 0, VUPNP_TYPE_I4, "0", nullptr);
// The default of -1 needs the signed I4 type; an unsigned UI4 could not hold it.
static SV(cms_RcsID, "A_ARG_TYPE_RcsID", 0, VUPNP_TYPE_I4, "-1", nullptr);

static StateVariableInfo* const cms_variables[] = {
    &cms_SourceProtocolInfo, &cms_SinkProtocolInfo, &cms_CurrentConnectionIDs,
    &cms_ConnectionStatus, &cms_ConnectionManager, &cms_Direction, &cms_ProtocolInfo,
    &cms_ConnectionID, &cms_AVTransportID, &cms_RcsID, nullptr};

ARG(Source, "Source", VUPNP_ARG_OUT, cms_SourceProtocolInfo);
ARG(Sink, "Sink", VUPNP_ARG_OUT, cms_SinkProtocolInfo);
ARG(ConnectionIDs, "ConnectionIDs", VUPNP_ARG_OUT, cms_CurrentConnectionIDs);
// GetCurrentConnectionInfo and ConnectionComplete take ConnectionID as input, while
// PrepareForConnection returns it. Direction is a field of the record, so one UPnP name needs two
// records, and the In and Out suffixes exist only in the C++ names.
ARG(ConnectionIDIn, "ConnectionID", VUPNP_ARG_IN, cms_ConnectionID);
ARG(ConnectionIDOut, "ConnectionID", VUPNP_ARG_OUT, cms_ConnectionID);
ARG(RcsID, "RcsID", VUPNP_ARG_OUT, cms_RcsID);
ARG(AVTransportID, "AVTransportID", VUPNP_ARG_OUT, cms_AVTransportID);
ARG(ProtocolInfo, "ProtocolInfo", VUPNP_ARG_OUT, cms_ProtocolInfo);
ARG(PeerConnectionManager, "PeerConnectionManager", VUPNP_ARG_OUT, cms_ConnectionManager);
// Input twin of the record above, with the same published name and the same variable.
// PrepareForConnection must use this one and GetCurrentConnectionInfo the other.
ARG(PeerConnectionManagerIn, "PeerConnectionManager", VUPNP_ARG_IN, cms_ConnectionManager);
ARG(PeerConnectionID, "PeerConnectionID", VUPNP_ARG_OUT, cms_ConnectionID);
ARG(PeerConnectionIDIn, "PeerConnectionID", VUPNP_ARG_IN, cms_ConnectionID);
ARG(Direction, "Direction", VUPNP_ARG_OUT, cms_Direction);
ARG(DirectionIn, "Direction", VUPNP_ARG_IN, cms_Direction);
ARG(Status, "Status", VUPNP_ARG_OUT, cms_ConnectionStatus);
// The only input typed by A_ARG_TYPE_ProtocolInfo; the ProtocolInfo record above is the output
// with that type.
ARG(RemoteProtocolInfo, "RemoteProtocolInfo", VUPNP_ARG_IN, cms_ProtocolInfo);

static ArgumentInfo* const protocolinfo_args[] = {&Source, &Sink, nullptr};
static ArgumentInfo* const connectionids_args[] = {&ConnectionIDs, nullptr};
// One input, the connection to look up, followed by seven outputs that describe it.
static ArgumentInfo* const connectioninfo_args[] = {
    &ConnectionIDIn, &RcsID, &AVTransportID, &ProtocolInfo, &PeerConnectionManager,
    &PeerConnectionID, &Direction, &Status, nullptr};
// Four inputs describe the peer, then three outputs return the new ids. AVTransportID comes before
// RcsID here, the reverse of the order in connectioninfo_args, so the two arrays cannot share a
// common tail.
static ArgumentInfo* const prepare_args[] = {
    &RemoteProtocolInfo, &PeerConnectionManagerIn, &PeerConnectionIDIn, &DirectionIn,
    &ConnectionIDOut, &AVTransportID, &RcsID, nullptr};
// Takes the connection id and returns nothing, so success is reported by the action response
// alone.
static ArgumentInfo* const complete_args[] = {&ConnectionIDIn, nullptr};

ActionInfo GetProtocolInfo = {"GetProtocolInfo", cms_get_protocol_info_if, protocolinfo_args};
ActionInfo GetCurrentConnectionIDs = {"GetCurrentConnectionIDs", cms_get_current_connection_IDs_if,
                                      connectionids_args};
ActionInfo GetCurrentConnectionInfo = {"GetCurrentConnectionInfo",
                                       cms_get_current_connection_info_if, connectioninfo_args};
ActionInfo PrepareForConnection = {"PrepareForConnection", cms_prepare_for_connection_if,
                                   prepare_args};
ActionInfo ConnectionComplete = {"ConnectionComplete", cms_connection_complete_if, complete_args};

// Listing the last two actions tells control points that connections can be prepared and completed
// explicitly.
static ActionInfo* const cms_actions[] = {&GetProtocolInfo, &GetCurrentConnectionIDs,
                                          &GetCurrentConnectionInfo, &PrepareForConnection,
                                          &ConnectionComplete, nullptr};

// Same layout as the ContentDirectory record, with its own /cms paths so that requests and
// subscriptions for the two services stay apart.
ServiceInfo Service_ConnectionManager = {
    "urn:schemas-upnp-org:service:ConnectionManager:1", "urn:upnp-org:serviceId:ConnectionManager",
    "/cms", "/cms_control", "/cms_event", cms_actions, cms_variables};

}  // extern "C"
