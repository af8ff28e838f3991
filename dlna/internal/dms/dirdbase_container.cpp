/* The allocation list that owns in-memory objects, the container tree
 * (creation, ids, classes, look-up, removal) and the placing of items under
 * containers in both storage modes. Mutations take the tree lock. */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dirdbase.h"
#include "dms_msg.h"
#include "metadb.h"
#include "dirdbase_folder.h"
#include "dirdbase_pages.h"
#include "dirdbase_scan.h"
#include "unbuilt.h"
#include "vdlna_dms.h"

namespace {

// Keeps containers as a tree of first_child and next_sibling links under ctx->DirRoot, while a
// separate allocation list owns the records. A container is recorded in that list before it is
// linked into the tree; removal runs the other way, unlinking first and then destroying the record
// through remove_item_from_freelist. Without sql_cds_tree, items hang on their container's
// next_item chain; with it they are database rows, and memory keeps the container's item_count.
// Functions here call one another while holding the tree lock, so the guards have to nest on one
// thread.
const char* class_for_id(uint32_t id)
{
    // The id alone decides the class, so choosing an id for a container also chooses how it is
    // announced: 68 lies in 67..70 and gives channelGroup.
    if (id >= FIRST_CHANNEL_GROUP_ID && id <= LAST_CHANNEL_GROUP_ID)
        return "object.container.channelGroup";
    if (id >= FIRST_USER_CONTAINER_ID && id <= LAST_STORAGE_FOLDER_ID)
        return "object.container.storageFolder";
    if (id == PLAYLIST_CONTAINER_ID) return "object.container.album.musicAlbum";
    return "object.container";
}

// The music container qualifies by its own id, other containers only as direct children of the
// four music branches. A grandchild does not inherit the mark.
bool searchable_under(const cds_object* parent, uint32_t id)
{
    if (id == MUSIC_CONTAINER_ID) return true;
    if (!parent) return false;
    uint32_t p = parent->id;
    return p == MUSIC_CONTAINER_ID || p == GENRE_CONTAINER_ID || p == ARTIST_CONTAINER_ID ||
           p == ALBUM_CONTAINER_ID;
}

// The count is unsigned: taking one from 0 would wrap to 4294967295, so it stays at 0.
void decrement_count(cds_object* container)
{
    if (container->container.item_count > 0) --container->container.item_count;
}

// Depth first: a child is tested, then its whole subtree, then its next sibling. The start node
// itself is not tested, which is why get_container compares the root beforehand. No lock is taken
// here, so the caller must hold one.
cds_object* find_container(cds_object* node, uint32_t id)
{
    for (cds_object* child = node->first_child; child; child = child->next_sibling) {
        if (child->id == id) return child;
        if (cds_object* found = find_container(child, id)) return found;
    }
    return nullptr;
}

}  // namespace

