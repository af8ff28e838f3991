// The four service description records as the UPnP stack reads them: action
// and argument order, directions, related variables, evented flags, allowed
// values ended by a null pointer and defaults that match the answers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CDS.h"
#include "service_records.h"

namespace {

// Walks the static service records and compares them with the expected names, flags and defaults.
// Actions, arguments, state variables and value lists are arrays of pointers ended by null, and
// the helpers here step through them until that null, so a missing terminator would send them past
// the end. The lookups return null for an unknown name and the tests use their result at once, so
// every name asked for must be in the record.
std::vector<std::string> names(const char* const* list) {
    std::vector<std::string> out;
    for (; *list; list++) out.push_back(*list);
    return out;
}

// Returns the first action whose name matches exactly, case included, or null when the end of the
// array is reached.
const ActionInfo* action(const ServiceInfo& s, const char* name) {
    for (ActionInfo* const* a = s.actions; *a; a++)
        if (strcmp((*a)->name, name) == 0) return *a;
    return nullptr;
}

// The same search over the state variables; the result points into the record itself and is not
// owned by the caller.
const StateVariableInfo* variable(const ServiceInfo& s, const char* name) {
    for (StateVariableInfo* const* v = s.stateVariables; *v; v++)
        if (strcmp((*v)->name, name) == 0) return *v;
    return nullptr;
}

// "name:direction:variable" for each argument of the action.
std::vector<std::string> signature(const ActionInfo* a) {
    // Keeps the record's order, so comparing two vectors checks order as well as content. Any
    // direction other than VUPNP_ARG_IN is printed as "out", and each argument must have a related
    // variable, whose name ends the text, as in "Id:out:SystemUpdateID".
    std::vector<std::string> out;
    for (ArgumentInfo* const* g = a->arguments; *g; g++)
        out.push_back(std::string((*g)->name) + ((*g)->direction == VUPNP_ARG_IN ? ":in:" : ":out:") +
                      (*g)->relatedStateVariable->name);
    return out;
}

TEST(ServiceRecords, ContentDirectory) {
    const ServiceInfo& s = Service_ContentDirectory;
    EXPECT_STREQ(s.SCPDURL, "/cds");
    EXPECT_STREQ(s.controlURL, "/cds_control");
    EXPECT_STREQ(s.eventSubURL, "/cds_event");
    std::vector<std::string> acts;
    for (ActionInfo* const* a = s.actions; *a; a++) acts.push_back((*a)->name);
    EXPECT_EQ(acts, (std::vector<std::string>{"GetSearchCapabilities", "GetSortCapabilities",
                                              "GetSystemUpdateID", "Browse", "Search"}));
    // Browse and Search differ only in their first two arguments and share these eight, four in
    // and four out, so each signature has ten entries.
    const std::vector<std::string> tail = {
        "Filter:in:A_ARG_TYPE_Filter", "StartingIndex:in:A_ARG_TYPE_Index",
        "RequestedCount:in:A_ARG_TYPE_Count", "SortCriteria:in:A_ARG_TYPE_SortCriteria",
        "Result:out:A_ARG_TYPE_Result", "NumberReturned:out:A_ARG_TYPE_Count",
        "TotalMatches:out:A_ARG_TYPE_Count", "UpdateID:out:A_ARG_TYPE_UpdateID"};
    std::vector<std::string> browse = {"ObjectID:in:A_ARG_TYPE_ObjectID",
                                       "BrowseFlag:in:A_ARG_TYPE_BrowseFlag"};
    browse.insert(browse.end(), tail.begin(), tail.end());
    EXPECT_EQ(signature(action(s, "Browse")), browse);
    std::vector<std::string> search = {"ContainerID:in:A_ARG_TYPE_ObjectID",
                                       "SearchCriteria:in:A_ARG_TYPE_SearchCriteria"};
    search.insert(search.end(), tail.begin(), tail.end());
    EXPECT_EQ(signature(action(s, "Search")), search);
    EXPECT_EQ(signature(action(s, "GetSystemUpdateID")),
              (std::vector<std::string>{"Id:out:SystemUpdateID"}));

    // Compared whole rather than by mask, so an extra flag would fail too.
    EXPECT_EQ(variable(s, "SystemUpdateID")->flags, (uint32_t)VUPNP_SV_EVENTED);
    EXPECT_EQ(variable(s, "SystemUpdateID")->dataType, (uint32_t)VUPNP_TYPE_UI4);
    // The default must be the same text as CDS_SEARCH_CAPS. The LIST bit stays clear because this
    // is one string and not a set of allowed values.
    EXPECT_STREQ(variable(s, "SearchCapabilities")->defaultValue, CDS_SEARCH_CAPS);
    EXPECT_EQ(variable(s, "SearchCapabilities")->flags & VUPNP_SV_LIST, 0u);
    EXPECT_EQ(variable(s, "A_ARG_TYPE_Result")->flags, 0u);
    const StateVariableInfo* flag = variable(s, "A_ARG_TYPE_BrowseFlag");
    // The LIST bit marks allowedValues as an enumeration, which the next check reads up to its
    // null.
    EXPECT_EQ(flag->flags, (uint32_t)VUPNP_SV_LIST);
    EXPECT_EQ(names(flag->allowedValues),
              (std::vector<std::string>{"BrowseMetadata", "BrowseDirectChildren"}));
    size_t n = 0;
    // The total catches a variable added or lost that no check above names.
    for (StateVariableInfo* const* v = s.stateVariables; *v; v++) n++;
    EXPECT_EQ(n, 12u);
}

TEST(ServiceRecords, ConnectionManager) {
    const ServiceInfo& s = Service_ConnectionManager;
    EXPECT_STREQ(s.SCPDURL, "/cms");
    // ConnectionID goes in and PeerConnectionID comes out, yet both refer to
    // A_ARG_TYPE_ConnectionID: arguments may share a variable whatever their direction.
    EXPECT_EQ(signature(action(s, "GetCurrentConnectionInfo")),
              (std::vector<std::string>{
                  "ConnectionID:in:A_ARG_TYPE_ConnectionID", "RcsID:out:A_ARG_TYPE_RcsID",
                  "AVTransportID:out:A_ARG_TYPE_AVTransportID",
                  "ProtocolInfo:out:A_ARG_TYPE_ProtocolInfo",
                  "PeerConnectionManager:out:A_ARG_TYPE_ConnectionManager",
                  "PeerConnectionID:out:A_ARG_TYPE_ConnectionID",
                  "Direction:out:A_ARG_TYPE_Direction", "Status:out:A_ARG_TYPE_ConnectionStatus"}));
    EXPECT_EQ(signature(action(s, "PrepareForConnection")),
              (std::vector<std::string>{
                  "RemoteProtocolInfo:in:A_ARG_TYPE_ProtocolInfo",
                  "PeerConnectionManager:in:A_ARG_TYPE_ConnectionManager",
                  "PeerConnectionID:in:A_ARG_TYPE_ConnectionID", "Direction:in:A_ARG_TYPE_Direction",
                  "ConnectionID:out:A_ARG_TYPE_ConnectionID",
                  "AVTransportID:out:A_ARG_TYPE_AVTransportID", "RcsID:out:A_ARG_TYPE_RcsID"}));
    // These three carry the evented flag and nothing else.
    for (const char* ev : {"SourceProtocolInfo", "SinkProtocolInfo", "CurrentConnectionIDs"})
        EXPECT_EQ(variable(s, ev)->flags, (uint32_t)VUPNP_SV_EVENTED) << ev;
    EXPECT_STREQ(variable(s, "SourceProtocolInfo")->defaultValue, dms_default_source_protocol_info);
    // The check above compares the default with this same text, so it would not notice an edit to
    // the text itself. The fixed length does, and has to be changed together with the text.
    EXPECT_EQ(strlen(dms_default_source_protocol_info), 3165u);
    EXPECT_EQ(names(variable(s, "A_ARG_TYPE_ConnectionStatus")->allowedValues),
              (std::vector<std::string>{"OK", "ContentFormatMismatch", "InsufficientBandwidth",
                                        "UnreliableChannel", "Unknown"}));
    EXPECT_EQ(names(direction_list), (std::vector<std::string>{"Input", "Output"}));
    // The default of -1 needs a signed type, hence I4 rather than UI4.
    EXPECT_EQ(variable(s, "A_ARG_TYPE_RcsID")->dataType, (uint32_t)VUPNP_TYPE_I4);
    EXPECT_STREQ(variable(s, "A_ARG_TYPE_RcsID")->defaultValue, "-1");
}

TEST(ServiceRecords, AVTransportAndRegistrar) {
    const ServiceInfo& a = dmsService_AVTransport;
    EXPECT_STREQ(a.SCPDURL, "/avx_scpd");
    size_t actions = 0;
    // Reads the first argument without testing for the end, so each action must have at least one.
    // The count moves with the pointer and is checked after the loop.
    for (ActionInfo* const* x = a.actions; *x; x++, actions++)
        EXPECT_STREQ((*x)->arguments[0]->name, "InstanceID") << (*x)->name;
    EXPECT_EQ(actions, 15u);
    EXPECT_EQ(names(variable(a, "TransportStatus")->allowedValues),
              (std::vector<std::string>{"OK", "ERROR_OCCURRED"}));
    // Flags are bits that combine: LastChange needs both of these and no others, and
    // TransportState likewise its own pair.
    EXPECT_EQ(variable(a, "LastChange")->flags, (uint32_t)(VUPNP_SV_EVENTED | VUPNP_SV_LASTCHANGE));
    EXPECT_EQ(variable(a, "TransportState")->flags, (uint32_t)(VUPNP_SV_MODERATED | VUPNP_SV_LIST));
    // With the RANGE bit set, allowedValues holds bounds instead of an enumeration. Index 1 is the
    // upper one, 4294967295 or 2^32 - 1, the largest unsigned 32-bit value. The mask leaves other
    // flags open.
    const StateVariableInfo* track = variable(a, "CurrentTrack");
    EXPECT_EQ(track->flags & VUPNP_SV_RANGE, (uint32_t)VUPNP_SV_RANGE);
    EXPECT_STREQ(track->allowedValues[1], "4294967295");
    // Compares addresses, not text: the variable must point at this very array. Its LIST bit is
    // nevertheless clear, so the array is attached without being marked as allowed values.
    EXPECT_EQ(variable(a, "PossiblePlaybackStorageMedia")->allowedValues, playback_storage_medium_list);
    EXPECT_EQ(variable(a, "PossiblePlaybackStorageMedia")->flags & VUPNP_SV_LIST, 0u);

    const ServiceInfo& m = Service_MediaRegistrar;
    EXPECT_STREQ(m.serviceType, "urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1");
    // Both actions must share one argument array, so an edit to it changes both.
    EXPECT_EQ(mrrIsAuthorized.arguments, mrrIsValidated.arguments);
    EXPECT_EQ(signature(&mrrRegisterDevice),
              (std::vector<std::string>{"RegistrationReqMsg:in:A_ARG_TYPE_RegistrationReqMsg",
                                        "RegistrationRespMsg:out:A_ARG_TYPE_RegistrationRespMsg"}));
    // No variable of this service is evented or marked as a list or a range.
    for (StateVariableInfo* const* v = m.stateVariables; *v; v++) EXPECT_EQ((*v)->flags, 0u);
}

}  // namespace
