/* The query layer Browse and Search use over the directory database: object
 * by id, the BrowseDirectChildren walk (containers first, then items from the
 * item lists or the media database), the n-th child, the server's source
 * protocol list, and the registration of a finished recording. */
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "CDS.h"
#include "dirdbase.h"
#include "dirdbase_scan.h"
#include "dms_msg.h"
#include "metadb.h"

namespace {

bool is_container(const cds_object* o) { return o->flags & CDS_OBJECT_CONTAINER; }

// The container whose item rows the pager is handing over on this thread.
thread_local uint32_t paged_container = 0;

// Rows read back carry no parent link: they hang under the container being
// paged, so the writer needs no lookup per row for their parentID.
void browse_row(cds_object* object, uint32_t* seen, uint32_t StartingIndex, buffer* didl,
                const char* Filter, uint32_t* returned, uint8_t authorised, uint32_t* skipped) {
    if (!object->parent && object->parent_id <= 0) object->parent_id = (int32_t)paged_container;
    add_browse_object(object, seen, StartingIndex, didl, Filter, returned, authorised, skipped);
}

}  // namespace

extern "C" {

cds_object* dbget_object(virdir_context* ctx, uint32_t id) {
    if (!ctx || !ctx->DirRoot) return nullptr;
    dirdb_read_guard hold;
    // Item ids are taken from FIRST_ITEM_OBJECT_ID up, containers' below it:
    // an item is looked up without walking every container first.
    if (id >= FIRST_ITEM_OBJECT_ID)
        if (cds_object* item = search_item_byId(ctx->DirRoot, id)) return item;
    cds_object* found = get_container(ctx->DirRoot, id);
    if (found) {
        DMS_MSG("dbget_object():Return the container object\n");
        return found;
    }
    if (id >= FIRST_ITEM_OBJECT_ID) return nullptr;
    found = search_item_byId(ctx->DirRoot, id);
    DMS_MSG("dbget_object():Return the item object\n");
    return found;
}

void dbget_all_item(cds_object* container, uint32_t* seen, uint32_t StartingIndex, buffer* didl,
                    const char* Filter, uint32_t* returned, uint8_t authorised, uint32_t* skipped,
                    uint32_t RequestedCount) {
    if (!container) return;
    if (!is_container(container)) {
        printf("dbget_all_item(): pcont(%p,%s) is not a container\n", (void*)container,
               container->title);
        return;
    }
    dirdb_read_guard hold;
    DMS_MSG("dbget_all_item(container): To get %d childs started with %d from the "
            "container(%s,Id=%d)\n", RequestedCount, StartingIndex, container->title, container->id);
    uint32_t position = 0;
    for (cds_object* c = container->first_child; c; c = c->next_sibling, position++) {
        DMS_MSG("dbget_all_item(%d>=%d?): sub-container(%s,Id=%d)\n", position, StartingIndex,
                c->title, c->id);
        add_browse_object(c, seen, StartingIndex, didl, Filter, returned, authorised, skipped);
        if (*returned == RequestedCount) {
            DMS_MSG("dbget_all_item(): return only %d containers\n", *returned);
            return;
        }
    }
    DMS_MSG("dbget_all_item(item): To get %d childs started with index(%d) from the "
            "container(%s,Id=%d)\n", RequestedCount, position, container->title, container->id);
    if (sql_cds_tree) {
        // The pager pages the item rows alone: skip the containers counted above.
        uint32_t offset = StartingIndex > position ? StartingIndex - position : 0;
        paged_container = container->id;
        metaDB_addObjectsFromContWithCount(get_pdirdbase(), container->id, RequestedCount,
                                           browse_row, seen, offset, didl, Filter, returned,
                                           authorised, skipped);
    } else {
        for (cds_object* it = container->next_item; it; it = it->next_item) {
            DMS_MSG("dbget_all_item(%d>=%d?): item(%s,Id=%d)\n", *seen, StartingIndex, it->title,
                    it->id);
            add_browse_object(it, seen, StartingIndex, didl, Filter, returned, authorised,
                              skipped);
            if (*returned == RequestedCount) {
                DMS_MSG("dbget_all_item(): The request is provided, %d objects are returned\n",
                        *returned);
                break;
            }
        }
    }
    DMS_MSG("dbget_all_item(): End of browsing the container(%s,Id=%d), %d objects returned\n",
            container->title, container->id, *returned);
}

cds_object* dbget_item_from_cont(cds_object* container, uint32_t index) {
    if (!container) return nullptr;
    if (!is_container(container)) {
        printf("dbget_item_from_cont(): pcont(%s,Id=%d) is not a container\n", container->title,
               container->id);
        return nullptr;
    }
    dirdb_read_guard hold;
    DMS_MSG("dbget_item_from_cont(): To get child(index=%d) from the container(%s,Id=%d)\n",
            index, container->title, container->id);
    uint32_t n = 0;
    for (cds_object* c = container->first_child; c; c = c->next_sibling, n++)
        if (n == index) {
            DMS_MSG("dbget_item_from_cont(): return this sub-container(%s,Id=%d)\n", c->title,
                    c->id);
            return c;
        }
    if (sql_cds_tree) {
        DMS_MSG("dbget_item_from_cont(sql_cds_tree): To get child(index=%d) from the "
                "container(%s,Id=%d)\n", index, container->title, container->id);
        return metaDB_getItemFromContWithIndex(get_pdirdbase(), container->id, index - n);
    }
    for (cds_object* it = container->next_item; it; it = it->next_item, n++)
        if (n == index) {
            DMS_MSG("dbget_item_from_cont(): return this sub-item(%s,Id=%d)\n", it->title, it->id);
            return it;
        }
    DMS_MSG("dbget_item_from_cont(): End of searching the container(%s,Id=%d)\n",
            container->title, container->id);
    return nullptr;
}

cds_object* dbget_search_item(cds_object* container, void*, void*, uint32_t index) {
    if (!container) return nullptr;
    dirdb_read_guard hold;
    uint32_t n = 0;
    for (cds_object* it = container->next_item; it; it = it->next_item, n++)
        if (n == index) return it;
    return nullptr;
}

const char* dbget_src_protocol_string(virdir_context* ctx) {
    if (!ctx || !ctx->src_protocol_list || !ctx->src_protocol_list->data ||
        !ctx->src_protocol_list->len)
        return nullptr;
    return ctx->src_protocol_list->data;
}

}  // extern "C"
