/* Weak stand-ins, so that the library links, for functions of other
 * components that the scanner calls; their owners' definitions replace
 * them. The enrichment, playlist, music-group and artwork steps do nothing
 * here. */
#include <stdlib.h>
#include <string.h>

#include "CDS.h"
#include "CMS.h"
#include "dirdbase_scan.h"
#include "metadb.h"
#include "pending_scan.h"
#include "vdlna_dms.h"

extern "C" {

// Lets the scanner link and run with the enrichment steps absent: lookups answer 0 or null, and
// the writers leave the database and the objects unchanged. A few functions do real work instead,
// reading the shared directory context, passing a rescan on to the scanner, or clearing and
// freeing a state record. As the symbols are weak, a strong definition replaces one function
// without affecting its neighbours.
__attribute__((weak)) int metaDB_isArt(struct sqlite3*, const char*) { return 0; }
__attribute__((weak)) int metaDB_isFileInsertedItem(struct sqlite3*, const char*) { return 0; }
__attribute__((weak)) int artworkDB_addArt(struct sqlite3*, const char*) { return 0; }
__attribute__((weak)) int metaDB_updateArtworkUri(struct sqlite3*, const char*, const char*) { return 0; }
__attribute__((weak)) int metaDB_modifyMediaArtworkUri(struct sqlite3*, const char*, const char*) { return 0; }
__attribute__((weak)) int metaDB_updateMediaUri(struct sqlite3*, const char*, const char*) { return 0; }
__attribute__((weak)) int metaDB_addImageMedia(struct sqlite3*, const char*, const char*, const char*) { return 0; }
__attribute__((weak)) void metaDB_itemInfoIsUpdated(struct sqlite3*, const char*) {}
__attribute__((weak)) void metaDB_deleteMediaRes(struct sqlite3*, int) {}
__attribute__((weak)) int metaDB_scan_playlist(struct sqlite3*, const char*, const char*, const char*) { return 0; }
__attribute__((weak)) void metaDB_setupAudioPlaylist(virdir_context*, uint32_t) {}
__attribute__((weak)) char** metaDB_getListOfMusicSubContainer(virdir_context*, uint32_t, const char*) { return nullptr; }
__attribute__((weak)) uint32_t metaDB_setupAudioGroup(virdir_context*, uint32_t, uint32_t, const char*, const char*) { return 0; }
__attribute__((weak)) void get_mp3_tag_info(struct sqlite3*, cds_object*, const char*) {}
__attribute__((weak)) void add_multi_resource(struct sqlite3*, cds_object*, const char*) {}
__attribute__((weak)) void Generate_Video_Thumbnail(struct sqlite3*, cds_object*, const char*) {}

// Returns the list's own buffer, not a copy, so the caller must not free it. A missing context, a
// missing list and a length of 0 all give null, never an empty string.
__attribute__((weak)) const char* dbget_src_protocol_string(struct virdir_context* ctx)
{
    return ctx && ctx->src_protocol_list && ctx->src_protocol_list->len
               ? ctx->src_protocol_list->data : nullptr;
}
__attribute__((weak)) uint32_t cds_get_system_update_id(void)
{
    // The context may not exist yet; the id then reads as 0.
    virdir_context* ctx = get_pdirdbase_context();
    return ctx ? database_get_system_update_id(ctx) : 0;
}
__attribute__((weak)) int VDlna_Dms_ReScan(DmsOpenSettings* settings, const char* path, int wait)
{
    // The 0 returned below is fixed, so it says nothing about how the rescan went.
    rescan_dummy_dbase(settings, get_pdirdbase_context(), path, wait);
    return 0;
}
__attribute__((weak)) void CmsUpdateSrcProtocolInfo(const char*) {}
__attribute__((weak)) int cms_update_state_variables(CMS_STATE_VARS* record)
{
    // Zeroing leaves Source and Sink null, so cms_free_state_variables can be called on the record
    // afterwards. The answer is 1 even for a null record.
    if (record) memset(record, 0, sizeof *record);
    return 1;
}
__attribute__((weak)) void cms_free_state_variables(CMS_STATE_VARS* record)
{
    if (!record) return;
    // Source and Sink must be heap strings or null, as free ignores null. The record itself stays
    // with the caller.
    free(record->Source);
    free(record->Sink);
    // Cleared so that a second call on the same record frees nothing twice.
    record->Source = record->Sink = nullptr;
}

}  // extern "C"
