/* Folder containers: building the storage-folder containers that mirror the
 * directories of scanned files under the Video, All Music and Photos trees,
 * finding them by path, and removing everything under a directory before a
 * rescan walks it again, in both arrangements and both storage modes. */
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dirdbase_folder.h"
#include "dms_msg.h"
#include "metadb.h"

namespace {

// Represents a directory by up to three containers, one in each of the video, audio and photo
// trees, and finds them again by parent and title, not by a stored path. Building goes from the
// shortest path prefix to the longest, because a container can only be inserted under a parent
// that already exists. Removal either empties and destroys those containers or, when
// map_folder_structure is off, picks items out of the top containers by file path. Ids come from a
// walk of the tree and count as taken only once a container carrying them is inserted.
struct FolderClass {
    const char* mime_class;
    const char* kind; /* names the container in failure messages */
};

// The class texts are compared whole by get_topContainer_from_itemClass, so they must match its
// strings exactly. The first entry is the one the "is it built" checks look up, so the order
// matters.
const FolderClass kClasses[] = {
    {"object.item.videoItem", "video"},
    {"object.item.audioItem.musicTrack", "audio"},
    {"object.item.imageItem.photo", "photo"},
};

constexpr size_t kMaxPath = CDS_FILE_PATH_CAP - 1;  // the system's path limit

/* The directory without the '/' characters that end it ("/" stays). */
std::string trimmed(const char* directory)
{
    // "/mnt/usb//" becomes "/mnt/usb". An empty text stays empty, which lies_under takes as
    // covering every path.
    std::string dir(directory);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

/* path is the directory itself or lies below it: whole components only. */
bool lies_under(const char* path, const std::string& dir)
{
    // The root needs its own case: for "/" the test below would look at path[1], which in "/mnt"
    // is 'm' and not a separator.
    if (dir.empty() || dir == "/") return true;
    // With dir "/media/tv" (9 characters), "/media/tv/a.mp4" matches because path[9] is '/', while
    // "/media/tv2/a.mp4" has '2' there and does not. The equal prefix guarantees that path is long
    // enough to be read at that index.
    return strncmp(path, dir.c_str(), dir.size()) == 0 &&
           (path[dir.size()] == '/' || path[dir.size()] == '\0');
}

bool below_albumart(const char* directory)
{
    // An unset or empty art path is ruled out first; trimmed to an empty text it would seem to
    // contain every directory.
    return albumart_path && albumart_path[0] && lies_under(directory, trimmed(albumart_path));
}

/* The last non-empty component; each component after the first is traced
 * with the caller's line. */
std::string last_component(const char* directory, const char* trace)
{
    // Empty pieces are passed over, so "/mnt/usb/Music/" gives "Music". For "/" or an empty text
    // nothing is assigned and the result is empty.
    std::string last;
    bool first = true;
    for (const char* p = directory; *p;) {
        const char* slash = strchr(p, '/');
        size_t n = slash ? (size_t)(slash - p) : strlen(p);
        if (n) {
            last.assign(p, n);
            if (!first) dms_msg_c(__FILE__, trace, "%s(): title(%s)\n", trace, last.c_str());
            first = false;
        }
        p += n + (slash ? 1 : 0);
    }
    return last;
}

/* Calls build(prefix) for each prefix of path that ends before a '/' and for
 * the whole path, shortest first. strict: a prefix fewer than 3 characters
 * longer than the previous one ends the walk; otherwise only empty
 * components are passed over. false when build answers false. */
template <class Build>
bool for_each_prefix(const char* path, bool strict, const Build& build)
{
    size_t len = strlen(path);
    // For "/mnt/usb/a" the ends are 4, 8 and 10, giving "/mnt", "/mnt/usb" and the whole path. In
    // "/mnt//usb" the second slash makes a step of 1, which is passed over, and the next prefix is
    // "/mnt//usb".
    for (size_t prev = 0; prev < len;) {
        size_t end = next_separator_index(path, prev, '/');
        size_t step = end - prev;
        // The step includes the slash, so a one-letter directory has step 2. In strict mode
        // "/mnt/usb/a" therefore stops after "/mnt/usb", and the walk still counts as a success.
        if (strict && step < 3) return true;
        if (step >= 2 && !build(std::string(path, end))) return false;
        prev = end;
    }
    return true;
}

void mark_used_ids(const cds_object* c, std::vector<bool>& used)
{
    // Ids beyond the table are ignored to keep the index in range; they could not be handed out
    // anyway. The recursion covers the start container and its whole subtree, and relies on the
    // caller's lock.
    if (c->id < used.size()) used[c->id] = true;
    for (const cds_object* k = c->first_child; k; k = k->next_sibling) mark_used_ids(k, used);
}

// 0 can stand for "none" because the lowest id offered is 71.
uint32_t first_free_user_container_id(virdir_context* ctx)
{
    uint32_t id = 0;
    return dirdb_free_container_ids(ctx, &id, 1) ? id : 0;
}

}  // namespace

extern "C" {

/* Free ids of 71..9928 (those no container carries) from one walk of the
 * tree instead of one walk per id tried: a library of a few thousand
 * folders or music groups would otherwise cost seconds. */
size_t dirdb_free_container_ids(virdir_context* ctx, uint32_t* out, size_t n)
{
    if (!ctx || !ctx->DirRoot || !out) return 0;
    dirdb_read_guard hold;
    // One flag for each id from 0 to 9928, so an id is its own index.
    std::vector<bool> used(LAST_USER_CONTAINER_ID + 1);
    mark_used_ids(ctx->DirRoot, used);
    size_t found = 0;
    // Goes upwards, so the lowest gaps are filled first and ids of removed containers are used
    // again: with 71, 72 and 74 taken, a request for two gives 73 and 75. Fewer than n are
    // returned when the range runs out.
    for (uint32_t id = FIRST_USER_CONTAINER_ID; id <= LAST_USER_CONTAINER_ID && found < n; ++id)
        if (!used[id]) out[found++] = id;
    return found;
}

size_t next_separator_index(const char* text, size_t start, char ch)
{
    size_t len = strlen(text);
    if (start >= len) return len;
    // The search begins one past start, so the separator at start is not found again and repeated
    // calls advance: in "/mnt/usb" 0 gives 4, and 4 gives 8. Since start is below len, start + 1
    // reaches the terminator at most.
    const char* found = strchr(text + start + 1, ch);
    return found ? (size_t)(found - text) : len;
}

// Answers 1 when mapping is off, as there is nothing to build. After a failure the containers made
// for shorter prefixes stay in the tree.
int build_homeFolderContainer(scan_context* sc, const char* path, const char* restricted)
{
    if (!sc || !path) return 0;
    DMS_MSG("build_homeFolderContainer(%p):%s\n", (void*)sc, path);
    if (!map_folder_structure) {
        DMS_MSG("build_homeFolderContainer(): Don't map physical folder\n");
        return 1;
    }
    bool ok = for_each_prefix(path, true, [&](const std::string& prefix) {
        DMS_MSG("build_homeFolderContainer(): prefix=%s\n", prefix.c_str());
        if (build_folderContainer(sc, prefix.c_str(), restricted)) return true;
        printf("build_homeFolderContainer(): build folder(%s)'s container failue!\n",
               prefix.c_str());
        return false;
    });
    if (!ok) return 0;
    DMS_MSG("build_homeFolderContainer(%p):%s, end\n", (void*)sc, path);
    return 1;
}

// Expects the containers of the parent directory to be there already, so callers pass prefixes
// shortest first. Directories under the album art path and ones already built count as success.
int build_folderContainer(scan_context* sc, const char* directory, const char* restricted)
{
    if (!sc || !sc->ctx || !directory) return 0;
    virdir_context* ctx = sc->ctx;
    DMS_MSG("build_folderContainer(): cb_contexrt=%p, pdb_context=%p, fullpath=%s\n", (void*)sc,
            (void*)ctx, directory);
    if (!map_folder_structure) {
        DMS_MSG("build_folderContainer(): Don't map physical folder's hierarchy\n");
        return 1;
    }
    if (below_albumart(directory)) {
        DMS_MSG("build_folderContainer(): Don't map hierarchy under albumart_path(%s)\n",
                albumart_path);
        return 1;
    }
    // This check prevents duplicates: build_folderContainerClass does not look for an existing
    // sibling with the same title and would add a second one.
    if (folderContainer_is_built(ctx, directory, kClasses[0].mime_class)) {
        DMS_MSG("build_folderContainer(): container has been built for fullpath(%s) before\n",
                directory);
        return 1;
    }
    // The first class that fails ends the loop; containers made for earlier classes are not taken
    // back.
    for (const FolderClass& c : kClasses) {
        if (build_folderContainerClass(ctx, c.mime_class, directory, restricted)) continue;
        printf("build_folderContainer(): build folder(%s)'s %s container failue!\n", directory,
               c.kind);
        return 0;
    }
    return 1;
}

int build_folderContainerClass(virdir_context* ctx, const char* mime_class, const char* directory,
                               const char* restricted)
{
    if (!ctx || !mime_class || !directory) return 0;
    DMS_MSG("build_folderContainerClass(%s): pdb_context=%p\n", mime_class, (void*)ctx);
    if (strlen(directory) > kMaxPath) {
        printf("build_folderContainerClass(): path of %zu characters is too long, skipped\n",
               strlen(directory));
        return 0;
    }
    /* The id is taken and used under one hold, so no other writer takes it. */
    dirdb_write_guard hold;
    uint32_t id = first_free_user_container_id(ctx);
    if (!id) {
        printf("build_folderContainerClass(): The number of containers is over the limit=%d!!! "
               "can't get one for path(%s)\n",
               9929, directory);
        return 0;
    }
    DMS_MSG("build_folderContainerClass(%s): uses id(%u)\n", mime_class, id);
    // Looked up within the same write hold, so the parent cannot be removed before the new
    // container is linked to it. Giving up here costs no id, since none was reserved.
    cds_object* parent = getParentContainerByFullpathFromItemClass(ctx, directory, mime_class);
    if (!parent) {
        printf("build_folderContainerClass(): Can't find parent folder of %s!!!\n", directory);
        return 0;
    }
    std::string title = last_component(directory, "build_folderContainerClass");
    DMS_MSG("build_folderContainerClass(): To Create container(%s) with id(%u) and "
            "parent(%s,Id=%u)\n",
            title.c_str(), id, parent->title, parent->id);
    // The raw directory name is passed on; create_and_insert_container escapes and cuts it.
    // Without a restricted value the container gets "0".
    if (!create_and_insert_container(ctx, parent, id, title.c_str(), restricted ? restricted : "0")) {
        printf("build_folderContainerClass():  Can't create a new container for folder(%s)!!!\n",
               directory);
        return 0;
    }
    DMS_MSG("build_folderContainerClass(): Container(%s) is created with id(%u) and "
            "parent(%s,Id=%u)\n",
            title.c_str(), id, parent->title, parent->id);
    return 1;
}

// Resolves the parent from the path and then compares only that parent's direct children by title.
// The guard is released on return, so the result is usable only while no other thread removes the
// container.
cds_object* getContainerByFullpathFromItemClass(virdir_context* ctx, const char* directory,
                                                const char* mime_class)
{
    if (!ctx || !directory || !mime_class) return nullptr;
    DMS_MSG("getContainerByFullpathFromItemClass(): (%s, %s)\n", directory, mime_class);
    dirdb_read_guard hold;
    cds_object* parent = getParentContainerByFullpathFromItemClass(ctx, directory, mime_class);
    if (!parent) {
        DMS_MSG("getContainerByFullpathFromItemClass(): Can't find container for %s\n", directory);
        return nullptr;
    }
    std::string name = last_component(directory, "getContainerByFullpathFromItemClass");
    /* The raw folder name in the form container titles are stored in. */
    char title[CDS_TITLE_CAP];
    dirdb_container_title(title, sizeof title, name.c_str());
    DMS_MSG("getContainerByFullpathFromItemClass(): To find sub-container with title(%s) under "
            "parent(%s,Id=%u)\n",
            title, parent->title, parent->id);
    for (cds_object* child = parent->first_child; child; child = child->next_sibling) {
        // A directory without any component, such as "/", has no name to compare and takes the
        // parent's first child.
        bool match = name.empty() || strcmp(child->title, title) == 0;
        DMS_MSG("getContainerByFullpathFromItemClass(): Is sub-container(%s,Id=%u) %s\n",
                child->title, child->id, title);
        if (match) return child;
        DMS_MSG("getContainerByFullpathFromItemClass(): try the next one\n");
    }
    DMS_MSG("getContainerByFullpathFromItemClass(): Can't find sub-container(%s) under "
            "container(%s,Id=%u)\n",
            title, parent->title, parent->id);
    return nullptr;
}

int folderContainer_is_built(virdir_context* ctx, const char* directory, const char* mime_class)
{
    // Held around the look-up as well, because the trace below still reads the container after the
    // look-up has released its own guard.
    dirdb_read_guard hold;
    cds_object* c = getContainerByFullpathFromItemClass(ctx, directory, mime_class);
    if (c)
        DMS_MSG("folderContainer_is_built(): container(%s,Id=%u) has been built for %s before\n",
                c->title, c->id, directory);
    else
        DMS_MSG("folderContainer_is_built(): container has not been built for %s before\n",
                directory ? directory : "");
    return c ? 1 : 0;
}

// For "/mnt/usb/Movies/a.mkv" the directory is "/mnt/usb/Movies", and containers are ensured for
// "/mnt", "/mnt/usb" and "/mnt/usb/Movies" in that order. Only a failed build or a null argument
// answers 0.
int dirdb_build_file_folders(scan_context* sc, const char* file_path)
{
    if (!sc || !sc->ctx || !file_path) return 0;
    if (!map_folder_structure) return 1;
    const char* slash = strrchr(file_path, '/');
    if (!slash || slash == file_path) return 1; /* no directory above the file */
    std::string dir(file_path, slash);
    /* Most files join a folder built for an earlier file: one look-up. */
    if (folderContainer_is_built(sc->ctx, dir.c_str(), kClasses[0].mime_class)) return 1;
    // Not strict, so directories with one-letter names get their containers too, and longer paths
    // below them are still reached.
    return for_each_prefix(dir.c_str(), false, [sc](const std::string& prefix) {
        return build_folderContainer(sc, prefix.c_str(), "0") != 0;
    }) ? 1 : 0;
}

void remove_objectsByFolderpath(virdir_context* ctx, const char* directory)
{
    if (!ctx || !directory) return;
    DMS_MSG("remove_objectsByFolderpath(): To remove files under this folder(%s)\n", directory);
    // With mapping on, files sit in their folder's containers, and these go with everything in
    // them. With mapping off there are no such containers, so items are matched by path. Neither
    // result is passed on.
    if (map_folder_structure)
        remove_folderContainer(ctx, directory);
    else
        remove_itemsUnderFolder(ctx, directory);
    DMS_MSG("remove_objectsByFolderpath(): The folder(%s) is removed\n", directory);
}

// Answers 1 only when a container was found and removed for all three classes; the first one not
// found ends the loop with 0.
int remove_folderContainer(virdir_context* ctx, const char* directory)
{
    if (!ctx || !directory) return 0;
    DMS_MSG("remove_folderContainer(): pdb_context=%p,root=%p, fullpath=%s\n", (void*)ctx,
            (void*)ctx->DirRoot, directory);
    for (const FolderClass& c : kClasses) {
        if (remove_folderContainerClass(ctx, c.mime_class, directory)) continue;
        if (strcmp(c.kind, "audio") == 0)
            printf("remove_folderContainer(): Can't remove  folder(%s)'s audio container !\n",
                   directory);
        else
            printf("remove_folderContainer(): Can't remove folder(%s)'s %s container!\n",
                   directory, c.kind);
        return 0;
    }
    return 1;
}

int remove_folderContainerClass(virdir_context* ctx, const char* mime_class, const char* directory)
{
    if (!ctx || !mime_class || !directory) return 0;
    DMS_MSG("remove_folderContainerClass(): To remove container(%s, %s)\n", directory, mime_class);
    /* Folder containers and their items are removed only on the scan
     * thread, so what is found stays valid while it is emptied. */
    cds_object* cont = getContainerByFullpathFromItemClass(ctx, directory, mime_class);
    if (!cont) {
        DMS_MSG("remove_folderContainerClass(): Can't find container for folder(%s)!!!\n",
                directory);
        return 0;
    }
    DMS_MSG("remove_folderContainerClass(): To remove container(%s, Id=%u) \n", cont->title,
            cont->id);
    // Copied because remove_container destroys the record, while the trace after it still needs
    // the title.
    std::string title = cont->title;
    // Must come first: remove_container destroys a single record and does not look after its items
    // or children.
    remove_objectsOfContainer(ctx, cont);
    remove_container(ctx, cont->id);
    DMS_MSG("remove_folderContainerClass(): Container(%s) is removed\n", title.c_str());
    return 1;
}

// Empties the container of its own items first and then of its subtree, but leaves the container
// itself in place for the caller to remove.
void remove_objectsOfContainer(virdir_context* ctx, cds_object* container)
{
    if (!ctx || !container) return;
    DMS_MSG("remove_objectsOfContainer(%s)-->\n", container->title);
    if (sql_cds_tree) {
        DMS_MSG("remove_objectsOfContainer(sql_cds_tree): To remove the items under the "
                "container(%s)\n",
                container->title);
        /* The rows go without the tree lock; the count follows under it. */
        metaDB_deleteMediaItemOfContainer(ctx, container->id);
        dirdb_write_guard hold;
        container->container.item_count = 0;
    } else {
        /* remove_item holds the tree lock for each item, so readers get in
         * between; only this thread changes these lists. */
        for (cds_object* item = container->next_item; item;) {
            // Read before remove_item, which destroys the item and its link with it.
            cds_object* next = item->next_item;
            DMS_MSG("remove_objectsOfContainer(): To remove the file(%s) from the container(%s)\n",
                    item->file_info.fullpath, container->title);
            remove_item(ctx, item->id);
            item = next;
        }
    }
    for (cds_object* child = container->first_child; child;) {
        cds_object* next = child->next_sibling;
        // A child is emptied completely before its record goes, so the tree is taken down from the
        // leaves upwards. The next sibling was saved above because the child's link is destroyed
        // with it.
        remove_objectsOfContainer(ctx, child);
        remove_container(ctx, child->id);
        child = next;
    }
    DMS_MSG("remove_objectsOfContainer(%s)<--\n", container->title);
}

}  // extern "C"

namespace {

/* Database mode: the rows go by path, and each top container's count drops
 * by the rows it lost (never below 0). */
void remove_stored_under(virdir_context* ctx, const char* directory,
                         const std::vector<cds_object*>& tops)
{
    DMS_MSG("remove_itemsUnderFolder(sql_cds_tree): To remove items under %s...\n", directory);
    // Row counts taken before the deletion, in the order of tops, so that before[i] and tops[i]
    // belong together.
    std::vector<uint32_t> before;
    for (cds_object* top : tops) before.push_back(metaDB_getChildItemCount(ctx, top->id));
    metaDB_deleteMediaItemWithPathPrefix(ctx, directory);
    // Taken only after the rows are deleted, so readers of the tree do not wait for that; it
    // protects the count updates.
    dirdb_write_guard hold;
    for (size_t i = 0; i < tops.size(); ++i) {
        uint32_t after = metaDB_getChildItemCount(ctx, tops[i]->id);
        // With 12 rows before and 9 after, 3 were lost and a count of 10 becomes 7. If rows were
        // added meanwhile and after is the larger, the loss is 0 instead of a wrapped difference.
        uint32_t lost = before[i] > after ? before[i] - after : 0;
        uint32_t& count = tops[i]->container.item_count;
        count = count > lost ? count - lost : 0;
    }
}

// Walks only the top container's own item chain, not its child containers. remove_item takes the
// write guard for one item at a time.
void remove_listed_under(virdir_context* ctx, const std::string& dir, cds_object* top)
{
    DMS_MSG("remove_itemsUnderFolder(): To remove items under %s container...\n", top->title);
    for (cds_object* item = top->next_item; item;) {
        cds_object* next = item->next_item;
        DMS_MSG("remove_itemsUnderFolder(): Is item(%s,Id=%u) under %s?\n", item->title, item->id,
                dir.c_str());
        // Whole components are compared, so clearing "/media/tv" leaves the items of "/media/tv2"
        // alone.
        if (lies_under(item->file_info.fullpath, dir)) {
            DMS_MSG("remove_itemsUnderFolder(): To remove item(%s,Id=%u)\n", item->title, item->id);
            remove_item(ctx, item->id);
        }
        DMS_MSG("remove_itemsUnderFolder(): try the next one\n");
        item = next;
    }
}

}  // namespace

extern "C" int remove_itemsUnderFolder(virdir_context* ctx, const char* directory)
{
    if (!ctx || !directory) return 0;
    DMS_MSG("remove_itemsUnderFolder(): To remove items under(%s)\n", directory);
    std::vector<cds_object*> tops;
    // A class whose top container is not in the tree is left out, so the later steps need no null
    // check.
    for (const FolderClass& c : kClasses)
        if (cds_object* top = get_topContainer_from_itemClass(ctx->DirRoot, c.mime_class))
            tops.push_back(top);
    // Trailing slashes must go, because the component test expects the character after the
    // directory to be the separator.
    std::string dir = trimmed(directory);
    if (sql_cds_tree)
        remove_stored_under(ctx, dir.c_str(), tops);
    else
        for (cds_object* top : tops) remove_listed_under(ctx, dir, top);
    DMS_MSG("remove_itemsUnderFolder(): No more item under folder(%s) is found\n", directory);
    // The result is 0 with or without removed items, so it tells callers nothing about success.
    return 0;
}
