/* Object lookups by id, title, index, URL and file path in both storage
 * modes, the Search walker over the container tree, the forwarders to the
 * transcoded-resource rows and the release of looked-up records. */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CDS.h"
#include "dirdbase.h"
#include "dms_msg.h"
#include "metadb.h"
#include "dirdbase_scan.h"
#include "unbuilt.h"

namespace {

/* Depth first over a container's own items, then its child containers. */
template <class Match>
cds_object* find_listed_item(cds_object* container, const Match& match)
{
    // Callers hold the tree lock for the whole recursion. A null container simply yields no match,
    // so the result of a failed container lookup can be passed straight in.
    if (!container) return nullptr;
    for (cds_object* item = container->next_item; item; item = item->next_item)
        if (match(item)) return item;
    // A match among a container's own items wins over any match deeper down, and among children
    // the earlier sibling's whole subtree is finished first. With duplicate matches, this order
    // decides which one is returned.
    for (cds_object* child = container->first_child; child; child = child->next_sibling)
        if (cds_object* found = find_listed_item(child, match)) return found;
    return nullptr;
}

bool is_container(const cds_object* obj)
{
    return obj && (obj->flags & CDS_OBJECT_CONTAINER);
}

}  // namespace

extern "C" {

// With database storage the container argument is ignored and the result is a separate record to
// hand back through dirdb_release_lookup. With list storage it is a pointer into the tree, which
// must not be freed. The guard here ends on return, so a caller that goes on using such a pointer
// needs its own read guard around both; the lock is re-entrant for this.
cds_object* search_item_byId(cds_object* container, uint32_t id)
{
    if (sql_cds_tree) return metaDB_getItemById(get_pdirdbase_context(), id);
    dirdb_read_guard hold;
    return find_listed_item(container, [id](const cds_object* item) { return item->id == id; });
}

// Compares the whole title, including case. Ownership and lifetime of the result are as for
// search_item_byId. get_ObjectFromUrl passes the tail of a URL as the title.
cds_object* get_iconItem_byTitle(cds_object* container, const char* title)
{
    if (!title) return nullptr;
    if (sql_cds_tree) return metaDB_getItemByColumnString(get_pdirdbase_context(), "title", title);
    dirdb_read_guard hold;
    return find_listed_item(container,
                            [title](const cds_object* item) { return strcmp(item->title, title) == 0; });
}

// Releases what the record holds but not the record itself; dirdb_release_lookup shows the free
// that has to follow for a heap record.
void db_freeItemPtr(cds_object* item)
{
    metaDB_freeItemPtr(item);
}

// Callers can use this after a lookup without knowing the storage mode. List items belong to the
// tree, so nothing is freed for them, and containers are skipped in both modes. Only a database
// item is freed: first its contents, then the record. The pointer must not be used afterwards.
void dirdb_release_lookup(cds_object* object)
{
    if (!object || !sql_cds_tree || is_container(object)) return;
    metaDB_freeItemPtr(object);
    free(object);
}

// The guard spans lookup and copy, so the scan thread cannot remove the object between the two.
// The copy is independent of the tree and of the storage mode, and the caller may keep it after
// the lock is gone; it has to release the copy itself.
cds_object* dirdb_copy_item_by_url(virdir_context* ctx, const char* url)
{
    dirdb_read_guard hold;
    cds_object* found = get_ObjectFromUrl(ctx, url);
    // The copy has to be finished before the release, which may free the found record together
    // with its strings.
    cds_object* copy = cds_object_copy(found);
    dirdb_release_lookup(found);
    return copy;
}

// Same pattern as dirdb_copy_item_by_url, but containers can come back as well, because
// dbget_object's result is not filtered here as it is in get_ObjectFromUrl. A caller that wants
// only items must check the flags.
cds_object* dirdb_copy_object_by_id(virdir_context* ctx, uint32_t id)
{
    if (!ctx) return nullptr;
    dirdb_read_guard hold;
    cds_object* found = dbget_object(ctx, id);
    cds_object* copy = cds_object_copy(found);
    dirdb_release_lookup(found);
    return copy;
}

void search_item_UnderContainer(void* tree, const char* context, cds_object* container,
                                buffer* didl, uint8_t authorised, int32_t start, int32_t count,
                                uint32_t* result_count, uint32_t* total)
{
    // result_count and total are running sums over the whole recursion. They are not reset here,
    // so the first caller has to set them before the call.
    if (!container || !result_count || !total) return;
    // The recursive call below can hand down a negative start once results have been counted. It
    // is raised to 0 before the comparison with index and before the cast to unsigned, where it
    // would become a huge offset.
    if (start < 0) start = 0;
    // Each recursion level takes the guard again while the outer ones still hold it, which relies
    // on the lock being re-entrant per thread.
    dirdb_read_guard hold;
    DMS_MSG("search_item_UnderContainer(): search %d items started with index(%d) from "
            "container(%s, Id=%u)------>\n",
            count, start, container->title, container->id);
    DMS_MSG("search_item_UnderContainer(): result=%u, total=%u\n", *result_count, *total);
    if (sql_cds_tree) {
        metaDB_addSearchObjectsFromContWithCount(get_pdirdbase_context(), container->id,
                                                 static_cast<uint32_t>(count), add_search_object,
                                                 static_cast<uint32_t>(start), didl, context, tree,
                                                 authorised, result_count, total);
    } else {
        /* The same page as the database pager: count items from start. */
        int32_t index = 0, paged = 0;
        // A count of 0 means no limit. paged counts the items handed to the callback, whether or
        // not the callback accepts them. With start 2, count 3 and six items, indexes 0 and 1 are
        // skipped, 2, 3 and 4 are handed over, and the loop stops before 5.
        for (cds_object* item = container->next_item; item && (count == 0 || paged < count);
             item = item->next_item, ++index) {
            if (index < start) continue;
            add_search_object(didl, context, item, tree, authorised, static_cast<uint32_t>(count),
                              result_count, total);
            ++paged;
        }
    }
    // The containers are walked through their in-memory links in both storage modes; only the
    // items come from the database in the other branch.
    for (cds_object* child = container->first_child; child; child = child->next_sibling) {
        DMS_MSG("search_item_UnderContainer(): check container(%s, Id=%u)\n", child->title,
                child->id);
        int32_t done = static_cast<int32_t>(*result_count);
        /* The callback compares the running result count with the count it is
         * given, so children get the whole requested count, not what is left
         * of it (that would stop the page short). */
        search_item_UnderContainer(tree, context, child, didl, authorised, start - done, count,
                                   result_count, total);
        DMS_MSG("search_item_UnderContainer(): return from container(%s, Id=%u)\n", child->title,
                child->id);
    }
    DMS_MSG("search_item_UnderContainer(): search %d items started with index(%d) from "
            "container(%s, Id=%u)<------\n",
            count, start, container->title, container->id);
}

// A container's own items take the first indexes: with 3 items, index 1 is its second item, while
// index 4 is passed to a child as 1. Ownership of the result depends on the storage mode as for
// search_item_byId.
cds_object* search_itemUnderContainer(cds_object* container, int index)
{
    if (!container) return nullptr;
    dirdb_read_guard hold;
    int n = 0;
    if (sql_cds_tree) {
        virdir_context* ctx = get_pdirdbase_context();
        // A negative index would turn into a very large unsigned offset in the query, so the
        // database is not asked. In the list branch no test is needed, as n starts at 0 and cannot
        // equal it.
        if (index >= 0)
            if (cds_object* found =
                    metaDB_getItemFromContWithIndex(ctx, container->id, static_cast<uint32_t>(index)))
                return found;
        // Gives n the meaning it has after the list loop, the number of this container's own
        // items, so the descent below works the same in both modes.
        n = static_cast<int>(metaDB_getChildItemCount(ctx, container->id));
    } else {
        for (cds_object* item = container->next_item; item; item = item->next_item, ++n)
            if (n == index) return item;
    }
    for (cds_object* child = container->first_child; child; child = child->next_sibling)
        if (cds_object* found = search_itemUnderContainer(child, index - n)) return found;
    return nullptr;
}

// These three forwarders go straight to the database through the context's handle, whatever
// sql_cds_tree says, and take no tree lock. An id of 0 counts as missing, and the 0 returned then
// cannot be told from a count of no rows.
int get_mediaResCount(virdir_context* ctx, int media_id)
{
    DMS_MSG("get_mediaResCount(): media_id=%d\n", media_id);
    if (!ctx || media_id == 0) {
        printf("get_mediaResCount(): virdir_context/res_id is NULL!\n");
        return 0;
    }
    return metaDB_getMediaResCount(ctx->metaDB_sql_handle, media_id);
}

// Only ctx and media_id are checked; current_res_media_id is passed on as it is. The 0 returned
// for bad arguments is also an id that get_mediaResByResId refuses, so a caller should test for it
// before fetching the row.
int get_mediaResNextId(virdir_context* ctx, int media_id, int current_res_media_id)
{
    DMS_MSG("get_mediaResNextId(): media_id=%d, current_res_media_id=%d\n", media_id,
            current_res_media_id);
    if (!ctx || media_id == 0) {
        printf("get_mediaResNextId(): virdir_context/media_id is NULL!\n");
        return 0;
    }
    return metaDB_getMediaResNextId(ctx->metaDB_sql_handle, media_id, current_res_media_id);
}

// With bad arguments the function returns without touching url, mime_protocol or resolution, so
// callers should set those pointers to NULL beforehand.
void get_mediaResByResId(virdir_context* ctx, int res_media_id, char** url, char** mime_protocol,
                         char** resolution)
{
    if (!ctx || res_media_id == 0) {
        printf("get_mediaResByResId(): virdir_context/res_media_id is NULL!\n");
        return;
    }
    metaDB_getMediaResByResId(ctx->metaDB_sql_handle, res_media_id, url, mime_protocol, resolution);
}

// Two kinds of URL are understood: one carrying an item id, and an icon URL resolved by title. An
// id of 0 means that the URL has none. Only items are returned; a container counts as not found.
// With list storage the result points into the tree, so hold a read guard while using it or take a
// copy through dirdb_copy_item_by_url.
cds_object* get_ObjectFromUrl(virdir_context* ctx, const char* url)
{
    if (!url || !ctx) return nullptr;
    dirdb_read_guard hold;
    cds_object* obj = nullptr;
    if (uint32_t id = getFileItemIdFromUrl(url)) {
        obj = dbget_object(ctx, id);
    } else {
        const char* icon = nullptr;
        // Keeps the last "icon" in the URL, because the text from there to the end must equal an
        // item title. For "/icons/icon_a.png" the first hit gives "icons/icon_a.png" and the last
        // gives "icon_a.png".
        for (const char* p = strstr(url, "icon"); p; p = strstr(p + 1, "icon")) icon = p;
        if (!icon) {
            DMS_MSG("get_ObjectFromUrl(): Malicious URL(%s)\n", url);
            return nullptr;
        }
        obj = get_iconItem_byTitle(ctx->DirRoot, icon);
        if (!obj) {
            DMS_MSG("get_ObjectFromUrl(): Give up for not DMS icon file(%s)!\n", url);
            return nullptr;
        }
    }
    // Returning without a release loses nothing for a container, since dirdb_release_lookup leaves
    // containers alone anyway.
    if (!obj || is_container(obj)) return nullptr;
    DMS_MSG("get_ObjectFromUrl(): return object(%s)\n", obj->title);
    return obj;
}

char* get_PlaylistFromUrl(virdir_context* ctx, const char* path, char* type, int* length)
{
    if (!ctx || !path) return nullptr;
    char scheme[5] = "", host[30] = "", rest[90] = "";
    int port = 0;
    // Each width is one less than its buffer, leaving room for the terminator. Scheme, host and
    // port must all be read, so a base URL without an explicit port gives NULL; the remainder is
    // optional and not used.
    if (sscanf(ctx->BroadcastHttpBaseURL, "%4[^:]://%29[^:]:%6d/%89s", scheme, host, &port, rest) < 3)
        return nullptr;
    char url[127];
    snprintf(url, sizeof url, "%s://%s:%d%s", scheme, host, port, path);
    char* body = metaDB_getPlaylistContent(ctx, url, type, length);
    DMS_MSG("get_PlaylistFromUrl(): return %d bytes content\n", length ? *length : 0);
    return body;
}

}  // extern "C"

