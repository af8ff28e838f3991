/* The host's operations while the server runs: rescans, the local browse
 * (as DIDL-Lite text or as parsed items), device pass-throughs, protection
 * attributes, stream prefixes, HLS resources and a few getters. */
#include <cstdlib>
#include <cstring>

#include "CDS.h"
#include "DMS.h"
#include "dirdbase.h"
#include "dirdbase_enrich.h"
#include "vdlna_didl.h"
#include "vdlna_dms.h"

namespace {

// Counters of one browse call. A multi-batch browse reuses one record, so after the loop it holds
// the total and update id of the last batch.
struct BrowseOut {
    uint32_t returned = 0, total = 0, update = 0;
};

// The two browses that return parsed items ask this first and give VDLNA_DMS_NOT_READY otherwise;
// the text browse does not ask it.
bool content_ready() { return VDlna_Dms_GetScanState() == SCAN_STATE_READY; }

// Resets the text but keeps its storage, so one buffer serves batch after batch. The error mark
// has to go too, because VDlna_Dms_Browse turns a set mark into 603.
void empty_text(CDS_RESULT* r) {
    r->Result->len = 0;
    r->Result->error = 0;
    if (r->Result->data) r->Result->data[0] = '\0';
}

// Grows the array to n zero-filled records (the records already there stay).
bool grow(DidlItemList* list, uint32_t n) {
    if (n <= list->capacity) return true;
    // The result goes to a local first: if realloc fails, list->items still points to the old
    // records and the caller can clear them.
    DidlItem* items = static_cast<DidlItem*>(realloc(list->items, n * sizeof(DidlItem)));
    if (!items) return false;
    // Only the new tail is zeroed. Growing from 10 to 25 clears records 10 to 24.
    memset(items + list->capacity, 0, (n - list->capacity) * sizeof(DidlItem));
    list->items = items;
    list->capacity = n;
    return true;
}

// One browse into a reused buffer, with empty sort criteria. The old text is cleared first so that
// the parser sees this batch alone.
int browse_into(const char* id, const char* flag, const char* filter, uint32_t start,
                uint32_t count, CDS_RESULT* r, BrowseOut* out) {
    empty_text(r);
    return VDlna_Dms_Browse(id, flag, filter, "", start, count, &out->returned, &out->total,
                            &out->update, r);
}

// Batches of children until the wanted number or the end; 0 or an error code.
int browse_children(const char* id, uint32_t start, uint32_t wanted, DidlItemList* list,
                    CDS_RESULT* r, BrowseOut* last, uint32_t* got) {
    // The caller starts *got at 0. With wanted 0 the loop asks with count 0 and ends after one
    // round. With start 0, wanted 50 and 30 children, a first batch of 20 lowers wanted to 30 and
    // the second round asks for 10 from index 20.
    do {
        uint32_t ask = wanted ? wanted - *got : 0;
        int rc = browse_into(id, "BrowseDirectChildren", "dc:title,@childCount", start + *got, ask,
                             r, last);
        if (rc != 0) return rc;
        // Needed for a start above 0: total is not reduced by start, so with start 10 and total 30
        // only 20 children remain and *got would never reach 30.
        if (last->returned == 0) break;
        if (last->total < wanted) wanted = last->total;
        // Room comes before parsing, since the records of this batch are stored from index *got
        // on.
        if (!grow(list, *got + last->returned)) return 603;
        rc = VDlna_Didl_ParseResult(r->Result->data, list, *got);
        if (rc != 0) return rc;
        *got += last->returned;
    } while (*got < wanted);
    return 0;
}

}  // namespace

