/* The ContentDirectory service frame: start and stop with the directory
 * database, the CDS database mutex, client authorisation, the SortCriteria
 * check, object id parsing, rescans, and the lookups by content URL. */
#include "CDS.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "CMS.h"
#include "DMS.h"
#include "dirdbase.h"
#include "dirdbase_scan.h"
#include "dirdbase_security.h"
#include "dms_msg.h"
#include "metadb.h"
#include "unbuilt.h"
#include "vdlna_dms.h"
#include "vthread.h"

extern "C" {
// Set by cds_service_start_if from the host's settings and cleared by cds_finish. It is consulted
// only while client_auth_switch is on.
cds_auth_client_fn cds_auth_client = nullptr;
}

namespace {

// Null means the service is not started. cds_init creates the database and cds_finish closes it;
// the functions here that need it test for null or pass it on.
virdir_context* pdirdbase = nullptr;
// Created before the database and destroyed after it, so it exists for as long as there is
// something to look up.
vthread_mutex_t cds_db_mutex = nullptr;
uint8_t client_auth_switch = 0;
// Never reset, so the message about the missing callback appears once per process, even if the
// service is restarted.
std::once_flag no_callback_logged;

}  // namespace

// The CDS database mutex around one lookup by id.
extern "C" cds_object* cds_lookup_object(uint32_t id) {
    if (!pdirdbase) return nullptr;
    if (cds_db_mutex) vthread_mutex_lock(cds_db_mutex);
    cds_object* obj = dbget_object(pdirdbase, id);
    // The mutex covers the lookup, not the use of the answer. What protects the object afterwards
    // is the tree lock that the caller holds.
    if (cds_db_mutex) vthread_mutex_unlock(cds_db_mutex);
    return obj;
}

namespace {

// Copies one text of the item named by a content URL; NULL for none or a container.
char* copy_from_url(const char* url, const char* caller, bool transfer) {
    DMS_MSG("%s():%s\n", caller, url ? url : "");
    if (!url) return nullptr;
    uint32_t id = getFileItemIdFromUrl(url);
    if (!id) return nullptr;
    // Taken before the lookup and held until the function returns, so the object is copied from
    // and released while the tree lock is still held.
    dirdb_read_guard hold;
    cds_object* obj = cds_lookup_object(id);
    if (!obj) return nullptr;
    char* copy = nullptr;
    if (!(obj->flags & CDS_OBJECT_CONTAINER)) {
        const char* text = transfer ? obj->channel_info.xferurl : obj->title;
        // The text belongs to the object, so it is duplicated before the release. The caller frees
        // the copy, which is also NULL when memory runs out.
        copy = strdup(text);
    }
    dirdb_release_lookup(obj);
    return copy;
}

int copy_caps(char* destination, uint32_t size, const char* caps) {
    if (!destination) return 402;
    // A text longer than the buffer is cut and terminated, and the answer is still 0. With size 0
    // nothing is written.
    if (size) snprintf(destination, size, "%s", caps);
    return 0;
}

}  // namespace