namespace {

/* The top container of a class, or NULL with the caller's message. */
cds_object* top_container(virdir_context* ctx, const char* mime_class, const char* caller)
{
    cds_object* top = get_topContainer_from_itemClass(ctx->DirRoot, mime_class);
    if (!top) printf("%s(): Can't find the top container of class(%s)\n", caller, mime_class);
    return top;
}

// Empty parts are dropped, so "/a//b/" gives "a" and "b", and a path of slashes alone gives an
// empty list. The loop ends because pos becomes size + 1 after the last part.
std::vector<std::string> split_path(const std::string& path)
{
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string::npos) slash = path.size();
        if (slash > pos) parts.push_back(path.substr(pos, slash - pos));
        pos = slash + 1;
    }
    return parts;
}

cds_object* child_named(cds_object* parent, const std::string& name)
{
    char title[CDS_TITLE_CAP];
    // The path part goes through dirdb_container_title first, so titles are compared in their
    // converted form, limited to CDS_TITLE_CAP, and not with the raw folder name. If several
    // children share the title, the first one is returned.
    dirdb_container_title(title, sizeof title, name.c_str());
    for (cds_object* child = parent->first_child; child; child = child->next_sibling)
        if (strcmp(child->title, title) == 0) return child;
    return nullptr;
}

