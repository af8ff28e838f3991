/* The ConnectionManager core: the SourceProtocolInfo it publishes (a copy
 * taken when the scan's list changes), the six connection slots under one
 * mutex, and the CurrentConnectionIDs text. */
#include "CMS.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "dms_msg.h"
#include "avx.h"
#include "unbuilt.h"
#include "service_records.h"
#include "vdlna_dms.h"

namespace {

// Keeps each prepared connection from its prepare call to its completion and answers queries about
// them. Preparing checks the request, fills a heap record, puts it in the lowest free slot and,
// once the mutex is released, makes the AVTransport instance; completing takes the record out of
// its slot, then deletes the instance and frees the record. Queries copy what they need under the
// mutex, so no caller holds a pointer into the table. The slots own their records, and both
// cms_init and cms_cleanup free the ones still there.
struct CmsContext {
    uint32_t count = 0;
    CMS_CONNECTION_INFO* slots[CMS_MAX_CONNECTIONS] = {};
    char ids[16] = "";
    bool started = false;
};

// One mutex over the slots, the ids text and the source text; never held
// while calling AVTransport or the UPnP stack.
std::mutex cms_mutex;
// count equals the number of filled slots and ids mirrors them: whoever changes a slot brings both
// up to date before letting go of the mutex.
CmsContext cms_ctx;
std::string source_info = dms_default_source_protocol_info;

struct AvtSwitches {
    bool avt;       // supportAVTransport
    bool instance;  // supportAVTransport and not CTT_TEST: instances are made
    bool uctt;
};

AvtSwitches switches() {
    // Without settings all three stay false: connections then get AVTransportID -1 and no
    // instance. instance implies avt, so an instance is never made for -1.
    const DmsOpenSettings* s = getDmsOpenSettings();
    AvtSwitches w{false, false, false};
    if (s) {
        w.avt = s->supportAVTransport;
        w.instance = s->supportAVTransport && !s->CTT_TEST;
        w.uctt = s->UPnP_UCTT;
    }
    return w;
}

char* dup(const std::string& s) { return strdup(s.c_str()); }

// Called with the mutex held.
void rebuild_ids() {
    std::string ids;
    for (uint32_t i = 0; i < CMS_MAX_CONNECTIONS; i++)
        if (cms_ctx.slots[i]) ids += (ids.empty() ? "0," : ",") + std::to_string(i);
    // Slots 1 and 3 give 0,1,3. All six give 0,0,1,2,3,4,5, which is 13 characters and fits the 16
    // bytes with its terminator; more than seven slots would cut the text short, here and in the
    // other 16-byte ids buffers.
    snprintf(cms_ctx.ids, sizeof cms_ctx.ids, "%s", ids.c_str());
}

void copy_text(char* dst, size_t cap, const char* src) {
    // Cuts long text to cap - 1 characters and always ends it: the 3072-byte ProtocolInfo keeps at
    // most 3071.
    snprintf(dst, cap, "%s", src ? src : "");
}

bool known_protocol(const char* info) {
    static const char* const kProtocols[] = {"http-get", "rtsp-rtp-udp", "internal",
                                             "iec61883_ex1", "iec61883", "*"};
    for (const char* p : kProtocols)
        if (strstr(info, p)) return true;
    return false;
}

void default_connection(CMS_CONNECTION_INFO* out, bool avt) {
    memset(out, 0, sizeof *out);
    copy_text(out->Status, sizeof out->Status, "Unknown");
    copy_text(out->Direction, sizeof out->Direction, "Output");
    copy_text(out->ProtocolInfo, sizeof out->ProtocolInfo, dms_default_connection_protocol_info);
    out->PeerConnectionID = -1;
    out->AVTransportID = avt ? 0 : -1;
    out->RcsID = -1;
}

// The lowest AVTransportID no prepared connection holds (mutex held), so an
// id is reused only after its connection completed.
int32_t lowest_free_avt_id() {
    // Ends by id 5 at the latest: the new record already sits in its slot with -1, so at most five
    // others hold ids. With 0 and 2 taken it gives 1.
    for (int32_t id = 0;; id++) {
        bool used = false;
        for (const CMS_CONNECTION_INFO* slot : cms_ctx.slots)
            used = used || (slot && slot->AVTransportID == id);
        if (!used) return id;
    }
}

// Empties every slot and the ids text.
void reset_context(bool started) {
    std::lock_guard<std::mutex> hold(cms_mutex);
    for (CMS_CONNECTION_INFO*& slot : cms_ctx.slots) {
        free(slot);
        slot = nullptr;
    }
    cms_ctx.count = 0;
    cms_ctx.ids[0] = '\0';
    cms_ctx.started = started;
}

}  // namespace