extern "C" {

virdir_context* get_pdirdbase(void) { return pdirdbase; }

// Can be called again while running: the existing mutex and database are kept and just the
// protocol list is passed on once more. If opening the database fails, the mutex stays for the
// next try.
int cds_init(const char* base_url, DmsOpenSettings* settings) {
    // A live mutex is kept: a second start must not replace it under a holder.
    if (!cds_db_mutex) {
        cds_db_mutex = vthread_mutex_create();
        if (!cds_db_mutex) {
            printf("Failed to create database mutex at ");
            return 501;
        }
    }
    if (!pdirdbase) {
        pdirdbase = init_database(base_url, settings);
        if (!pdirdbase) return 501;
    }
    const char* list = dbget_src_protocol_string(pdirdbase);
    // Without a list from the database, the connection manager keeps the one it has.
    if (list) CmsUpdateSrcProtocolInfo(list);
    return 0;
}

void cds_service_start_if(void* server_context, DmsOpenSettings* settings) {
    const DmsContext* dms = static_cast<const DmsContext*>(server_context);
    char url[160];
    snprintf(url, sizeof url, "%s%s", dms ? dms->baseUrl : "", "/cds");
    if (cds_init(url, settings) != 0) DMS_MSG("%s:Failed Initialization\n", "cds_service_start_if");
    client_auth_switch = settings ? settings->client_auth : 0;
    cds_auth_client = settings ? settings->client_auth_callback : nullptr;
}

int cds_exim_finish(void) { return 0; }

// The order matters: the database is closed first, then the protocol list that points to its text
// is replaced, and the mutex goes last. The handles are set to null on the way, so a second call
// does not free them again.
int cds_finish(void) {
    cds_exim_finish();
    if (pdirdbase) finish_database(pdirdbase);
    pdirdbase = nullptr;
    // Back to the default list: the database's text is gone.
    CmsUpdateSrcProtocolInfo(nullptr);
    if (cds_db_mutex) vthread_mutex_destroy(cds_db_mutex);
    cds_db_mutex = nullptr;
    client_auth_switch = 0;
    cds_auth_client = nullptr;
    return 0;
}

void cds_service_stop_if(void) {
    if (cds_finish() != 0) DMS_MSG("%s:Failed Cleanup\n", "cds_service_stop_if");
}

void cds_exim_stop_if(void) {
    if (cds_exim_finish() != 0) DMS_MSG("%s:Failed Cleanup\n", "cds_exim_stop_if");
}

int cds_rescan(DmsOpenSettings* settings, const char* path, int wait) {
    DMS_MSG("cds_rescan(): to re-scan dir(%s)\n", path ? path : "");
    rescan_dummy_dbase(settings, pdirdbase, path, wait);
    return 0;
}

int cds_service_rescan_dir(DmsOpenSettings* settings, const char* path, int wait) {
    DMS_MSG("cds_service_rescan_dir(%s)\n", path ? path : "");
    return cds_rescan(settings, path, wait);
}

int cds_get_search_caps(char* destination, uint32_t size) {
    return copy_caps(destination, size, CDS_SEARCH_CAPS);
}

// An empty list tells control points that no property can be sorted by. valid_sortCreteria still
// checks the form of what they send.
int cds_get_sort_caps(char* destination, uint32_t size) { return copy_caps(destination, size, ""); }

uint32_t cds_get_system_update_id(void) {
    return pdirdbase ? database_get_system_update_id(pdirdbase) : 0;
}

// Checks the form only, one comma-separated part at a time. "+dc:title,-dc:date" passes,
// "dc:title" fails because it is 8 characters long with no sign, and "TIME+" passes as a special
// case. Parts shorter than 3 characters pass, so an empty text or a trailing comma is accepted,
// and so is NULL.
int valid_sortCreteria(const char* sort_criteria) {
    if (!sort_criteria) return 1;
    const char* p = sort_criteria;
    for (;;) {
        const char* comma = strchr(p, ',');
        size_t len = comma ? (size_t)(comma - p) : strlen(p);
        bool ok = len < 3 || p[0] == '+' || p[0] == '-' ||
                  (len == 5 && (memcmp(p, "TIME+", 5) == 0 || memcmp(p, "TIME-", 5) == 0));
        if (!ok) {
            printf("valid_sortCreteria(): no sort modifier is prefixed for property %.*s\n",
                   (int)len, p);
            return 0;
        }
        if (!comma) return 1;
        p = comma + 1;
    }
}

// Writes *id only on success. " 12 " gives 12 and "007" gives 7, while "00", an empty text and
// 4294967296 answer 701. A single "0" is the one accepted way to write zero.
int cds_parse_object_id(const char* text, uint32_t* id) {
    if (!text) return 402;
    const char* p = text;
    while (*p == ' ' || (*p >= 9 && *p <= 13)) p++;
    uint64_t v = 0;
    size_t digits = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        digits++;
        // Because the limit is tested after each digit, v is at most 4294967295 before this step
        // and the product fits easily in 64 bits, however long the text is.
        v = v * 10 + (uint64_t)(*p - '0');
        if (v > UINT32_MAX) return 701;  // never wrap onto another object
    }
    while (*p == ' ' || (*p >= 9 && *p <= 13)) p++;
    // A whole decimal number and nothing else: "12abc", "1e3" or "1 OR 1=1"
    // must not name object 12 or 1.
    if (!digits || *p != '\0' || (v == 0 && digits != 1)) return 701;
    *id = (uint32_t)v;
    return 0;
}

