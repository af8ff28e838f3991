/* The ConnectionManager action handlers the UPnP stack calls, the service
 * start and stop, and the update of its three evented variables (set only
 * when their value changed). */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "CMS.h"
#include "buffer.h"
#include "dms_msg.h"

namespace {

// Sets a string output escaped once for the SOAP body.
int set_escaped(VUPnPAction* action, int index, const char* text) {
    // esc is a heap text owned here and freed whether or not the stack took it; a NULL text goes
    // out as an empty string.
    char* esc = xml_escape(text ? text : "");
    if (!esc) return 603;
    int rc = VUPnPAction_SetStringArgument(action, index, esc);
    free(esc);
    return rc == 0 ? 0 : 603;
}

// The last values handed to the stack, so that an unchanged variable is
// never sent again.
struct Evented {
    const char* name;
    std::string last;
    // While false, last does not count and the next value is sent even if it is the same.
    bool set = false;
};
std::mutex evented_mutex;
// cms_update_state_variable picks these by index, so their order must stay.
Evented evented[3] = {{"SourceProtocolInfo"}, {"SinkProtocolInfo"}, {"CurrentConnectionIDs"}};

void set_if_changed(VUPnPService* service, Evented& var, const char* value) {
    {
        std::lock_guard<std::mutex> hold(evented_mutex);
        // After a connection in slot 1, the text 0,1 is sent once; a further update with the same
        // text returns here. The lock covers only this comparison and the store, and is released
        // before the stack is called.
        if (var.set && var.last == value) return;
        var.last = value;
        var.set = true;
    }
    VUPnPStateVariable* sv = VUPnPService_GetStateVariable(service, var.name);
    if (sv) VUPnPStateVariable_SetString(sv, value);
}

// Control points commonly send -1: take it as a signed or an unsigned value.
bool read_peer_id(VUPnPAction* action, uint32_t* id) {
    int32_t v = 0;
    // -1 is kept as 4294967295, which the core casts back to -1; a value the signed read refuses
    // gets a second try as unsigned.
    if (VUPnPAction_GetInt32Argument(action, 2, &v) == 0) {
        *id = (uint32_t)v;
        return true;
    }
    return VUPnPAction_GetUInt32Argument(action, 2, id) == 0;
}

int update_after(VUPnPService* service, const char* caller) {
    DMS_MSG("CMS_Iface:%s:Update State Variables\n", caller);
    cms_update_state_variable(service);
    // Success even if the update failed: the action itself is already done.
    return 0;
}

}  // namespace

