/* The ContentDirectory action handlers the UPnP stack calls: the capability
 * and SystemUpdateID actions, and Browse and Search, which share argument
 * reading, client authorisation and the server-address rewrite. */
#include <cstdio>
#include <cstdlib>

#include "CDS.h"
#include "dms_msg.h"
#include "vdlna_dms.h"

namespace {

// What differs between the Browse and Search handlers.
struct QueryKind {
    const char* name;       // handler name, for messages
    // Replaces the 701 of cds_parse_object_id, so Search answers 710 for the same bad text. A
    // missing id answers 402 in both.
    int bad_id_code;        // answer for an ObjectID/ContainerID that is not a number
    // This and bad_sort_msg are used as printf formats with one text argument, so each must hold
    // exactly one %s.
    const char* bad_id_msg;
    const char* bad_sort_msg;
    // Also tells the two kinds apart: run_query compares it with cds_search for the extra Search
    // messages.
    int (*core)(CDS_REQUEST*, uint8_t, CDS_RESULT*);
};

const QueryKind kBrowse = {"cds_browse_if", 701, "cds_browse_if(): invalid objectID=%s \n",
                           "cds_browse_if(): invalid sortCreteria(%s)\n", cds_browse};
const QueryKind kSearch = {"cds_search_if", 710, "cds_search_if(): invalid ContainerID=%s \n",
                           "cds_search_if(): invalid SortCriteria(%s)\n", cds_search};

// NULL stands for an argument that could not be read. Inputs have the indexes 0 to 5 and outputs 6
// to 9.
const char* string_arg(VUPnPAction* action, int index) {
    const char* v = nullptr;
    return VUPnPAction_GetStringArgument(action, index, &v) == 0 ? v : nullptr;
}

// Reads the six inputs; 0 or the error code to answer.
int read_request(VUPnPAction* action, const QueryKind& k, CDS_REQUEST* req) {
    const char* id_text = string_arg(action, 0);
    int rc = cds_parse_object_id(id_text, &req->ObjectID);
    if (rc == 701) {
        // id_text cannot be NULL here, since a missing id gives 402 and not 701.
        printf(k.bad_id_msg, id_text);
        return k.bad_id_code;
    }
    if (rc) return rc;
    // For Search this field carries the SearchCriteria. A missing text is passed on as NULL for
    // the core to deal with, whereas a missing number below is answered with 402.
    req->BrowseFlag = string_arg(action, 1);
    req->Filter = string_arg(action, 2);
    if (VUPnPAction_GetUInt32Argument(action, 3, &req->StartingIndex) != 0 ||
        VUPnPAction_GetUInt32Argument(action, 4, &req->RequestedCount) != 0)
        return 402;
    req->SortCriteria = string_arg(action, 5);
    if (!valid_sortCreteria(req->SortCriteria)) {
        // NULL counts as valid, so SortCriteria points to a text whenever this is reached.
        printf(k.bad_sort_msg, req->SortCriteria);
        return 709;
    }
    return 0;
}

int set_outputs(VUPnPService* service, VUPnPAction* action, const QueryKind& k,
                CDS_RESULT* result) {
    // A page cut short by a failed growth is never answered as a success.
    if (result->Result->error) return 603;
    int iface = VUPnPService_GetNetworkInterface(service);
    // A negative interface number falls back to interface 0.
    const char* iface_ip = VUPnP_GetIPAddress(iface < 0 ? 0 : iface);
    const char* own_ip = VDlna_Dms_GetDmsBaseUrl();
    // The result carries the server's own base address. It is replaced by the address of the
    // interface the request came in on, so that the client gets URLs it can reach.
    if (iface_ip && own_ip) buffer_replaceMasterIP(result->Result, own_ip, iface_ip);
    // Tested again because the replacement can make the text grow, and that may fail as well.
    if (result->Result->error) return 603;
    // A buffer nothing was written to may have no data, and the action then gets an empty text.
    const char* text = result->Result->data ? result->Result->data : "";
    if (VUPnPAction_SetStringArgument(action, 6, text) != 0 ||
        VUPnPAction_SetUInt32Argument(action, 7, result->NumberReturned) != 0 ||
        VUPnPAction_SetUInt32Argument(action, 8, result->TotalMatches) != 0 ||
        VUPnPAction_SetUInt32Argument(action, 9, result->UpdateID) != 0)
        return 603;
    DMS_MSG("%s():update(%d), %d/%d\n", k.name, result->UpdateID, result->NumberReturned,
            result->TotalMatches);
    return 0;
}

int run_query(VUPnPService* service, VUPnPAction* action, const QueryKind& k) {
    DMS_MSG("%s(): The request is came from bridged interface#%d\n", k.name,
            VUPnPService_GetNetworkInterface(service));
    // Zeroed memory, so the counters start at 0 and Result is null if it is never set.
    CDS_RESULT* result = static_cast<CDS_RESULT*>(calloc(1, sizeof(CDS_RESULT)));
    if (result) result->Result = buffer_new();
    if (!result || !result->Result) {
        free(result);
        return 603;
    }
    // This does not refuse the request. The flag goes to the core, which decides with it what the
    // client gets to see.
    uint8_t authorised = cds_client_authorised(VUPnPService_GetPeerIp4(service), k.name);
    CDS_REQUEST req = {};
    int rc = read_request(action, k, &req);
    if (rc == 0) {
        if (k.core == cds_search)
            DMS_MSG("cds_search_if(): search request(%d) from index(%d) with creteria(%s)\n",
                    req.RequestedCount, req.StartingIndex, req.BrowseFlag ? req.BrowseFlag : "");
        // The core runs only on a request that was read completely, and the outputs are set only
        // when it succeeds; otherwise the first error code is the answer.
        rc = k.core(&req, authorised, result);
        if (rc == 0) rc = set_outputs(service, action, k, result);
        else if (k.core == cds_search) printf("cds_search_if(): VL_UPNP_E_FAIL  %d\n", rc);
    }
    // Reached on success and on every error after the allocation, so the result is freed in one
    // place, after the outputs have been set from it.
    buffer_free(result->Result);
    free(result);
    return rc;
}

}  // namespace

extern "C" {

int cds_browse_if(VUPnPService* service, VUPnPAction* action) {
    return run_query(service, action, kBrowse);
}

int cds_search_if(VUPnPService* service, VUPnPAction* action) {
    return run_query(service, action, kSearch);
}

int cds_get_search_capabilities_if(VUPnPService*, VUPnPAction* action) {
    // CDS_SEARCH_CAPS is 140 characters long and fits. If the list grows beyond 255 it would be
    // cut without an error, so enlarge this buffer with it.
    char caps[256];
    int rc = cds_get_search_caps(caps, sizeof caps);
    if (rc == 0 && VUPnPAction_SetStringArgument(action, 0, caps) != 0) rc = 603;
    return rc;
}

int cds_get_sort_capabilities_if(VUPnPService*, VUPnPAction* action) {
    char caps[256];
    int rc = cds_get_sort_caps(caps, sizeof caps);
    // The text is empty here, but the argument is still set so that the action has its output.
    if (rc == 0 && VUPnPAction_SetStringArgument(action, 0, caps) != 0) rc = 603;
    return rc;
}

int cds_get_system_updateid_if(VUPnPService*, VUPnPAction* action) {
    // Before the service is started the counter reads 0, which is answered as a normal value.
    return VUPnPAction_SetUInt32Argument(action, 0, cds_get_system_update_id()) == 0 ? 0 : 603;
}

}  // extern "C"