extern "C" {

// Escapes first and cuts afterwards, so the limit counts escaped characters. Folder look-up runs
// raw names through this same function; changing the form here without rebuilding the tree would
// make existing containers unfindable by title.
void dirdb_container_title(char* out, size_t cap, const char* raw)
{
    char* escaped = xml_encode(raw ? raw : "");
    size_t limit = cap < CDS_TITLE_CAP - 1 ? cap : CDS_TITLE_CAP - 1; /* 254 characters */
    // A failed escape stores an empty title instead of passing null on; free accepts the null
    // pointer.
    dirdb_copy_cut(out, limit, escaped ? escaped : "");
    free(escaped);
}

// Appends at the tail, so the list keeps the order of recording and the object recorded first
// stays at the head, where remove_item_from_freelist refuses to remove it.
void add_to_free_list(virdir_context* ctx, cds_object* object)
{
    if (!ctx || !object) return;
    auto* node = static_cast<free_list_node*>(calloc(1, sizeof(free_list_node)));
    if (!node) {
        DMS_MSG("%s:%s:%d", "Failed To Allocate Memory", __FILE__, __LINE__);
        return;
    }
    node->object = object;
    dirdb_write_guard hold;
    if (!ctx->free_list) {
        ctx->free_list = node;
    } else {
        free_list_node* tail = ctx->free_list_tail;
        // Without a remembered tail the last node is found by walking from the head; otherwise
        // appending costs the same however long the list is.
        if (!tail) {
            tail = ctx->free_list;
            while (tail->next) tail = tail->next;
        }
        tail->next = node;
    }
    ctx->free_list_tail = node;
    ++ctx->free_list_count;
}

// Destroys the object along with its list node, so callers must have unlinked it from the tree or
// item chain before, and must not use the pointer afterwards.
void remove_item_from_freelist(virdir_context* ctx, cds_object* object)
{
    if (!ctx) return;
    dirdb_write_guard hold;
    free_list_node* prev = nullptr;
    free_list_node* node = ctx->free_list;
    while (node && node->object != object) {
        prev = node;
        node = node->next;
    }
    if (!node) {
        printf("remove_item_from_freelist(): error!\n");
        return;
    }
    if (!prev) {
        printf("remove_item_from_freelist(): impossible to be the 1st item in the list!!!\n");
        return;
    }
    prev->next = node->next;
    // If the last node goes, the tail has to step back, or the next append would write through a
    // freed node.
    if (ctx->free_list_tail == node) ctx->free_list_tail = prev;
    cds_object_destroy(node->object);
    free(node);
    --ctx->free_list_count;
}

// The read guard ends on return, so the pointer stays valid only as long as nobody removes that
// container. Callers that go on to change it hold the write guard around the call.
cds_object* get_container(cds_object* root, uint32_t id)
{
    if (!root) {
        printf("get_container(): root is not setup yet\n");
        return nullptr;
    }
    dirdb_read_guard hold;
    if (root->id == id) return root;
    return find_container(root, id);
}

// The record is owned by the allocation list from here on but has no parent yet. The id is taken
// as given, without a check that it is unused.
cds_object* create_empty_cont(virdir_context* ctx, const char* title, const char* restricted,
                              uint32_t id)
{
    cds_object* cont = dirdb_container_record_create();
    if (!cont) {
        DMS_MSG("%s:%s:%d", "Failed To Allocate Memory", __FILE__, __LINE__);
        return nullptr;
    }
    add_to_free_list(ctx, cont);
    cont->flags = CDS_OBJECT_CONTAINER;
    cont->id = id;
    cds_object_set_title(cont, title);
    dirdb_copy_cut(cont->restricted, sizeof cont->restricted, restricted);
    snprintf(cont->mime_class, sizeof cont->mime_class, "%s", class_for_id(id));
    return cont;
}

// Adds the container as the last child, so siblings keep their order of insertion. The walk to the
// last sibling makes the cost grow with the number of children.
void insert_container(cds_object* parent, cds_object* container)
{
    if (!parent || !container) {
        printf("insert_container(): parent or target is NULL!\n");
        return;
    }
    dirdb_write_guard hold;
    container->parent = parent;
    container->next_sibling = nullptr;
    cds_object* last = parent->first_child;
    while (last && last->next_sibling) last = last->next_sibling;
    if (last) {
        last->next_sibling = container;
        DMS_MSG("insert_container(): container(%s,%u) is inserted after its brother(%s,%u)\n",
                container->title, container->id, last->title, last->id);
    } else {
        parent->first_child = container;
        DMS_MSG("insert_container(): container(%s,%u) is the 1st container\n", container->title,
                container->id);
    }
    ++parent->container.child_container_count;
    DMS_MSG("insert_container(): order no.=%u\n", parent->container.child_container_count);
}

int create_and_insert_container(virdir_context* ctx, cds_object* parent, uint32_t id,
                                const char* title, const char* restricted)
{
    if (!ctx) return 0;
    dirdb_write_guard hold;
    // A null parent is accepted only while there is no root, so a failed parent look-up cannot
    // replace the existing tree.
    if (!parent && ctx->DirRoot) return 0;
    cds_object* cont = create_empty_cont(ctx, title, restricted, id);
    if (!cont) {
        DMS_MSG("%s:%s:%d", "Failed To Create Container", __FILE__, __LINE__);
        return 0;
    }
    // Replaces the title given by create_empty_cont with the escaped and cut form that path
    // look-up compares against.
    dirdb_container_title(cont->title, sizeof cont->title, title);
    if (parent) {
        insert_container(parent, cont);
        if (searchable_under(parent, id)) snprintf(cont->searchable, sizeof cont->searchable, "1");
        return 1;
    }
    ctx->DirRoot = cont;
    DMS_MSG("create_and_insert_container(%p): root(%s,%u) is created\n", static_cast<void*>(ctx),
            cont->title, cont->id);
    return 1;
}

// Reports an id without reserving it: two calls with no container created in between give the same
// answer. A caller that must not share the id holds the write guard until the container is
// inserted. 0 means none is free.
uint32_t getFreeUserContainerId(virdir_context* ctx)
{
    uint32_t id = 0;
    if (!dirdb_free_container_ids(ctx, &id, 1)) return 0;
    DMS_MSG("getFreeUserContainerId() :return free container's id=%u\n", id);
    return id;
}

// Compares whole class names, so a videoBroadcast item goes to TV Channels and not to the video
// container. Null counts as an unsupported class, and the answer is also null when the chosen
// container is not in the tree.
cds_object* get_topContainer_from_itemClass(cds_object* root, const char* mime_class)
{
    uint32_t id;
    if (!mime_class) mime_class = "";
    if (strcmp(mime_class, "object.item.videoItem") == 0)
        id = support_xbox ? VIDEO_FOLDER_CONTAINER_ID : VIDEO_CONTAINER_ID;
    else if (strcmp(mime_class, "object.item.audioItem.musicTrack") == 0)
        id = ALL_MUSIC_CONTAINER_ID;
    else if (strcmp(mime_class, "object.item.imageItem.photo") == 0)
        id = support_xbox ? PHOTO_FOLDER_CONTAINER_ID : PHOTO_CONTAINER_ID;
    else if (strcmp(mime_class, "object.item.videoItem.videoBroadcast") == 0)
        id = TV_CHANNELS_CONTAINER_ID;
    else {
        printf("get_topContainer_from_itemClass(): not supported MIME class(%s)\n", mime_class);
        return nullptr;
    }
    return get_container(root, id);
}

// Answers 0 when placed and -1 otherwise. A null container is refused only in list mode; in
// database mode it is handed on to metaDB_insertItem and no count changes.
int insert_item(cds_object* container, cds_object* item)
{
    if (!item) {
        printf("insert_item(): item object is NULL!\n");
        return -1;
    }
    dirdb_write_guard hold;
    item->searchable[0] = '\0';
    if (sql_cds_tree) {
        item->parent = container;
        virdir_context* ctx = get_pdirdbase_context();
        if (!ctx || metaDB_insertItem(ctx->metaDB_sql_handle, container, item) != 0) {
            DMS_MSG("insert_item(): Can't add this item(%s)!\n", item->title);
            return -1;
        }
    } else {
        if (!container) {
            printf("insert_item(): container is NULL!\n");
            return -1;
        }
        item->next_item = nullptr;
        // The container heads its own item chain, so starting the walk at the container makes the
        // first item no special case.
        cds_object* last = container;
        while (last->next_item) last = last->next_item;
        last->next_item = item;
        item->parent = container;
    }
    // Reached only after the item was stored or linked, so a failed insert leaves the count alone.
    // Removal must leave out the same uncounted items, or the count drifts.
    if (container && !(item->flags & CDS_OBJECT_UNCOUNTED)) ++container->container.item_count;
    return 0;
}

}  // extern "C"

