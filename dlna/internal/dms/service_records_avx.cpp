/* The AVTransport and MediaReceiverRegistrar service descriptions: actions,
 * arguments and state variables as the UPnP stack publishes them. AVTransport
 * variables are reported through LastChange; none is set directly. */
#include "service_records.h"
#include "avx.h"
#include "mrr.h"

// Describes two more UPnP services in the same bottom-up way: variables, then arguments that point
// at them, then argument arrays, actions and the ServiceInfo records. Here both macros include
// static, so variables and arguments stay private, while the service records, the registrar
// actions and three value arrays are visible outside. In AVTransport, most state carries the LC
// flag and reaches subscribers through LastChange, not through an event of its own. Each
// AVTransport action takes InstanceID as its first argument. Apart from the three-part numeric
// range, the pointer arrays end in a null pointer.
#define SV(var, name, flags, type, def, allowed) \
    static StateVariableInfo var = {name, flags, type, def, allowed}
#define ARG(var, name, dir, related) static ArgumentInfo var = {name, dir, &related}
// Short name for the flag of variables whose changes are reported through LastChange. It is
// combined with the list or range flag by a bitwise or.
#define LC VUPNP_SV_MODERATED

extern "C" {

// Used by two variables: PlaybackStorageMedium takes its allowed values from it, and
// PossiblePlaybackStorageMedia refers to the whole set. A medium added here therefore changes
// both. The extern declaration in the header gives this const array external linkage.
const char* const playback_storage_medium_list[] = {"HDD", "NETWORK", "NONE", nullptr};
const char* const record_storage_medium_list[] = {"HDD", "UNKNOWN", nullptr};
const char* const record_quality_mode_list[] = {"0:BASIC", "NOT_IMPLEMENTED", nullptr};

// NORMAL is the one play mode offered, so it is the only value SetPlayMode's NewPlayMode is
// declared to accept.
static const char* const play_mode_list[] = {"NORMAL", nullptr};
// The spellings are part of the AVTransport service definition, and control points compare them as
// text.
static const char* const transport_state_list[] = {
    "NO_MEDIA_PRESENT", "STOPPED", "PLAYING", "PAUSED_PLAYBACK", "RECORDING", "PAUSED_RECORDING",
    "TRANSITIONING", nullptr};
static const char* const write_status_list[] = {"WRITABLE", "PROTECTED", "NOT_WRITABLE", "UNKNOWN",
                                                "NOT_IMPLEMENTED", nullptr};
// The units a Seek may use: a track number, or a time relative to the start of the track. Target
// is a plain string because its format depends on which unit was sent.
static const char* const seek_mode_list[] = {"TRACK_NR", "REL_TIME", nullptr};
static const char* const transport_status_list[] = {"OK", "ERROR_OCCURRED", nullptr};
// Speeds are strings, not numbers, so a fraction such as 1/2 can be written exactly.
static const char* const play_speed_list[] = {"1", "1/2", "2", nullptr};
// Minimum, maximum and step for the range flag, where 4294967295 is the largest 32-bit unsigned
// value. This array has no closing null, so it must be paired with VUPNP_SV_RANGE and never with
// the list flag, whose reader would look for one.
static const char* const ui4_range[] = {"0", "4294967295", "1"};

/* ---- AVTransport ----------------------------------------------------------- */

SV(avx_CurrentPlayMode, "CurrentPlayMode", LC | VUPNP_SV_LIST, VUPNP_TYPE_STRING, "NORMAL",
   play_mode_list);
SV(avx_RecordStorageMedium, "RecordStorageMedium", LC | VUPNP_SV_LIST, VUPNP_TYPE_STRING, "HDD",
   record_storage_medium_list);
// The one evented variable of AVTransport. Its value is a document carrying the changes of the LC
// variables, and no action takes or returns it.
SV(avx_LastChange, "LastChange", VUPNP_SV_EVENTED | VUPNP_SV_LASTCHANGE, VUPNP_TYPE_STRING, "",
   nullptr);
// The four position variables leave out LC because they move constantly during playback. Clients
// poll them with GetPositionInfo.
SV(avx_RelativeTimePosition, "RelativeTimePosition", 0, VUPNP_TYPE_STRING, "", nullptr);
SV(avx_CurrentTrackURI, "CurrentTrackURI", LC, VUPNP_TYPE_STRING, "", nullptr);
SV(avx_CurrentTrackDuration, "CurrentTrackDuration", LC, VUPNP_TYPE_STRING, "00:00:00", nullptr);
SV(avx_CurrentRecordQualityMode, "CurrentRecordQualityMode", LC | VUPNP_SV_LIST, VUPNP_TYPE_STRING,
   "BASIC", record_quality_mode_list);
SV(avx_CurrentMediaDuration, "CurrentMediaDuration", LC, VUPNP_TYPE_STRING, "00:00:00", nullptr);
SV(avx_AbsoluteCounterPosition, "AbsoluteCounterPosition", 0, VUPNP_TYPE_I4, "", nullptr);
SV(avx_RelativeCounterPosition, "RelativeCounterPosition", 0, VUPNP_TYPE_I4, "", nullptr);
// Exists only to give the InstanceID argument a type, so it has no LC flag. The same holds for
// A_ARG_TYPE_SeekMode and A_ARG_TYPE_SeekTarget below.
SV(avx_InstanceID, "A_ARG_TYPE_InstanceID", 0, VUPNP_TYPE_UI4, "", nullptr);
SV(avx_AVTransportURI, "AVTransportURI", LC, VUPNP_TYPE_STRING, "", nullptr);
// Starts as NO_MEDIA_PRESENT, which must remain one of the values in transport_state_list.
// GetTransportInfo returns this variable as CurrentTransportState.
SV(avx_TransportState, "TransportState", LC | VUPNP_SV_LIST, VUPNP_TYPE_STRING, "NO_MEDIA_PRESENT",
   transport_state_list);
SV(avx_CurrentTrackMetaData, "CurrentTrackMetaData", LC, VUPNP_TYPE_STRING, "", nullptr);
SV(avx_NextAVTransportURI, "NextAVTransportURI", LC, VUPNP_TYPE_STRING, "", nullptr);
// Holds a set of media in one string, so the array is attached without the list flag: a combined
// value would not match any single allowed value.
SV(avx_PossibleRecordStorageMedia, "PossibleRecordStorageMedia", LC, VUPNP_TYPE_STRING, "HDD",
   record_storage_medium_list);
// The default 0 is the lower bound of the range, so the range must keep starting at 0.
SV(avx_CurrentTrack, "CurrentTrack", LC | VUPNP_SV_RANGE, VUPNP_TYPE_UI4, "0", ui4_range);
SV(avx_AbsoluteTimePosition, "AbsoluteTimePosition", 0, VUPNP_TYPE_STRING, "", nullptr);
SV(avx_NextAVTransportURIMetaData, "NextAVTransportURIMetaData", LC, VUPNP_TYPE_STRING, "", nullptr);
SV(avx_PlaybackStorageMedium, "PlaybackStorageMedium", LC | VUPNP_SV_LIST, VUPNP_TYPE_STRING, "HDD",
   playback_storage_medium_list);
// Holds the names of the actions possible at the moment as one string, which is why no allowed
// values are attached. GetCurrentTransportActions returns it as Actions.
SV(avx_CurrentTransportActions, "CurrentTransportActions", LC, VUPNP_TYPE_STRING, "", nullptr);
SV(avx_RecordMediumWriteStatus, "RecordMediumWriteStatus", LC | VUPNP_SV_LIST, VUPNP_TYPE_STRING,
   "WRITABLE", write_status_list);
SV(avx_PossibleRecordQualityModes, "PossibleRecordQualityModes", LC, VUPNP_TYPE_STRING, "",
   record_quality_mode_list);
SV(avx_AVTransportURIMetaData, "AVTransportURIMetaData", LC, VUPNP_TYPE_STRING, "", nullptr);
SV(avx_NumberOfTracks, "NumberOfTracks", LC | VUPNP_SV_RANGE, VUPNP_TYPE_UI4, "1", ui4_range);
SV(avx_SeekMode, "A_ARG_TYPE_SeekMode", VUPNP_SV_LIST, VUPNP_TYPE_STRING, "", seek_mode_list);
SV(avx_SeekTarget, "A_ARG_TYPE_SeekTarget", 0, VUPNP_TYPE_STRING, "", nullptr);
SV(avx_PossiblePlaybackStorageMedia, "PossiblePlaybackStorageMedia", LC, VUPNP_TYPE_STRING, "HDD",
   playback_storage_medium_list);
// Separate from TransportState: this one tells whether an error occurred, the other what the
// transport is doing. GetTransportInfo returns both.
SV(avx_TransportStatus, "TransportStatus", LC | VUPNP_SV_LIST, VUPNP_TYPE_STRING, "OK",
   transport_status_list);
// Shared by Play's Speed input and GetTransportInfo's CurrentSpeed output, so both use the
// spellings in play_speed_list.
SV(avx_TransportPlaySpeed, "TransportPlaySpeed", LC | VUPNP_SV_LIST, VUPNP_TYPE_STRING, "1",
   play_speed_list);

// Holds every AVTransport variable defined above. A new one must be added before the null, or the
// arguments that refer to it would name a variable absent from the description.
static StateVariableInfo* const avx_variables[] = {
    &avx_CurrentPlayMode, &avx_RecordStorageMedium, &avx_LastChange, &avx_RelativeTimePosition,
    &avx_CurrentTrackURI, &avx_CurrentTrackDuration, &avx_CurrentRecordQualityMode,
    &avx_CurrentMediaDuration, &avx_AbsoluteCounterPosition, &avx_RelativeCounterPosition,
    &avx_InstanceID, &avx_AVTransportURI, &avx_TransportState, &avx_CurrentTrackMetaData,
    &avx_NextAVTransportURI, &avx_PossibleRecordStorageMedia, &avx_CurrentTrack,
    &avx_AbsoluteTimePosition, &avx_NextAVTransportURIMetaData, &avx_PlaybackStorageMedium,
    &avx_CurrentTransportActions, &avx_RecordMediumWriteStatus, &avx_PossibleRecordQualityModes,
    &avx_AVTransportURIMetaData, &avx_NumberOfTracks, &avx_SeekMode, &avx_SeekTarget,
    &avx_PossiblePlaybackStorageMedia, &avx_TransportStatus, &avx_TransportPlaySpeed, nullptr};

// A single record placed first in each AVTransport argument array, so a change here touches every
// action of the service.
ARG(avx_argInstanceID, "InstanceID", VUPNP_ARG_IN, avx_InstanceID);
ARG(avx_argActions, "Actions", VUPNP_ARG_OUT, avx_CurrentTransportActions);
ARG(avx_argPlayMedia, "PlayMedia", VUPNP_ARG_OUT, avx_PossiblePlaybackStorageMedia);
ARG(avx_argRecMedia, "RecMedia", VUPNP_ARG_OUT, avx_PossibleRecordStorageMedia);
ARG(avx_argRecQualityModes, "RecQualityModes", VUPNP_ARG_OUT, avx_PossibleRecordQualityModes);
ARG(avx_argNrTracks, "NrTracks", VUPNP_ARG_OUT, avx_NumberOfTracks);
ARG(avx_argMediaDuration, "MediaDuration", VUPNP_ARG_OUT, avx_CurrentMediaDuration);
// CurrentURI and CurrentURIMetaData are outputs of GetMediaInfo and inputs of SetAVTransportURI.
// Each needs one record per direction, and the Out and In suffixes are not published.
ARG(avx_argCurrentURIOut, "CurrentURI", VUPNP_ARG_OUT, avx_AVTransportURI);
ARG(avx_argCurrentURIMetaDataOut, "CurrentURIMetaData", VUPNP_ARG_OUT, avx_AVTransportURIMetaData);
// The next URI and its metadata appear only as outputs of GetMediaInfo; no action listed here
// takes them as input.
ARG(avx_argNextURI, "NextURI", VUPNP_ARG_OUT, avx_NextAVTransportURI);
ARG(avx_argNextURIMetaData, "NextURIMetaData", VUPNP_ARG_OUT, avx_NextAVTransportURIMetaData);
ARG(avx_argPlayMedium, "PlayMedium", VUPNP_ARG_OUT, avx_PlaybackStorageMedium);
ARG(avx_argRecordMedium, "RecordMedium", VUPNP_ARG_OUT, avx_RecordStorageMedium);
ARG(avx_argWriteStatus, "WriteStatus", VUPNP_ARG_OUT, avx_RecordMediumWriteStatus);
ARG(avx_argTrack, "Track", VUPNP_ARG_OUT, avx_CurrentTrack);
ARG(avx_argTrackDuration, "TrackDuration", VUPNP_ARG_OUT, avx_CurrentTrackDuration);
ARG(avx_argTrackMetaData, "TrackMetaData", VUPNP_ARG_OUT, avx_CurrentTrackMetaData);
ARG(avx_argTrackURI, "TrackURI", VUPNP_ARG_OUT, avx_CurrentTrackURI);
ARG(avx_argRelTime, "RelTime", VUPNP_ARG_OUT, avx_RelativeTimePosition);
ARG(avx_argAbsTime, "AbsTime", VUPNP_ARG_OUT, avx_AbsoluteTimePosition);
ARG(avx_argRelCount, "RelCount", VUPNP_ARG_OUT, avx_RelativeCounterPosition);
ARG(avx_argAbsCount, "AbsCount", VUPNP_ARG_OUT, avx_AbsoluteCounterPosition);
// The published argument name has a Current prefix that the variable lacks. The link between them
// is the pointer, so the names need not match.
ARG(avx_argTransportState, "CurrentTransportState", VUPNP_ARG_OUT, avx_TransportState);
ARG(avx_argTransportStatus, "CurrentTransportStatus", VUPNP_ARG_OUT, avx_TransportStatus);
ARG(avx_argCurrentSpeed, "CurrentSpeed", VUPNP_ARG_OUT, avx_TransportPlaySpeed);
ARG(avx_argPlayMode, "PlayMode", VUPNP_ARG_OUT, avx_CurrentPlayMode);
ARG(avx_argRecQualityMode, "RecQualityMode", VUPNP_ARG_OUT, avx_CurrentRecordQualityMode);
ARG(avx_argSpeed, "Speed", VUPNP_ARG_IN, avx_TransportPlaySpeed);
// Unit is typed by the seek mode variable, so its allowed values are those in seek_mode_list.
ARG(avx_argUnit, "Unit", VUPNP_ARG_IN, avx_SeekMode);
ARG(avx_argTarget, "Target", VUPNP_ARG_IN, avx_SeekTarget);
ARG(avx_argCurrentURIIn, "CurrentURI", VUPNP_ARG_IN, avx_AVTransportURI);
ARG(avx_argCurrentURIMetaDataIn, "CurrentURIMetaData", VUPNP_ARG_IN, avx_AVTransportURIMetaData);
ARG(avx_argNewPlayMode, "NewPlayMode", VUPNP_ARG_IN, avx_CurrentPlayMode);

// Shared by Next, Pause, Previous, Stop and Record, which need nothing beyond the instance. An
// argument added here would appear in all five.
static ArgumentInfo* const avx_instance_only[] = {&avx_argInstanceID, nullptr};
static ArgumentInfo* const avx_actions_args[] = {&avx_argInstanceID, &avx_argActions, nullptr};
static ArgumentInfo* const avx_caps_args[] = {&avx_argInstanceID, &avx_argPlayMedia,
                                              &avx_argRecMedia, &avx_argRecQualityModes, nullptr};
// One input and nine outputs, in the order the service defines for GetMediaInfo. The metadata
// entries follow directly after the URI they describe.
static ArgumentInfo* const avx_media_args[] = {
    &avx_argInstanceID, &avx_argNrTracks, &avx_argMediaDuration, &avx_argCurrentURIOut,
    &avx_argCurrentURIMetaDataOut, &avx_argNextURI, &avx_argNextURIMetaData,
    &avx_argPlayMedium, &avx_argRecordMedium, &avx_argWriteStatus, nullptr};
// Two time positions and two counter positions close the list, relative before absolute in each
// pair.
static ArgumentInfo* const avx_position_args[] = {
    &avx_argInstanceID, &avx_argTrack, &avx_argTrackDuration, &avx_argTrackMetaData,
    &avx_argTrackURI, &avx_argRelTime, &avx_argAbsTime, &avx_argRelCount, &avx_argAbsCount,
    nullptr};
static ArgumentInfo* const avx_transport_args[] = {&avx_argInstanceID, &avx_argTransportState,
                                                   &avx_argTransportStatus, &avx_argCurrentSpeed,
                                                   nullptr};
static ArgumentInfo* const avx_settings_args[] = {&avx_argInstanceID, &avx_argPlayMode,
                                                  &avx_argRecQualityMode, nullptr};
static ArgumentInfo* const avx_play_args[] = {&avx_argInstanceID, &avx_argSpeed, nullptr};
// Unit comes before Target, since the target can only be read once its unit is known.
static ArgumentInfo* const avx_seek_args[] = {&avx_argInstanceID, &avx_argUnit, &avx_argTarget,
                                              nullptr};
static ArgumentInfo* const avx_seturi_args[] = {&avx_argInstanceID, &avx_argCurrentURIIn,
                                                &avx_argCurrentURIMetaDataIn, nullptr};
static ArgumentInfo* const avx_playmode_args[] = {&avx_argInstanceID, &avx_argNewPlayMode, nullptr};

// The AVTransport actions are static, unlike those of the registrar below, so they can be reached
// only through avx_actions.
static ActionInfo avx_GetCurrentTransportActions = {"GetCurrentTransportActions",
                                                    transport_actions, avx_actions_args};
static ActionInfo avx_GetDeviceCapabilities = {"GetDeviceCapabilities",
                                               dms_avx_get_device_capabilities, avx_caps_args};
static ActionInfo avx_GetMediaInfo = {"GetMediaInfo", dms_avx_get_media_info, avx_media_args};
static ActionInfo avx_GetPositionInfo = {"GetPositionInfo", dms_avx_get_position_info,
                                         avx_position_args};
static ActionInfo avx_GetTransportInfo = {"GetTransportInfo", dms_avx_get_transport_info,
                                          avx_transport_args};
static ActionInfo avx_GetTransportSettings = {"GetTransportSettings",
                                              dms_avx_get_transport_settings, avx_settings_args};
static ActionInfo avx_Next = {"Next", dms_avx_next, avx_instance_only};
static ActionInfo avx_Pause = {"Pause", dms_avx_pause, avx_instance_only};
static ActionInfo avx_Play = {"Play", dms_avx_play, avx_play_args};
static ActionInfo avx_Previous = {"Previous", dms_avx_previous, avx_instance_only};
static ActionInfo avx_Seek = {"Seek", dms_avx_seek, avx_seek_args};
static ActionInfo avx_SetAVTransportURI = {"SetAVTransportURI", dms_avx_set_transport_uri,
                                           avx_seturi_args};
static ActionInfo avx_SetPlayMode = {"SetPlayMode", dms_avx_set_play_mode, avx_playmode_args};
static ActionInfo avx_Stop = {"Stop", dms_avx_stop, avx_instance_only};
// Takes only the instance, so what and where to record is not part of the request.
static ActionInfo avx_Record = {"Record", dms_avx_record, avx_instance_only};

// The set of actions control points will find. Leaving one out removes it from the description
// even though its record and handler exist.
static ActionInfo* const avx_actions[] = {
    &avx_GetCurrentTransportActions, &avx_GetDeviceCapabilities, &avx_GetMediaInfo,
    &avx_GetPositionInfo, &avx_GetTransportInfo, &avx_GetTransportSettings, &avx_Next,
    &avx_Pause, &avx_Play, &avx_Previous, &avx_Seek, &avx_SetAVTransportURI, &avx_SetPlayMode,
    &avx_Stop, &avx_Record, nullptr};

// Type, id, three paths and the two tables. The description path is /avx_scpd here, while the
// registrar below uses its bare prefix /mrr.
ServiceInfo dmsService_AVTransport = {
    "urn:schemas-upnp-org:service:AVTransport:1", "urn:upnp-org:serviceId:AVTransport",
    "/avx_scpd", "/avx_control", "/avx_event", avx_actions, avx_variables};

/* ---- MediaReceiverRegistrar ------------------------------------------------ */

SV(mrr_DeviceID, "A_ARG_TYPE_DeviceID", 0, VUPNP_TYPE_STRING, "", nullptr);
// Has the same published name as ContentDirectory's result variable but an integer type. Variable
// names are scoped to their service, so the two do not clash.
SV(mrr_Result, "A_ARG_TYPE_Result", 0, VUPNP_TYPE_INT, "", nullptr);
// Registration messages are binary, so they travel as base64 text inside the SOAP body, in both
// directions.
SV(mrr_ReqMsg, "A_ARG_TYPE_RegistrationReqMsg", 0, VUPNP_TYPE_BIN_BASE64, "", nullptr);
SV(mrr_RespMsg, "A_ARG_TYPE_RegistrationRespMsg", 0, VUPNP_TYPE_BIN_BASE64, "", nullptr);
// No argument refers to this variable or the three update ids after it; they belong to the
// description only through mrr_variables.
SV(mrr_Granted, "AuthorizationGrantedUpdateID", 0, VUPNP_TYPE_UI4, "", nullptr);
SV(mrr_Denied, "AuthorizationDeniedUpdateID", 0, VUPNP_TYPE_UI4, "", nullptr);
SV(mrr_Succeeded, "ValidationSucceededUpdateID", 0, VUPNP_TYPE_UI4, "", nullptr);
SV(mrr_Revoked, "ValidationRevokedUpdateID", 0, VUPNP_TYPE_UI4, "", nullptr);

static StateVariableInfo* const mrr_variables[] = {&mrr_DeviceID, &mrr_Result, &mrr_ReqMsg,
                                                   &mrr_RespMsg, &mrr_Granted, &mrr_Denied,
                                                   &mrr_Succeeded, &mrr_Revoked, nullptr};

ARG(mrr_argDeviceID, "DeviceID", VUPNP_ARG_IN, mrr_DeviceID);
ARG(mrr_argResult, "Result", VUPNP_ARG_OUT, mrr_Result);
ARG(mrr_argReqMsg, "RegistrationReqMsg", VUPNP_ARG_IN, mrr_ReqMsg);
ARG(mrr_argRespMsg, "RegistrationRespMsg", VUPNP_ARG_OUT, mrr_RespMsg);

/* IsAuthorized and IsValidated share their two argument records. */
static ArgumentInfo* const mrr_device_args[] = {&mrr_argDeviceID, &mrr_argResult, nullptr};
// Registration exchanges one message for another and has no DeviceID argument, so it cannot use
// the array above.
static ArgumentInfo* const mrr_register_args[] = {&mrr_argReqMsg, &mrr_argRespMsg, nullptr};

// Not static because the header exports the three registrar actions. Their C++ names carry an mrr
// prefix that the published names do not have.
ActionInfo mrrIsAuthorized = {"IsAuthorized", mrr_is_authorized, mrr_device_args};
ActionInfo mrrRegisterDevice = {"RegisterDevice", mrr_register_device, mrr_register_args};
ActionInfo mrrIsValidated = {"IsValidated", mrr_is_validated, mrr_device_args};

static ActionInfo* const mrr_actions[] = {&mrrIsAuthorized, &mrrRegisterDevice, &mrrIsValidated,
                                          nullptr};

// The type and id lie in the microsoft.com namespace, not in the UPnP forum's as with the other
// services. Clients look the service up by these exact strings.
ServiceInfo Service_MediaRegistrar = {
    "urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1",
    "urn:microsoft.com:serviceId:X_MS_MediaReceiverRegistrar", "/mrr", "/mrr_control",
    "/mrr_event", mrr_actions, mrr_variables};

}  // extern "C"
