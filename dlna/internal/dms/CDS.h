/* The ContentDirectory service: its start and stop, the Browse and Search
 * cores and action handlers, the DIDL-Lite writer, the SortCriteria check,
 * client authorisation and the lookups by content URL. */
#ifndef DMS_CDS_H
#define DMS_CDS_H
#include <stdint.h>

#include "buffer.h"
#include "vupnp.h"

#ifdef __cplusplus
extern "C" {
#endif

struct cds_object;
struct virdir_context;
struct DmsOpenSettings;
struct searchExp;
struct relExp;

/* The arguments of one Browse or Search; the texts stay the caller's. */
typedef struct CDS_REQUEST {
    uint32_t ObjectID;       /* ObjectID (Browse) or ContainerID (Search) */
    const char* BrowseFlag;  /* BrowseFlag (Browse) or SearchCriteria (Search) */
    const char* Filter;
    uint32_t StartingIndex;
    uint32_t RequestedCount; /* 0 = all */
    const char* SortCriteria;
} CDS_REQUEST;

/* The answer of one Browse or Search; Result holds the DIDL-Lite text
 * escaped for the SOAP body. */
typedef struct CDS_RESULT {
    buffer* Result;
    uint32_t NumberReturned;
    uint32_t TotalMatches;
    uint32_t UpdateID;
} CDS_RESULT;

/* Most objects one counted Browse or Search page returns. */
#define CDS_MAX_PAGE 200u

/* Host callback: 0 when the client at ip (host byte order) is authorised. */
typedef int (*cds_auth_client_fn)(uint32_t ip);
extern cds_auth_client_fn cds_auth_client;

/* ---- service life ------------------------------------------------------- */
void cds_service_start_if(void* server_context, struct DmsOpenSettings* settings);
int cds_init(const char* base_url, struct DmsOpenSettings* settings);
void cds_service_stop_if(void);
void cds_exim_stop_if(void);
int cds_finish(void);
int cds_exim_finish(void);
int cds_service_rescan_dir(struct DmsOpenSettings* settings, const char* path, int wait);
int cds_rescan(struct DmsOpenSettings* settings, const char* path, int wait);
struct virdir_context* get_pdirdbase(void);

/* ---- simple actions and checks ------------------------------------------ */
int cds_get_search_capabilities_if(VUPnPService* service, VUPnPAction* action);
int cds_get_sort_capabilities_if(VUPnPService* service, VUPnPAction* action);
int cds_get_system_updateid_if(VUPnPService* service, VUPnPAction* action);
/* The properties Search evaluates, in GetSearchCapabilities' words. */
#define CDS_SEARCH_CAPS                                                               \
    "dc:title,dc:creator,upnp:artist,upnp:album,upnp:genre,upnp:class,dc:date,"      \
    "upnp:originalTrackNumber,@id,@parentID,@refID,res@size,res@duration"
int cds_get_search_caps(char* destination, uint32_t size);
int cds_get_sort_caps(char* destination, uint32_t size);
uint32_t cds_get_system_update_id(void);
int valid_sortCreteria(const char* sort_criteria);
/* Sets the evented SystemUpdateID of the ContentDirectory to the counter
 * (only when it changed since the last event). 1 when set. */
int cds_update_system_update_id(void);

/* Heap copies the caller frees, or NULL. */
char* getXferURIfromCDS(const char* url);
char* getTitlefromCDS(const char* url);
int cds_add_record_item(const char* path);
/* 0 stored, -1 nothing stored (see metaDB_updateMediaPerm/Prefix). */
int cds_updateMediaPerm(struct virdir_context* ctx, const char* path, uint32_t secured,
                        uint32_t streamingEncrypted, uint32_t fileEncrypted);
int cds_updateMediaPrefix(struct virdir_context* ctx, const char* path, const uint8_t* data,
                          uint32_t length);

/* Reads an object id argument: 0 ok, 402 missing, 701 not a number or above
 * 2^32-1 (leading blanks skipped; digits followed by other text name the
 * object the digits give). */
int cds_parse_object_id(const char* text, uint32_t* id);
/* The object with the id, looked up under the CDS database mutex; the
 * caller holds the tree lock shared and releases the answer with
 * dirdb_release_lookup. */
struct cds_object* cds_lookup_object(uint32_t id);
/* 1 when the client at ip may see secured items. */
uint8_t cds_client_authorised(uint32_t ip, const char* caller);

/* ---- Browse --------------------------------------------------------------- */
int cds_browse_if(VUPnPService* service, VUPnPAction* action);
int cds_browse(CDS_REQUEST* request, uint8_t authorised, CDS_RESULT* result);
int cds_browse_children(struct cds_object* container, uint8_t authorised,
                        uint32_t StartingIndex, uint32_t RequestedCount, const char* Filter,
                        CDS_RESULT* result);
int cds_browse_metadata(struct cds_object* object, uint32_t RequestedCount, const char* Filter,
                        CDS_RESULT* result);
void add_browse_object(struct cds_object* object, uint32_t* seen, uint32_t StartingIndex,
                       buffer* didl, const char* Filter, uint32_t* returned, uint8_t authorised,
                       uint32_t* skipped);

/* ---- Search --------------------------------------------------------------- */
int cds_search_if(VUPnPService* service, VUPnPAction* action);
int cds_search(CDS_REQUEST* request, uint8_t authorised, CDS_RESULT* result);
int cds_search_objects(struct cds_object* container, uint8_t authorised, const char* criteria,
                       const char* Filter, uint32_t StartingIndex, uint32_t RequestedCount,
                       const char* SortCriteria, CDS_RESULT* result);
int evaluate_searchExp_list(struct cds_object* object, struct searchExp* list);
int evaluate_relExp(struct cds_object* object, const struct relExp* rel);
/* 1 when Search evaluates the expression's property (and an "exists" value
 * is true or false); criteria naming anything else answer 708. */
int cds_search_rel_supported(const struct relExp* rel);
/* Writes the matching containers below container (depth first), skipping
 * the first start matches, at most count; adds to both counters. */
void search_container_UnderContainer(buffer* didl, const char* Filter, struct cds_object* container,
                                     struct searchExp* list, uint8_t authorised, int start,
                                     int count, int* result_count, int* total_count);
/* The per-item callback of the database Search pager; list is the parsed
 * criteria (a searchExp list). */
void add_search_object(buffer* didl, const char* Filter, struct cds_object* item, void* list,
                       uint8_t authorised, uint32_t count, uint32_t* result_count,
                       uint32_t* total_count);

/* ---- the query layer over the directory database ---------------------- */
struct cds_object* dbget_object(struct virdir_context* ctx, uint32_t id);
void dbget_all_item(struct cds_object* container, uint32_t* seen, uint32_t StartingIndex,
                    buffer* didl, const char* Filter, uint32_t* returned, uint8_t authorised,
                    uint32_t* skipped, uint32_t RequestedCount);
struct cds_object* dbget_item_from_cont(struct cds_object* container, uint32_t index);
struct cds_object* dbget_search_item(struct cds_object* container, void* unused1, void* unused2,
                                     uint32_t index);
const char* dbget_src_protocol_string(struct virdir_context* ctx);
int database_add_record_item(struct virdir_context* ctx, const char* path);

/* ---- DIDL-Lite writer ------------------------------------------------------ */
int filter_match(const char* filter, const char* property);
void didl_begin(buffer* b);
void didl_end(buffer* b);
void didl_add_element(buffer* b, const char* name, const char* value);
void didl_add_int_element(buffer* b, const char* name, int32_t value);
void didl_add_attribute(buffer* b, const char* name, const char* value);
void didl_add_u64_attribute(buffer* b, const char* name, uint64_t value);
void didl_add_container(buffer* b, int32_t id, int32_t parent_id, int32_t child_count,
                        const char* restricted, const char* searchable, const char* title,
                        const char* mime_class, const char* filter);
void didl_add_item(buffer* b, struct cds_object* item, const char* restricted,
                   const char* filter);
void didl_add_broadcast_item(buffer* b, struct cds_object* item, const char* restricted,
                             const char* filter);
void didl_add_item_movieInfo(buffer* b, struct cds_object* item, const char* restricted,
                             const char* filter);
void didl_add_object(buffer* b, struct cds_object* object, const char* restricted,
                     const char* filter);

#ifdef __cplusplus
}
#endif
#endif