namespace {

/* Album art and transcoded copies hang under a container without being
 * counted there: marked so, or recognised by their path as the scan does. */
bool item_uncounted(const virdir_context* ctx, const cds_object* item)
{
    if (item->flags & CDS_OBJECT_UNCOUNTED) return true;
    const char* path = item->file_info.fullpath;
    // The check for an empty path matters: a comparison over zero characters would match every
    // item.
    if (albumart_path && albumart_path[0] && strncmp(path, albumart_path, strlen(albumart_path)) == 0)
        return true;
    const char* xcode_dir = ctx->settings ? ctx->settings->transcodedDir : "";
    // The directory may match anywhere in the path. An empty setting is ruled out first, since
    // strstr finds the empty string in any text.
    return xcode_dir[0] && strstr(path, xcode_dir);
}

bool stored_item_uncounted(virdir_context* ctx, uint32_t id)
{
    if (!albumart_path && !(ctx->settings && ctx->settings->transcodedDir[0])) return false;
    cds_object* item = metaDB_getItemById(ctx, id);
    bool uncounted = item && item_uncounted(ctx, item);
    dirdb_release_lookup(item);
    return uncounted;
}

void remove_stored_item(virdir_context* ctx, uint32_t id)
{
    // Asked before the deletion, because the answer is read from the row that is about to go.
    bool uncounted = stored_item_uncounted(ctx, id);
    int32_t parent_id = metaDB_deleteMediaItem(ctx, id);
    // 0 means no row was found. A positive value is the parent's id; a negative one yields no
    // parent below, so no count is changed.
    if (parent_id == 0) {
        printf("remove_item(cds_sql_tree): can't find item(Id=%u)'s parent!\n", id);
        return;
    }
    cds_object* parent =
        parent_id > 0 ? get_container(ctx->DirRoot, static_cast<uint32_t>(parent_id)) : nullptr;
    if (!parent) {
        printf("remove_item(cds_sql_tree): Item(Id=%u) has not been inserted in a container "
               "before!\n",
               id);
        return;
    }
    if (!uncounted) decrement_count(parent);
}

void remove_listed_item(virdir_context* ctx, uint32_t id)
{
    cds_object* item = search_item_byId(ctx->DirRoot, id);
    if (!item) {
        DMS_MSG("remove_item(): can't find item(Id=%u)\n", id);
        return;
    }
    cds_object* parent = item->parent;
    if (!parent) {
        DMS_MSG("remove_item(): Item(%s,Id=%u) has not been inserted in a container before!\n",
                item->title, id);
        return;
    }
    if (parent->id == id) {
        printf("remove_item(): 1st match? IMPOSSIBLE!!!\n");
        return;
    }
    cds_object* prev = parent;
    // prev starts as the container, so unlinking the first item rewrites the container's own
    // next_item.
    for (cds_object* cur = parent->next_item; cur; prev = cur, cur = cur->next_item) {
        if (cur->id != id) continue;
        prev->next_item = cur->next_item;
        // Reads the item's flags and path, so it has to come before the call that destroys the
        // item.
        if (!item_uncounted(ctx, cur)) decrement_count(parent);
        remove_item_from_freelist(ctx, cur);
        return;
    }
    printf("remove_item(): Can't find it!!!\n");
}

}  // namespace