extern "C" {

int VDlna_Dms_ReScan(DmsOpenSettings* settings, const char* path, int wait) {
    return cds_service_rescan_dir(settings, path, wait);
}

// Gives a result with its text buffer, or NULL with nothing left allocated. Release it with
// VDlna_Dms_Destroy_Browse_Buffer, which also frees the inner buffer.
CDS_RESULT* VDlna_Dms_Create_Browse_Buffer(void) {
    CDS_RESULT* r = static_cast<CDS_RESULT*>(calloc(1, sizeof(CDS_RESULT)));
    if (r) r->Result = buffer_new();
    if (r && !r->Result) {
        free(r);
        r = nullptr;
    }
    return r;
}

void VDlna_Dms_Destroy_Browse_Buffer(CDS_RESULT* result) {
    if (!result) return;
    buffer_free(result->Result);
    free(result);
}

// The object id is checked before result, so a bad id gives its own code even when result is NULL.
// The three counters are optional and are written only on success.
int VDlna_Dms_Browse(const char* ObjectID, const char* BrowseFlag, const char* Filter,
                     const char* SortCriteria, uint32_t StartingIndex, uint32_t RequestedCount,
                     uint32_t* NumberReturned, uint32_t* TotalMatches, uint32_t* UpdateID,
                     CDS_RESULT* result) {
    CDS_REQUEST req = {0, BrowseFlag, Filter, StartingIndex, RequestedCount, SortCriteria};
    int rc = cds_parse_object_id(ObjectID, &req.ObjectID);
    if (rc != 0) return rc;
    if (!result) return 402;
    rc = cds_browse(&req, 0, result);
    // A text buffer that was marked bad while the answer was built fails the browse even though
    // cds_browse itself returned 0.
    if (rc == 0 && result->Result->error) rc = 603;
    if (rc != 0) return rc;
    if (NumberReturned) *NumberReturned = result->NumberReturned;
    if (TotalMatches) *TotalMatches = result->TotalMatches;
    if (UpdateID) *UpdateID = result->UpdateID;
    return 0;
}

// Fills list with up to RequestedCount children, using one temporary text buffer for all batches.
// The list must be a valid, initialised one, since its old content is released first.
int VDlna_Dms_BrowseChildren(const char* ObjectID, uint32_t StartingIndex, uint32_t RequestedCount,
                             uint32_t* NumberReturned, uint32_t* TotalMatches, uint32_t* UpdateID,
                             DidlItemList* list) {
    if (!content_ready()) return VDLNA_DMS_NOT_READY;
    if (!list) return 402;
    VDlna_Didl_ClearItems(list);  // what an earlier call left
    CDS_RESULT* r = VDlna_Dms_Create_Browse_Buffer();
    if (!r) return 603;
    BrowseOut last;
    uint32_t got = 0;
    int rc = browse_children(ObjectID, StartingIndex, RequestedCount, list, r, &last, &got);
    VDlna_Dms_Destroy_Browse_Buffer(r);
    if (rc != 0) {
        // Batches parsed before the failure are dropped, so the caller gets no partial list.
        VDlna_Didl_ClearItems(list);
        return rc;
    }
    // The count is set only once all batches are in; until then the loop tracks its progress in
    // got.
    list->count = got;
    if (NumberReturned) *NumberReturned = got;
    if (TotalMatches) *TotalMatches = last.total;
    if (UpdateID) *UpdateID = last.update;
    return 0;
}

// Same pattern as the children browse, but for the object itself: one record, the full "*" filter
// and no counters handed back.
int VDlna_Dms_BrowseMetaData(const char* ObjectID, DidlItemList* list) {
    if (!content_ready()) return VDLNA_DMS_NOT_READY;
    if (!list) return 402;
    CDS_RESULT* r = VDlna_Dms_Create_Browse_Buffer();
    if (!r) return 603;
    VDlna_Didl_ClearItems(list);
    BrowseOut out;
    int rc = browse_into(ObjectID, "BrowseMetadata", "*", 0, 1, r, &out);
    // The array needs one slot before the parser may write record 0; a failed allocation becomes
    // 603 and takes the same clean-up path as a parse error.
    if (rc == 0) rc = grow(list, 1) ? VDlna_Didl_ParseResult(r->Result->data, list, 0) : 603;
    if (rc == 0) list->count = 1;
    else VDlna_Didl_ClearItems(list);
    VDlna_Dms_Destroy_Browse_Buffer(r);
    return rc;
}

void VDlna_Dms_UpdateMeta(void) {}

int VDlna_Dms_Start(VUPnPDevice* handle) { return VUPnP_StartDevice(handle); }

int VDlna_Dms_Stop(VUPnPDevice* handle) { return VUPnP_StopDevice(handle); }

int VDlna_Dms_SetFriendlyName(VUPnPDevice* handle, const char* name) {
    return VUPnP_SetFriendlyName(handle, name);
}

// Hands out the bare IP text, without scheme or port. The pointer leads into the global context,
// so the caller must not free it.
const char* VDlna_Dms_GetDmsBaseUrl(void) { return gDmsContext.ipAddr; }

// Gives 1 while at least one HTTP connection thread runs, whatever that connection is doing. The
// counter is changed by other threads, hence the atomic load.
uint32_t VDlna_Dms_isStreaming(void) {
    return __atomic_load_n(&gDmsContext.activeHttpThreads, __ATOMIC_ACQUIRE) != 0;
}

int VDlna_Dms_updateMediaPerm(virdir_context* ctx, const char* path, uint32_t secured,
                              uint32_t streamingEncrypted, uint32_t fileEncrypted) {
    return cds_updateMediaPerm(ctx, path, secured, streamingEncrypted, fileEncrypted);
}

int VDlna_Dms_updateMediaPrefix(virdir_context* ctx, const char* path, const uint8_t* data,
                                uint32_t length) {
    return cds_updateMediaPrefix(ctx, path, data, length);
}

int VDlna_Dms_GetHlsResCount(const char* orig_url) { return get_hlsResCount(orig_url); }

int VDlna_Dms_GetHlsResFromOrigUrl(const char* orig_url, int index, char* out, int size) {
    return get_hlsResFromOrigUrl(orig_url, index, out, size);
}

}  // extern "C"
