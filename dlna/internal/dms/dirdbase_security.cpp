/* Protection attributes of items: the host's flags applied to the stored
 * item (what Browse and Search hide), the per-request refresh of a streamed
 * item's copy from the media database (DTCP-IP switched off for a file that
 * is not to be encrypted) and the protocolInfo rebuilt without DTCP-IP. */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dirdbase.h"
#include "dirdbase_security.h"
#include "dms_msg.h"
#include "dms_profiles.h"
#include "metadb.h"
#include "mime_table.h"

namespace {

// Speeds joined by plain commas, as the scan wrote them into the protocolInfo
// (a list entry's "\," form never reaches an item's own text).
std::string plain_speeds(const char* speeds)
{
    std::string out;
    // A backslash is dropped only when a comma follows it, so "-2\,2" gives "-2,2"; a null or
    // empty list falls through to normal speed, "1".
    for (const char* p = speeds; p && *p; ++p)
        if (!(p[0] == '\\' && p[1] == ',')) out += *p;
    return out.empty() ? "1" : out;
}

// The flag bit has to be cleared before the rebuild, because restore_protocol_info writes the text
// from DlnaFlags as it finds them.
void drop_dtcp(cds_object* item)
{
    item->file_info.dtcp_protected = 0;
    item->dlna_info.DlnaFlags &= ~DLNA_FLAGS_LINK_PROTECTED;
    restore_protocol_info(item);
}

// Depth-first walk: a container's own items first, then each child container by recursion. It
// takes no lock, so the caller holds one, and fn must not free or unlink the item, since next_item
// is read after fn returns.
template <class Fn>
void for_listed_items(cds_object* container, const Fn& fn)
{
    if (!container) return;
    for (cds_object* item = container->next_item; item; item = item->next_item) fn(item);
    for (cds_object* child = container->first_child; child; child = child->next_sibling) for_listed_items(child, fn);
}

}  // namespace