extern "C" {

// One write hold covers the search, the unlinking and the count, so readers do not see a chain and
// a count that disagree.
void remove_item(virdir_context* ctx, uint32_t id)
{
    if (!ctx) {
        printf("remove_item(): db_ctx is NULL\n");
        return;
    }
    dirdb_write_guard hold;
    if (sql_cds_tree)
        remove_stored_item(ctx, id);
    else
        remove_listed_item(ctx, id);
}

// Unlinks and destroys this one record only. Items and child containers must be removed
// beforehand, as remove_objectsOfContainer does, or they keep a parent pointer to freed memory.
// The root has no parent and is refused.
void remove_container(virdir_context* ctx, uint32_t id)
{
    if (!ctx) {
        printf("remove_container(): db_ctx is NULL !\n");
        return;
    }
    dirdb_write_guard hold;
    cds_object* cont = get_container(ctx->DirRoot, id);
    if (!cont || !cont->parent) {
        printf("remove_container(): db_ctx is NULL or Can't find the container!\n");
        return;
    }
    cds_object* parent = cont->parent;
    cds_object* prev = nullptr;
    cds_object* cur = parent->first_child;
    while (cur && cur != cont) {
        prev = cur;
        cur = cur->next_sibling;
    }
    if (!cur) {
        printf("%s:%d Can't find container with id=%u !!!\n", "remove_container", __LINE__, id);
        return;
    }
    if (prev)
        prev->next_sibling = cont->next_sibling;
    else
        parent->first_child = cont->next_sibling;
    if (parent->container.child_container_count > 0) --parent->container.child_container_count;
    remove_item_from_freelist(ctx, cont);
}

int item_has_metadata(cds_object* item, struct sqlite3* db)
{
    return item ? metaDB_HasMovieInfo(db, item->file_info.fullpath) : 0;
}

void item_update_metadata(cds_object* item, struct sqlite3* db)
{
    DMS_MSG("item_update_metadata(): Try to find the media's meta info(%d)..\n", 0);
    metaDB_updateItemMovieInfo(db, item, 0);
}

}  // extern "C"
