/* ContentDirectory Search: evaluation of the parsed criteria on objects, the
 * choice of start container and object kinds from a class test that every
 * match must pass, and the walk that writes one page of matches (containers
 * first, then items) and counts them all. */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CDS.h"
#include "CDS_criteria.h"
#include "CDS_search_walk.h"
#include "dirdbase.h"
#include "dms_msg.h"
#include "metadb.h"

namespace {

// Item rows are read in chunks, so that no chunk holds many records at once.
constexpr uint32_t kRowChunk = 256;

// A null s is no match, so steer() can pass on the null that required_class() gives when no class
// is certain.
bool starts_with(const char* s, const char* prefix) {
    return s && strncmp(s, prefix, strlen(prefix)) == 0;
}

// Walks the tree depth first and stops as soon as the left side decides. Any operator other than
// "and" is taken as "or", and a missing node counts as not matched.
int eval_node(cds_object* object, const searchExp* node) {
    if (!node) return 0;
    if (!node->logical) return evaluate_relExp(object, node->rel);
    int left = eval_node(object, node->lnode);
    if (strcmp(node->op, "and") == 0) return left && eval_node(object, node->rnode);
    return left || eval_node(object, node->rnode);
}

// Tells whether an item must stay out of both the page and the total. secured_skip is set only
// when the secured flag was the reason, not for a file under albumart_path.
bool hidden_file(const cds_object* item, uint8_t authorised, bool* secured_skip) {
    *secured_skip = false;
    if (item->dlna_info.itemType != DMS_ITEM_FILE) return false;
    if (albumart_path && *albumart_path &&
        strncmp(item->file_info.fullpath, albumart_path, strlen(albumart_path)) == 0)
        return true;
    if (!authorised) {
        if (item->file_info.secured) {
            DMS_MSG("add_search_object(item): skip secured content file(%s) for "
                    "non-authenticated client\n", item->file_info.fullpath);
            *secured_skip = true;
            return true;
        }
        DMS_MSG("add_search_object(item): non-secured content file(%s) is available for "
                "non-authenticated client\n", item->file_info.fullpath);
    }
    return false;
}

// Criteria are tested before the duplicate check, so an object that fails them never marks its
// file as seen. A null root, left by a "*" search, lets everything through.
void offer(SearchWalk* w, cds_object* object) {
    if (w->root && !eval_node(object, w->root)) return;
    bool file = !(object->flags & CDS_OBJECT_CONTAINER) &&
                object->dlna_info.itemType == DMS_ITEM_FILE;
    // Items whose URLs name the same file share this id and so count once; 0 makes
    // search_count_match() use the item's own id.
    uint32_t named = file ? getFileItemIdFromUrl(object->file_info.url) : 0;
    if (!search_count_match(w, file, named, object->id, w->returned)) return;
    didl_add_object(w->didl, object, object->restricted, w->Filter);
    w->returned++;
}

void offer_item(SearchWalk* w, cds_object* item) {
    bool secured;
    if (hidden_file(item, w->authorised, &secured)) return;
    offer(w, item);
}

// Database pager callback: the criteria word carries the walk.
void walk_item_row(buffer*, const char*, cds_object* item, void* walk, uint8_t, uint32_t,
                   uint32_t*, uint32_t*) {
    SearchWalk* w = static_cast<SearchWalk*>(walk);
    // Counts every row delivered, even one that is then hidden or unmatched, because walk_items()
    // pages by this number. Counting only matches would make a full chunk look short and end the
    // walk early.
    w->rows++;
    offer_item(w, item);
}

// Goes depth first, each container before those below it; the start container itself is not
// offered. It carries on after the page is full, since the total needs every match.
void walk_containers(SearchWalk* w, cds_object* container) {
    for (cds_object* c = container->first_child; c; c = c->next_sibling) {
        offer(w, c);
        walk_containers(w, c);
    }
}

void walk_items(SearchWalk* w, cds_object* container) {
    if (sql_cds_tree) {
        uint32_t unused_r = 0, unused_t = 0;
        // The step adds the rows of the chunk just read, before the body resets the counter. With
        // 600 rows the offsets are 0, 256 and 512, and the last chunk of 88 ends the loop; with
        // exactly 512, an empty third chunk does.
        for (uint32_t offset = 0; ; offset += w->rows) {
            w->rows = 0;
            metaDB_addSearchObjectsFromContWithCount(get_pdirdbase(), container->id, kRowChunk,
                                                     walk_item_row, offset, w->didl, w->Filter, w,
                                                     w->authorised, &unused_r, &unused_t);
            if (w->rows < kRowChunk) break;
        }
    } else {
        for (cds_object* it = container->next_item; it; it = it->next_item)
            offer_item(w, it);
    }
    for (cds_object* c = container->first_child; c; c = c->next_sibling)
        walk_items(w, c);
}

// The value of a class test (= or derivedfrom) that every match passes: the
// root itself or a leaf reached through "and" nodes only; NULL when none.
const char* required_class(const searchExp* node) {
    if (!node) return nullptr;
    if (!node->logical) {
        const relExp* r = node->rel;
        bool cls = r && strcmp(r->property, "upnp:class") == 0 &&
                   (strcmp(r->op, "=") == 0 || strcmp(r->op, "derivedfrom") == 0);
        // The pointer is borrowed from the parsed relExp, so it must not be used after
        // free_relExp_list().
        return cls ? r->property_value : nullptr;
    }
    // Under "or" a match may satisfy just the other side, so neither class is certain. Under "and"
    // both hold, so the first one found will do.
    if (strcmp(node->op, "and") != 0) return nullptr;
    const char* left = required_class(node->lnode);
    return left ? left : required_class(node->rnode);
}

bool all_supported(const relExp* rels) {
    for (const relExp* r = rels; r; r = r->next)
        if (!cds_search_rel_supported(r)) return false;
    return true;
}

// Where to start and what to search, from the class every match must have.
cds_object* steer(cds_object* container, const char* cls, bool* containers, bool* items) {
    *containers = *items = true;
    // This test minds case although the criteria do not. A class written "Object.Item" simply
    // falls through to the search of both kinds, which is wider but loses nothing.
    if (starts_with(cls, "object.container")) {
        *items = false;
        return container;
    }
    if (!starts_with(cls, "object.item")) {
        DMS_MSG("cds_search_objects(): no criterion matched for upnp:class, search both "
                "container and class\n");
        return container;
    }
    *containers = false;
    // Only a search from the root is moved to a narrower start; a search below it keeps the
    // container the client chose.
    if (container->parent || container->id != ROOT_CONTAINER_ID) return container;
    const char* top = nullptr;
    if (starts_with(cls, "object.item.videoItem.videoBroadcast"))
        top = "object.item.videoItem.videoBroadcast";
    else if (starts_with(cls, "object.item.audioItem"))
        top = "object.item.audioItem.musicTrack";
    else if (starts_with(cls, "object.item.imageItem.photo"))
        top = "object.item.imageItem.photo";
    // A class broader than the ones above, such as "object.item.videoItem", has no single top
    // container and is searched from the root.
    if (!top) return container;
    cds_object* start = get_topContainer_from_itemClass(container, top);
    return start ? start : container;
}

bool match_all(const char* criteria) {
    while (*criteria == ' ' || (*criteria >= 9 && *criteria <= 13)) criteria++;
    // Measured after the leading blanks are skipped, so an all-blank text gives 0 and the loop
    // never reads before its start. " *\r\n" trims to "*" and matches.
    size_t n = strlen(criteria);
    while (n && (criteria[n - 1] == ' ' || (criteria[n - 1] >= 9 && criteria[n - 1] <= 13))) n--;
    return n == 1 && criteria[0] == '*';
}

}  // namespace

