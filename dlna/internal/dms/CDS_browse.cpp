/* ContentDirectory Browse: BrowseMetadata of one object and
 * BrowseDirectChildren of a container (containers first, then items), with
 * the album-art and secured-item rules and the 200-object page cap. */
#include <cstdio>
#include <cstring>

#include "CDS.h"
#include "dirdbase.h"
#include "dms_msg.h"
#include "metadb.h"

namespace {

// Prefix comparison of the file's full path with albumart_path. The empty-path test matters:
// strncmp with length 0 returns 0, so without it an empty setting would hide every file.
bool under_albumart(const cds_object* item) {
    return albumart_path && *albumart_path &&
           strncmp(item->file_info.fullpath, albumart_path, strlen(albumart_path)) == 0;
}

// Hidden from this client: album-art files always, secured files unless authorised.
bool hidden_item(const cds_object* item, uint8_t authorised) {
    // Items of other types, such as channels, are not subject to either rule. add_browse_object
    // applies the same two rules while it counts seen, so a change here must be made there too, or
    // TotalMatches would no longer agree with what the pages can deliver.
    if (item->dlna_info.itemType != DMS_ITEM_FILE) return false;
    return under_albumart(item) || (!authorised && item->file_info.secured);
}

// The children a BrowseDirectChildren of this client can return.
uint32_t visible_children(cds_object* container, uint8_t authorised) {
    uint32_t n = 0;
    for (const cds_object* c = container->first_child; c; c = c->next_sibling) n++;
    // With the tree in the database, items are counted there by the same client rights, while
    // containers are still counted from the linked list above. Otherwise the in-memory item list
    // is walked.
    if (sql_cds_tree)
        return n + metaDB_getVisibleChildItemCount(get_pdirdbase(), container->id, authorised);
    for (const cds_object* it = container->next_item; it; it = it->next_item)
        if (!hidden_item(it, authorised)) n++;
    return n;
}

// The count written is that of the visible children. An empty searchable is passed as null, which
// makes didl_add_container leave the attribute out.
void write_container(buffer* didl, cds_object* c, const char* Filter) {
    didl_add_container(didl, (int32_t)c->id, GetParentID(c), (int32_t)GetVisibleChildCount(c),
                       c->restricted, c->searchable[0] ? c->searchable : nullptr, c->title,
                       c->mime_class, Filter);
}

}  // namespace