extern "C" {

void cms_service_start_if(void) {
    if (cms_init() != 0) DMS_MSG("%s:Failed Initialization\n", "cms_service_start_if");
    std::lock_guard<std::mutex> hold(evented_mutex);
    // The start emptied the connection table, so nothing sent earlier counts: the first update
    // sends all three variables.
    for (Evented& e : evented) e.set = false;
}

void cms_service_stop_if(void) {
    if (cms_cleanup() != 0) DMS_MSG("%s:Failed Cleanup\n", "cms_service_stop_if");
}

int cms_update_state_variable(VUPnPService* service) {
    if (!service) {
        DMS_MSG("CMS_Iface:%s:Sevice handle is NULL\n", "cms_update_state_variable");
        return 0;
    }
    // Zeroed so that the failure path can free it: either copy may be missing, and free accepts
    // NULL.
    CMS_STATE_VARS vars = {};
    if (!cms_update_state_variables(&vars)) {
        DMS_MSG("CMS_Iface:%s:the Core function, cms_update_state_variables() returned false\n",
                "cms_update_state_variable");
        cms_free_state_variables(&vars);
        return 0;
    }
    set_if_changed(service, evented[0], vars.Source);
    set_if_changed(service, evented[1], vars.Sink);
    set_if_changed(service, evented[2], vars.CurrentConnectionIDs);
    cms_free_state_variables(&vars);
    return 1;
}

int cms_get_protocol_info_if(VUPnPService* service, VUPnPAction* action) {
    CMS_PROTOCOL_INFO info = {};
    if (!cms_get_protocol_info(&info)) {
        cms_free_protocol_info(&info);
        DMS_MSG("CMS_Iface:%s:Malloc failed\n", "cms_get_protocol_info_if");
        return 603;
    }
    int rc = set_escaped(action, 0, info.Source);
    if (rc == 0) rc = set_escaped(action, 1, info.Sink);
    bool update = info.update;
    cms_free_protocol_info(&info);
    if (rc == 0 && update) update_after(service, "cms_get_protocol_info_if");
    return rc;
}

int cms_get_current_connection_IDs_if(VUPnPService* service, VUPnPAction* action) {
    // Sixteen bytes is the most the core writes. The text holds digits and commas only, so it is
    // set below without escaping.
    char ids[16];
    cms_get_current_connection_IDs(ids);
    if (VUPnPAction_SetStringArgument(action, 0, ids) != 0) return 603;
    cms_update_state_variable(service);
    return 0;
}

int cms_get_current_connection_info_if(VUPnPService*, VUPnPAction* action) {
    int32_t id = 0;
    if (VUPnPAction_GetInt32Argument(action, 0, &id) != 0) return 402;
    // The record's texts alone take 3361 bytes (25 + 256 + 8 + 3072), so it lives on the heap and
    // not on the handler's stack.
    CMS_CONNECTION_INFO* info = static_cast<CMS_CONNECTION_INFO*>(malloc(sizeof *info));
    if (!info) {
        DMS_MSG("CMS_Iface:%s:Malloc failed\n", "cms_get_current_connection_info_if");
        return 603;
    }
    // Argument 0 is the input and 1 to 7 are the outputs; the chain below stops at the first that
    // fails. ProtocolInfo and PeerConnectionManager can hold text from the control point that
    // prepared the connection, so they are escaped; Direction and Status are the fixed words
    // Output and Unknown.
    int rc = cms_get_current_connection_info(id, info);
    if (rc != 0) {
        DMS_MSG("CMS_Iface:%s:Core function returned False\n", "cms_get_current_connection_info_if");
    } else if (VUPnPAction_SetInt32Argument(action, 1, info->RcsID) != 0 ||
               VUPnPAction_SetInt32Argument(action, 2, info->AVTransportID) != 0 ||
               set_escaped(action, 3, info->ProtocolInfo) != 0 ||
               set_escaped(action, 4, info->PeerConnectionManager) != 0 ||
               VUPnPAction_SetInt32Argument(action, 5, info->PeerConnectionID) != 0 ||
               VUPnPAction_SetStringArgument(action, 6, info->Direction) != 0 ||
               VUPnPAction_SetStringArgument(action, 7, info->Status) != 0) {
        rc = 603;
    }
    free(info);
    return rc;
}

int cms_prepare_for_connection_if(VUPnPService* service, VUPnPAction* action) {
    CMS_PREPARE_REQUEST req = {};
    // Arguments 0 to 3 are inputs, 4 to 6 outputs. The core copies the texts into its own record,
    // so req needs them only during the call.
    if (VUPnPAction_GetStringArgument(action, 0, &req.RemoteProtocolInfo) != 0 ||
        VUPnPAction_GetStringArgument(action, 1, &req.PeerConnectionManager) != 0 ||
        !read_peer_id(action, &req.PeerConnectionID) ||
        VUPnPAction_GetStringArgument(action, 3, &req.Direction) != 0)
        return 402;
    int rc = cms_prepare_for_connection(&req);
    if (rc != 0) {
        DMS_MSG("CMS_Iface:%s:Core function returned False\n", "cms_prepare_for_connection_if");
        return rc;
    }
    if (VUPnPAction_SetInt32Argument(action, 6, req.RcsID) != 0 ||
        VUPnPAction_SetInt32Argument(action, 5, req.AVTransportID) != 0 ||
        VUPnPAction_SetInt32Argument(action, 4, (int32_t)req.ConnectionID) != 0)
        rc = 603;
    // The connection is in the table by now, so the evented variables are updated even when an
    // output could not be set.
    update_after(service, "cms_prepare_for_connection_if");
    return rc;
}

int cms_connection_complete_if(VUPnPService* service, VUPnPAction* action) {
    int32_t id = 0;
    if (VUPnPAction_GetInt32Argument(action, 0, &id) != 0) return 402;
    uint8_t changed = 0;
    // A negative id is refused before the cast, which would turn -1 into 4294967295. Ids from 6 up
    // are refused by the core.
    int rc = id < 0 ? 600 : cms_connection_complete((uint32_t)id, &changed);
    if (rc != 0) {
        DMS_MSG("CMS_Iface:%s:Core function returned False\n", "cms_connection_complete_if");
        return rc;
    }
    return update_after(service, "cms_connection_complete_if");
}

}  // extern "C"