extern "C" {

void restore_protocol_info(cds_object* item)
{
    if (!item) return;
    cds_dlna_info* d = &item->dlna_info;
    std::string speeds = plain_speeds(d->play_speed);
    // Without a profile there is nothing to generate the whole text from, so the existing text is
    // edited in place.
    if (!d->profile) {
        // The prefix up to its third ':' keeps; a new fourth field follows it.
        char* p = item->file_info.protocol;
        int colons = 0;
        for (char* c = p; *c; ++c)
            if (*c == ':' && ++colons == 3) {
                // Cutting just after the third colon turns "http-get:*:video/mpeg:OLD" into
                // "http-get:*:video/mpeg:", ready for the append. Text with fewer than three
                // colons is not cut and the append works on it whole.
                c[1] = '\0';
                break;
            }
        append_dlna_4th_field(speeds.c_str(), d->ConvIndicator, d->Operations, d->DlnaFlags, p);
        return;
    }
    char* p = write_protocol_info(1, speeds.c_str(), d->ConvIndicator, (uint32_t)d->Operations, d->DlnaFlags,
                                  d->profile, nullptr, 0);
    DMS_MSG("restore_protocol_info():dlna_protocol=%s\n", p ? p : "");
    if (p) {
        // The item's text is replaced first because DlnaFeatures is extracted from it, not from p.
        // The old DlnaFeatures string is owned by the item and freed here; on failure of the write
        // both old values stay.
        snprintf(item->file_info.protocol, CDS_PROTOCOL_CAP, "%s", p);
        free(d->DlnaFeatures);
        d->DlnaFeatures = extract_DlnaFeatures(item->file_info.protocol);
        free(p);
    } else {
        DMS_MSG("restore_protocol_info(): !! ERROR ERROR: Failed To Write Protocol !!\n");
    }
    if (d->profile->mime && d->profile->mime[0]) {
        DMS_MSG("restore_protocol_info(): mime=%s\n", d->profile->mime);
        snprintf(d->proto_mime, CDS_PROTO_MIME_CAP, "%s", d->profile->mime);
    } else {
        printf("\n*** restore_protocol_info(): no MIME is set ***\n");
    }
}

// The lookup has three outcomes: negative is a failed read, 0 means attributes were found, and a
// positive value means none are set for this path. DTCP-IP is only ever removed here, never
// switched on.
void update_security_attributes(virdir_context* ctx, cds_object* item)
{
    if (!ctx || !item) return;
    cds_file_info* f = &item->file_info;
    DMS_MSG("update_security_attributes(): update access attributes(%s) in the run-time link-list\n", f->fullpath);
    uint32_t s = 0, se = 0, fe = 0;
    int rc = metaDB_getMediaPerm(ctx->metaDB_sql_handle, f->fullpath, &s, &se, &fe);
    if (rc < 0) {
        // The attributes cannot be read: the file stays as protected as the
        // scan made it and is shown to authorised clients only.
        printf("update_security_attributes(): attributes of file(%s) cannot be read, it stays protected\n",
               f->fullpath);
        // Only secured changes; the encryption flags and the protocolInfo keep what they held.
        f->secured = 1;
        return;
    }
    if (rc == 0) {
        DMS_MSG("update_security_attributes(): To update media's attributes(%d,%d,%d) in the run-time link list\n",
                s, se, fe);
        f->secured = s;
        f->streamingEncrypted = se;
        f->fileEncrypted = fe;
        if (se) {
            DMS_MSG("update_security_attributes(): item(%s) to be an encrypted stream\n", f->fullpath);
            if (f->dtcp_protected != 1)
                printf("update_security_attributes(): DTCP-IP is not enabled widely! Please set \"DTCPprotected=1\" "
                       "in dms.conf, if you want to protect this media file(%s)\n",
                       f->fullpath);
            // An encrypted stream keeps its dtcp_protected and protocolInfo as they are; if
            // DTCP-IP was off, the message above is the only effect.
            return;
        }
        DMS_MSG("update_security_attributes(): item(%s) not to be encrypted\n", f->fullpath);
        if (f->dtcp_protected == 1)
            printf("update_security_attributes(): DTCP-IP is enabled widely, disable it according to this files(%s)'s "
                   "attribute set by the callback_post_scan()\n",
                   f->fullpath);
        // Runs whatever dtcp_protected was, so the protocolInfo is rebuilt even for an item that
        // had no DTCP-IP.
        drop_dtcp(item);
        return;
    }
    DMS_MSG("update_security_attributes(): To clear media's attributes in the run-time link list\n");
    // A file without attributes counts as open: all three flags go to 0 and DTCP-IP is dropped as
    // for an unencrypted one.
    f->secured = f->streamingEncrypted = f->fileEncrypted = 0;
    if (f->dtcp_protected == 1)
        printf("update_security_attributes(): DTCP-IP is enabled widely, disable it because this files(%s)'s "
               "attribute is not set by the callback_post_scan()\n",
               f->fullpath);
    drop_dtcp(item);
}

// Changes just the three flags; dtcp_protected and the protocolInfo are left to
// update_security_attributes, which adjusts each request's copy.
int dirdb_apply_media_perm(virdir_context* ctx, const char* path, uint32_t secured, uint32_t streamingEncrypted,
                           uint32_t fileEncrypted)
{
    if (!ctx || !path) return 0;
    // Any nonzero value is stored as 1, so 5 becomes 1 in both modes.
    secured = secured ? 1 : 0, streamingEncrypted = streamingEncrypted ? 1 : 0, fileEncrypted = fileEncrypted ? 1 : 0;
    if (sql_cds_tree) {
        blocked_sqlite3_exec_bind(ctx->metaDB_sql_handle, "dirdb_apply_media_perm(UPDATE file_info):",
                                  "update file_info set secured = ?, streamingEncrypted = ?, fileEncrypted = ? "
                                  "where fullpath = ?",
                                  "iiis", (int)secured, (int)streamingEncrypted, (int)fileEncrypted, path);
        // Counts the rows matched by fullpath, including those that already held these values.
        return (int)sqlite3_changes(ctx->metaDB_sql_handle);
    }
    int n = 0;
    // Held until return, so the whole tree walk and its changes happen under one write lock.
    dirdb_write_guard hold;
    for_listed_items(ctx->DirRoot, [&](cds_object* item) {
        // Items that are not files are passed over before their path is compared. The walk goes on
        // after a match, so every entry listed under the same path is changed and counted.
        if (item->dlna_info.itemType != DMS_ITEM_FILE || strcmp(item->file_info.fullpath, path) != 0) return;
        item->file_info.secured = secured;
        item->file_info.streamingEncrypted = streamingEncrypted;
        item->file_info.fileEncrypted = fileEncrypted;
        n++;
    });
    return n;
}

}  // extern "C"