extern "C" {

// Handles one child of the walk that dbget_all_item makes. The counters belong to the caller and
// carry over from child to child: seen numbers the visible children from 1, returned counts those
// written, skipped counts the secured files withheld. RequestedCount is not known here, so the
// page length has to be kept by the walk.
void add_browse_object(cds_object* object, uint32_t* seen, uint32_t StartingIndex, buffer* didl,
                       const char* Filter, uint32_t* returned, uint8_t authorised,
                       uint32_t* skipped) {
    if (object->flags & CDS_OBJECT_CONTAINER) {
        DMS_MSG("add_browse_object(): child container(%s, Id=%d)\n", object->title, object->id);
        (*seen)++;
        if (*seen > StartingIndex) {
            write_container(didl, object, Filter);
            DMS_MSG("add_browse_object(%d): Container(%s) is added\n", *seen, object->title);
            (*returned)++;
        }
        return;
    }
    DMS_MSG("add_browse_object(): child item(%s, Id=%d)\n", object->title, object->id);
    const bool channel = object->dlna_info.itemType == DMS_ITEM_CHANNEL;
    if (!channel) {
        if (under_albumart(object)) {
            DMS_MSG("add_browse_object(): skip albumArt file(%s) under %s\n",
                    object->file_info.fullpath, albumart_path);
            // Leaves before seen is raised, so a hidden file takes up no index and StartingIndex
            // stays a position among visible children only. Album-art files are not counted in
            // skipped either.
            return;
        }
        if (!authorised) {
            if (object->file_info.secured) {
                DMS_MSG("add_browse_object(): skip secured content file(%s) for "
                        "non-authenticated client\n", object->file_info.fullpath);
                (*skipped)++;
                // As with album art, seen stays unchanged, but this case is reported through
                // skipped.
                return;
            }
            DMS_MSG("add_browse_object(): non-secured content file(%s) is available for "
                    "non-authenticated client\n", object->file_info.fullpath);
        }
    }
    (*seen)++;
    // With StartingIndex 2, the first two visible children raise seen to 1 and 2 and are bypassed;
    // the third makes it 3 and is written.
    if (*seen <= StartingIndex) {
        DMS_MSG("add_browse_object(%d < %d): Bypass item(%s)\n", *seen, StartingIndex,
                object->title);
        return;
    }
    if (channel) {
        DMS_MSG("add_browse_object(): didl_add_broadcast_item(%s)\n", object->title);
        didl_add_broadcast_item(didl, object, "1", Filter);
    } else {
        DMS_MSG("add_browse_object(): didl_add_item(%s)\n", object->title);
        didl_add_item(didl, object, object->restricted, Filter);
    }
    DMS_MSG("add_browse_object(%d > %d): item(%s) is added\n", *seen, StartingIndex, object->title);
    (*returned)++;
}

// Answers for exactly one object, so both counts are 1, and the unnamed third parameter (the
// requested count) has no effect. It takes no read guard itself: cds_browse holds one around the
// call, and another caller needs its own.
int cds_browse_metadata(cds_object* object, uint32_t, const char* Filter, CDS_RESULT* result) {
    if (!object || !result || !result->Result) return 402;
    result->NumberReturned = 1;
    result->TotalMatches = 1;
    result->UpdateID = cds_get_system_update_id();
    didl_begin(result->Result);
    if (object->flags & CDS_OBJECT_CONTAINER)
        write_container(result->Result, object, Filter);
    else if (object->dlna_info.itemType == DMS_ITEM_CHANNEL)
        didl_add_broadcast_item(result->Result, object, object->restricted, Filter);
    else
        didl_add_item(result->Result, object, object->restricted, Filter);
    didl_end(result->Result);
    return 0;
}

int cds_browse_children(cds_object* container, uint8_t authorised, uint32_t StartingIndex,
                        uint32_t RequestedCount, const char* Filter, CDS_RESULT* result) {
    DMS_MSG("cds_browse_children(): start_ind=%d, request=%d\n", StartingIndex, RequestedCount);
    // The casts refuse values above 2147483647: 4294967295 becomes -1 and gives 402.
    if (!container || !result || !result->Result || (int32_t)StartingIndex < 0 ||
        (int32_t)RequestedCount < 0)
        return 402;
    // cds_browse already holds a guard when it calls this, so guards nest here on one thread.
    dirdb_read_guard hold;
    if (RequestedCount > CDS_MAX_PAGE) {
        DMS_MSG("cds_browse_children(): change request from %d to %d\n", RequestedCount,
                CDS_MAX_PAGE);
        RequestedCount = CDS_MAX_PAGE;
    } else if (RequestedCount == 0) {
        // Zero means all children, so it is replaced by the child count. For an empty container it
        // stays 0, and the walk below is left out.
        RequestedCount = GetChildCount(container);
    }
    didl_begin(result->Result);
    uint32_t seen = 0, returned = 0, skipped = 0;
    const bool is_container = container->flags & CDS_OBJECT_CONTAINER;
    if (RequestedCount > 0 || !is_container)
        dbget_all_item(container, &seen, StartingIndex, result->Result, Filter, &returned,
                       authorised, &skipped, RequestedCount);
    // Counted separately from the page, so that a client can go on paging: of 450 visible
    // children, a first request for 200 reports NumberReturned 200 and TotalMatches 450. An object
    // that is not a container reports 0.
    result->TotalMatches = is_container ? visible_children(container, authorised) : 0;
    result->NumberReturned = returned;
    result->UpdateID = cds_get_system_update_id();
    didl_end(result->Result);
    DMS_MSG("cds_browse_children(): NumberReturned(%d), TotalMatches(%d)\n",
            result->NumberReturned, result->TotalMatches);
    return 0;
}

int cds_browse(CDS_REQUEST* request, uint8_t authorised, CDS_RESULT* result) {
    if (!request || !result || !result->Result || !request->Filter || !request->BrowseFlag)
        return 402;
    const bool metadata = strcmp(request->BrowseFlag, "BrowseMetadata") == 0;
    // BrowseMetadata is accepted only with StartingIndex 0; any flag other than the two known ones
    // is refused, both with 402.
    if (metadata ? request->StartingIndex != 0
                 : strcmp(request->BrowseFlag, "BrowseDirectChildren") != 0)
        return 402;
    // Shared for the whole walk: the scan's insertions wait, readers go on.
    dirdb_read_guard hold;
    cds_object* object = cds_lookup_object(request->ObjectID);
    if (!object) return 701;
    int rc;
    if (metadata) {
        DMS_MSG("cds_browse(): cds_browse_metadata()\n");
        rc = cds_browse_metadata(object, request->RequestedCount, request->Filter, result);
    } else {
        DMS_MSG("\ncds_browse(): cds_browse_children(%s,Id=%d)\n", object->title, object->id);
        rc = cds_browse_children(object, authorised, request->StartingIndex,
                                 request->RequestedCount, request->Filter, result);
    }
    if (rc != 0) DMS_MSG("Browse Error\n");
    // Each path after a successful lookup comes through here, failed browses included. A return
    // added in between would leave the lookup unreleased. The release also runs before the read
    // guard ends, since hold is destroyed only on return.
    dirdb_release_lookup(object);
    return rc;
}

}  // extern "C"