// Counts one match and tells whether it belongs on the page. With skip 10 and count 5, matches 11
// to 15 are written and later ones only raise the total. A file already in w->files is neither
// counted nor written.
bool search_count_match(SearchWalk* w, bool file_item, uint32_t named, uint32_t id,
                        uint32_t taken) {
    if (file_item && !w->files.insert(named ? named : id).second) return false;
    w->matched++;
    return w->matched > w->skip && taken < w->count;
}

extern "C" {

// Without a tree the answer is 0, whereas offer() and add_search_object() take a null root as
// matching everything.
int evaluate_searchExp_list(cds_object* object, searchExp* list) {
    return eval_node(object, searchExp_root(list));
}

void add_search_object(buffer* didl, const char* Filter, cds_object* item, void* list,
                       uint8_t authorised, uint32_t count, uint32_t* result_count,
                       uint32_t* total_count) {
    bool secured;
    if (!item || hidden_file(item, authorised, &secured)) return;
    searchExp* root = searchExp_root(static_cast<searchExp*>(list));
    if (root && !eval_node(item, root)) {
        DMS_MSG("add_search_object(item): skip not matched file(%s)\n", item->title);
        return;
    }
    DMS_MSG("add_search_object(item): %s is matched\n", item->title);
    // A count of 0 means no limit here. The total grows even when the page is full.
    if (count == 0 || *result_count < count) {
        didl_add_object(didl, item, item->restricted, Filter);
        (*result_count)++;
    }
    (*total_count)++;
}

// Adds to the caller's counters instead of setting them, so they must be initialised. It writes
// only the objects, without didl_begin() or didl_end(), and a negative start is taken as 0.
void search_container_UnderContainer(buffer* didl, const char* Filter, cds_object* container,
                                     searchExp* list, uint8_t authorised, int start, int count,
                                     int* result_count, int* total_count) {
    if (!container || !result_count || !total_count || count <= 0) return;
    SearchWalk w{searchExp_root(list), didl, Filter, authorised, (uint32_t)(start > 0 ? start : 0),
                 (uint32_t)count};
    dirdb_read_guard hold;
    walk_containers(&w, container);
    *result_count += (int)w.returned;
    *total_count += (int)w.matched;
}

int cds_search_objects(cds_object* container, uint8_t authorised, const char* criteria,
                       const char* Filter, uint32_t StartingIndex, uint32_t RequestedCount,
                       const char*, CDS_RESULT* result) {
    if (!container || !result || !result->Result || !criteria) {
        puts("cds_search_objects(): No object found or NULL parameters!");
        return 402;
    }
    uint32_t count = RequestedCount;
    if (count == 0) {
        count = 1000;
        DMS_MSG("cds_search_objects(): No request_count is provided, use %d as the default "
                "count\n", count);
    }
    // Comes after the default is filled in, so that the default obeys the page limit too.
    if (count > CDS_MAX_PAGE) {
        DMS_MSG("cds_search_objects():change request from %d to %d\n", count, CDS_MAX_PAGE);
        count = CDS_MAX_PAGE;
    }
    SearchWalk w{nullptr, result->Result, Filter, authorised, StartingIndex, count};
    relExp* rels = nullptr;
    cds_object* start = container;
    bool containers = true, items = true;
    int rc = 0;
    if (match_all(criteria)) {
        DMS_MSG("cds_search_objects(): return all objects under the container(%s)\n",
                container->title);
    } else if (cds_parse_criteria(criteria, &rels, &w.root) != 0) {
        DMS_MSG("cds_search_objects(): no relExp is found!\n");
        rc = 708;
    } else {
        // Evaluation and required_class() both work downwards, so they need the top of the tree,
        // not whichever node the parser handed back.
        w.root = searchExp_root(w.root);
        if (!all_supported(rels)) rc = 708;
        else start = steer(container, required_class(w.root), &containers, &items);
    }
    // w.root now points at the top of the tree, which need not be the head of the list; freeing
    // has to start from the head.
    searchExp* list = w.root;
    while (list && list->prev) list = list->prev;
    // Runs for rejected criteria too, so a 708 still leaves a begun and ended result with zero
    // counts.
    didl_begin(result->Result);
    if (rc == 0) {
        dirdb_read_guard hold;
        // Both walks share w, so StartingIndex runs on from containers into items. With 30
        // matching containers, index 25 and count 10, the page holds the last 5 containers and the
        // first 5 items.
        if (containers) walk_containers(&w, start);
        // The fallback goes on with the same w, so search_items_by_sql() must have counted nothing
        // when it returns false. One snapshot keeps the row offsets steady between chunks.
        if (items && !sql_cds_tree) walk_items(&w, start);
        else if (items && !search_items_by_sql(&w, start))
            metadb::in_one_snapshot(get_pdirdbase(), [&] { walk_items(&w, start); });
    }
    didl_end(result->Result);
    result->NumberReturned = w.returned;
    result->TotalMatches = w.matched;
    result->UpdateID = cds_get_system_update_id();
    free_searchExp_list(list);
    free_relExp_list(rels);
    return rc;
}

// The search criteria arrive in request->BrowseFlag.
int cds_search(CDS_REQUEST* request, uint8_t authorised, CDS_RESULT* result) {
    if (!request || !result) {
        puts("cds_search(): VL_UPNP_E_INVALID_ARG1");
        return 402;
    }
    if (!request->BrowseFlag || !request->Filter) {
        puts("cds_search(): VL_UPNP_E_INVALID_ARG2");
        return 402;
    }
    if (!result->Result) {
        puts("cds_search(): VL_UPNP_E_INVALID_ARG3");
        return 402;
    }
    // Held until return, so it covers the lookup and its release. cds_search_objects() takes
    // another guard meanwhile, so guards must be able to nest in one thread.
    dirdb_read_guard hold;
    cds_object* object = cds_lookup_object(request->ObjectID);
    if (!object) return 600;
    int rc = 0;
    if (object->flags & CDS_OBJECT_CONTAINER) {
        rc = cds_search_objects(object, authorised, request->BrowseFlag, request->Filter,
                                request->StartingIndex, request->RequestedCount,
                                request->SortCriteria, result);
    } else {  // an item has nothing under it
        didl_begin(result->Result);
        didl_end(result->Result);
        result->NumberReturned = result->TotalMatches = 0;
        result->UpdateID = cds_get_system_update_id();
    }
    if (rc != 0) DMS_MSG("Search Error\n");
    // Pairs with cds_lookup_object(). Errors from the search are kept in rc rather than returned
    // at once, so that this line is reached.
    dirdb_release_lookup(object);
    return rc;
}

}  // extern "C"