extern "C" {

int cms_init(void) {
    reset_context(true);
    DMS_MSG("cms_init(): pCurrConnectionIds=%s\n", "");
    return 0;
}

int cms_cleanup(void) {
    reset_context(false);
    return 0;
}

void CmsUpdateSrcProtocolInfo(const char* text) {
    std::string copy = text ? text : dms_default_source_protocol_info;
    // The lock is declared after the copy, so the mutex is released before the old text, now in
    // copy, is freed.
    std::lock_guard<std::mutex> hold(cms_mutex);
    source_info.swap(copy);
}

int cms_get_protocol_info(CMS_PROTOCOL_INFO* record) {
    if (!record) return 0;
    std::lock_guard<std::mutex> hold(cms_mutex);
    record->Source = dup(source_info);
    record->Sink = strdup("");
    record->update = 1;
    return record->Source && record->Sink;
}

void cms_free_protocol_info(CMS_PROTOCOL_INFO* record) {
    if (!record) return;
    free(record->Source);
    free(record->Sink);
    record->Source = record->Sink = nullptr;
}

int cms_get_current_connection_IDs(char* ids) {
    if (!ids) return 0;
    bool uctt = switches().uctt;
    std::lock_guard<std::mutex> hold(cms_mutex);
    // ids must have room for 16 bytes. With no connection prepared the answer is 0, or empty text
    // when uctt is set.
    if (cms_ctx.count > 0) copy_text(ids, 16, cms_ctx.ids);
    else copy_text(ids, 16, uctt ? "" : "0");
    DMS_MSG("cms_get_current_connection_IDs(): pId=%s\n", ids);
    return 1;
}

int cms_get_current_connection_info(int32_t connection_id, CMS_CONNECTION_INFO* out) {
    if (!out || connection_id < 0) return 600;  // never a read outside the slots
    bool avt = switches().avt;
    std::lock_guard<std::mutex> hold(cms_mutex);
    // Id 0 stays answerable while slot 0 is free, and so does every id from 0 up while the table
    // is empty: they get the default record. Otherwise the id must name a filled slot: with only
    // slot 2 taken, 0 gives the default, 2 its record and 1 gives 600.
    if (cms_ctx.count > 0 && (connection_id != 0 || cms_ctx.slots[0])) {
        if (connection_id >= CMS_MAX_CONNECTIONS || !cms_ctx.slots[connection_id]) return 600;
        *out = *cms_ctx.slots[connection_id];
        return 0;
    }
    default_connection(out, avt);
    return 0;
}

int cms_allocate_ConnectionID(CMS_CONNECTION_INFO* record) {
    // Called with the mutex held.
    for (uint32_t i = 0; i < CMS_MAX_CONNECTIONS; i++)
        if (!cms_ctx.slots[i]) {
            // The slot index is the ConnectionID. From here the table owns the record; on a return
            // of 0 the caller still does.
            record->ConnectionID = i;
            record->inUse = 1;
            cms_ctx.slots[i] = record;
            cms_ctx.count++;
            return 1;
        }
    return 0;
}

int cms_prepare_for_connection(CMS_PREPARE_REQUEST* req) {
    if (!req || !req->RemoteProtocolInfo || !req->PeerConnectionManager || !req->Direction)
        return 402;
    if (strcmp(req->Direction, "Output") != 0)
        return strcmp(req->Direction, "Input") == 0 ? 702 : 402;
    printf("cms_prepare_for_connection():rProtocolInfo=%s\n", req->RemoteProtocolInfo);
    if (!known_protocol(req->RemoteProtocolInfo)) return 701;
    const AvtSwitches sw = switches();
    CMS_CONNECTION_INFO* rec = static_cast<CMS_CONNECTION_INFO*>(calloc(1, sizeof *rec));
    if (!rec) {
        printf("CMS:%s:malloc failed for CMS_CONTEXT\n", "cms_prepare_for_connection");
        return 603;
    }
    copy_text(rec->Status, sizeof rec->Status, "Unknown");
    copy_text(rec->ProtocolInfo, sizeof rec->ProtocolInfo, req->RemoteProtocolInfo);
    copy_text(rec->PeerConnectionManager, sizeof rec->PeerConnectionManager,
              req->PeerConnectionManager);
    copy_text(rec->Direction, sizeof rec->Direction, req->Direction);
    rec->PeerConnectionID = (int32_t)req->PeerConnectionID;
    rec->RcsID = -1;
    rec->AVTransportID = -1;  // not yet counted as taken
    {
        std::lock_guard<std::mutex> hold(cms_mutex);
        if (cms_ctx.count >= CMS_MAX_CONNECTIONS || !cms_allocate_ConnectionID(rec)) {
            free(rec);
            DMS_MSG("CMS:%s:Connection table overflow\n", "cms_prepare_for_connection");
            return 501;
        }
        rec->AVTransportID = sw.avt ? lowest_free_avt_id() : -1;
        rebuild_ids();
        // Copied out while the mutex is held: once it is released, a completion of this id may
        // free rec, so the code below reads req alone.
        req->ConnectionID = rec->ConnectionID;
        req->AVTransportID = rec->AVTransportID;
        req->RcsID = rec->RcsID;
        req->changed = 1;
        DMS_MSG("cms_prepare_for_connection(): pCurrConnectionIds=%s\n", cms_ctx.ids);
    }
    if (sw.instance) {
        printf("dms_avx_add_instance with AVTransportID=%d\n", req->AVTransportID);
        dms_avx_add_instance((uint32_t)req->AVTransportID, req->ConnectionID);
    }
    return 0;
}

int cms_connection_complete(uint32_t connection_id, uint8_t* changed) {
    const AvtSwitches sw = switches();
    CMS_CONNECTION_INFO* rec = nullptr;
    {
        std::lock_guard<std::mutex> hold(cms_mutex);
        // A second completion of the same id ends here with 600, as its slot is already empty, and
        // changed is left as it was.
        if (cms_ctx.count == 0 || connection_id >= CMS_MAX_CONNECTIONS ||
            !cms_ctx.slots[connection_id])
            return 600;
        // Once out of the table the record belongs to this call alone, so it can be read and freed
        // after the mutex is released.
        rec = cms_ctx.slots[connection_id];
        cms_ctx.slots[connection_id] = nullptr;
        cms_ctx.count--;
        rebuild_ids();
        DMS_MSG("cms_connection_complete(): pCurrConnectionIds=%s\n", cms_ctx.ids);
    }
    if (sw.instance) dms_avx_delete_instance((uint32_t)rec->AVTransportID);
    free(rec);
    if (changed) *changed = 1;
    return 0;
}

int cms_update_state_variables(CMS_STATE_VARS* record) {
    if (!record) return 0;
    std::lock_guard<std::mutex> hold(cms_mutex);
    record->Source = dup(source_info);
    record->Sink = strdup("");
    copy_text(record->CurrentConnectionIDs, sizeof record->CurrentConnectionIDs, cms_ctx.ids);
    return record->Source && record->Sink;
}

void cms_free_state_variables(CMS_STATE_VARS* record) {
    if (!record) return;
    free(record->Source);
    free(record->Sink);
    record->Source = record->Sink = nullptr;
}

}  // extern "C"