// With the switch off every client is authorised. With it on, a missing callback counts as a
// refusal, so a host that forgets it does not open the secured items.
uint8_t cds_client_authorised(uint32_t ip, const char* caller) {
    if (!client_auth_switch) return 1;
    if (!cds_auth_client) {
        std::call_once(no_callback_logged, [] {
            printf("cds: client authorisation is on but the host gave no callback: clients are "
                   "treated as not authorised\n");
        });
        return 0;
    }
    // The callback answers 0 for an authorised client, the reverse of this function's own result.
    if (cds_auth_client(ip) != 0) {
        printf("%s(): auth failed\n", caller);
        return 0;
    }
    printf("%s(): auth success\n", caller);
    return 1;
}

int cds_update_system_update_id(void) {
    // Starts at a value the counter is not expected to have, so that the first call sends the
    // event.
    static uint32_t last_sent = UINT32_MAX;
    static std::mutex m;
    VUPnPService* service = VUPnPService_GetFromUrl("/cds");
    if (!service) return 0;
    VUPnPStateVariable* var = VUPnPService_GetStateVariable(service, "SystemUpdateID");
    if (!var) return 0;
    // Held from reading the counter to setting the variable, so two threads cannot send their
    // values in the wrong order.
    std::lock_guard<std::mutex> hold(m);
    uint32_t now = cds_get_system_update_id();
    if (now == last_sent) return 1;
    last_sent = now;
    return VUPnPStateVariable_SetUInt32(var, now) == 0;
}

char* getXferURIfromCDS(const char* url) { return copy_from_url(url, "getXferURIfromCDS", true); }

char* getTitlefromCDS(const char* url) { return copy_from_url(url, "getTitlefromCDS", false); }

int cds_add_record_item(const char* path) {
    if (!pdirdbase || !path) return 501;
    return database_add_record_item(pdirdbase, path) ? 0 : 501;
}

int cds_updateMediaPerm(virdir_context* ctx, const char* path, uint32_t secured,
                        uint32_t streamingEncrypted, uint32_t fileEncrypted) {
    if (!ctx || !path || !*path) return -1;
    DMS_MSG("cds_updateMediaPerm(): update database, file(%s) with (%d,%d,%d)\n", path, secured,
            streamingEncrypted, fileEncrypted);
    // The stored record comes first: if that fails, the tree is left as it was and the two do not
    // drift apart.
    if (metaDB_updateMediaPerm(ctx->metaDB_sql_handle, path, secured, streamingEncrypted,
                               fileEncrypted) != 0)
        return -1;
    // Browse and Search read the stored item's flags.
    dirdb_apply_media_perm(ctx, path, secured, streamingEncrypted, fileEncrypted);
    return 0;
}

int cds_updateMediaPrefix(virdir_context* ctx, const char* path, const uint8_t* data,
                          uint32_t length) {
    if (!ctx || !path || !*path) return -1;
    DMS_MSG("cds_updateMediaPrefix(): update database, file(%s) with %d bytes prefix\n", path,
            length);
    // Unlike the permissions, the prefix goes to the stored record alone; no step updates the
    // tree.
    return metaDB_updateMediaPrefix(ctx->metaDB_sql_handle, path, data, length);
}

}  // extern "C"