constexpr size_t kMaxPath = CDS_FILE_PATH_CAP - 1;  // the system's path limit

}  // namespace

extern "C" {

// Looks only at items directly under the class's top container, so it gives NULL when the folder
// structure is mapped. With database storage the class merely has to have a top container; the URL
// alone then decides, and the result is a record to release.
cds_object* GetObjectByUrlAndClass(virdir_context* ctx, const char* url, const char* mime_class)
{
    if (!ctx || !url || !mime_class) {
        printf("GetObjectByUrlAndClass(): virdir_context/url/mime_class is NULL!\n");
        return nullptr;
    }
    dirdb_read_guard hold;
    cds_object* top = top_container(ctx, mime_class, "GetObjectByUrlAndClass");
    if (!top || map_folder_structure) return nullptr;
    if (sql_cds_tree) return get_ObjectFromUrl(ctx, url);
    for (cds_object* item = top->next_item; item; item = item->next_item)
        if (strcmp(item->file_info.url, url) == 0) return item;
    return nullptr;
}

// Finds the container that holds, or would hold, the object at path. With mapped folders,
// "/mnt/tv/a.ts" goes from the top to "mnt" and "tv" and returns "tv", as "a.ts" matches no
// container. "/mnt/tv" with an existing "tv" returns "mnt". A missing folder before the last part
// gives NULL, so parents must be created before their contents.
cds_object* getParentContainerByFullpathFromItemClass(virdir_context* ctx, const char* path,
                                                      const char* mime_class)
{
    if (!ctx || !path || !mime_class) return nullptr;
    if (strlen(path) > kMaxPath) {
        DMS_MSG("getParentContainerByFullpathFromItemClass(): path of %zu characters is too long, "
                "skipped\n",
                strlen(path));
        return nullptr;
    }
    dirdb_read_guard hold;
    cds_object* top = top_container(ctx, mime_class, "getParentContainerByFullpathFromItemClass");
    // Without folder mapping the items sit directly under the class's top container, which is then
    // the parent for each path. A path with a single part leads to the same answer.
    if (!top || !map_folder_structure) return top;
    std::vector<std::string> parts = split_path(path);
    if (parts.size() <= 1) return top;
    cds_object* current = top;
    for (size_t i = 0; i < parts.size(); ++i) {
        cds_object* match = child_named(current, parts[i]);
        if (!match && i + 1 < parts.size()) {
            DMS_MSG("getParentContainerByFullpathFromItemClass(): Can't match title under "
                    "container(%s,Id=%u) before the last entry is processed, the parent of %s "
                    "doesn't exist\n",
                    current->title, current->id, path);
            return nullptr;
        }
        if (!match) return current;          /* the path names a new object */
        if (i + 1 == parts.size()) return current; /* an existing folder: its parent */
        current = match;
    }
    return current;
}

// Walks the in-memory lists in either storage mode; getItemByFullpath goes to the database before
// it would get here. The path must match byte for byte, without any normalising. The result points
// into the tree and is valid only while the caller holds a read guard.
cds_object* getItemByFullpathFromItemClass(virdir_context* ctx, const char* path,
                                           const char* mime_class)
{
    if (!ctx || !path || !mime_class) return nullptr;
    if (strlen(path) > kMaxPath) {
        DMS_MSG("getItemByFullpathFromItemClass(): path of %zu characters is too long, skipped\n",
                strlen(path));
        return nullptr;
    }
    dirdb_read_guard hold;
    cds_object* top = get_topContainer_from_itemClass(ctx->DirRoot, mime_class);
    if (!top) {
        DMS_MSG("getItemByFullpathFromItemClass(): Can't find container for %s\n", path);
        return nullptr;
    }
    /* Items are told apart by their whole path: titles repeat across folders
     * and tags may retitle a file. */
    cds_object* found = find_listed_item(top, [path](const cds_object* item) {
        return strcmp(item->file_info.fullpath, path) == 0;
    });
    if (!found)
        DMS_MSG("getItemByFullpathFromItemClass(): Can't find sub-item(%s) under "
                "container(%s,Id=%u)\n",
                path, top->title, top->id);
    return found;
}

// Tries video, then audio, then pictures, and the first hit ends the search. With database storage
// one query by full path replaces all this, and the record has to be released by the caller.
cds_object* getItemByFullpath(virdir_context* ctx, const char* path)
{
    if (!ctx || !path) return nullptr;
    if (sql_cds_tree) return metaDB_getItemByColumnString(ctx, "fullpath", path);
    static const struct {
        const char* mime_class;
        const char* found;
    } classes[] = {
        {"object.item.videoItem", "getItemByFullpath(): find a video item\n"},
        {"object.item.audioItem.musicTrack", "getItemByFullpath(): find a audio item\n"},
        {"object.item.imageItem.photo", "getItemByFullpath(): find a photo item\n"},
    };
    // Held across all three searches, so they see the same state of the tree; the guards taken
    // inside each search nest in this one.
    dirdb_read_guard hold;
    for (const auto& c : classes) {
        if (cds_object* item = getItemByFullpathFromItemClass(ctx, path, c.mime_class)) {
            DMS_MSG("%s", c.found);
            return item;
        }
    }
    DMS_MSG("getItemByFullpath(): Can't find an item\n");
    return nullptr;
}

}  // extern "C"
