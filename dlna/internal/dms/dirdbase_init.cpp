/* Opening and closing of the directory database: the context record, the
 * module switches, the media database connection, the base URLs, the fixed
 * container tree with the scanner's extension filter, and the scan thread. */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <dirent.h>
#include <sys/stat.h>

#include "dirdbase.h"
#include "dms_msg.h"
#include "metadb.h"
#include "dirdbase_scan.h"
#include "unbuilt.h"
#include "vdlna_dms.h"

extern "C" {

// Opens and closes the directory database and holds the switches and paths that are set from the
// settings for the whole module. init_database reads the switches, opens the media database, sets
// the base URLs, copies the settings, publishes the context, builds the fixed containers and
// starts the scan thread last, since that thread works on all of it. finish_database stops and
// joins the thread before it closes the database, frees the objects and releases the context. The
// tree is built and freed under the write guard, while the open context and the scan state are
// atomics that the getters read without it.
int32_t sql_cds_tree = 1;
int32_t max_media_files = 2000;
uint8_t support_xbox = 0;
uint8_t map_folder_structure = 0;
// The scanner's extension filter, one extension in each row; an empty row follows the last one
// filled.
char fileExtension[DIRDB_EXT_ROWS][DIRDB_EXT_LEN];
char* html_root_dir = nullptr;
char* albumart_path = nullptr;
// Borrowed from the settings, not a copy of its own: release_context clears it without freeing it,
// unlike the two paths above.
char* transcoded_path = nullptr;
int32_t enable_playlist = 0;
int32_t enable_mediaClassification = 0;
bg_scan_request_t bg_scan_request;
pthread_t bg_scan_thread;
dirdb_atomic_i32 scan_state{SCAN_STATE_STOP};

}  // extern "C"

namespace {

// The context the getters hand out; set by init_database and cleared by finish_database.
std::atomic<virdir_context*> open_context{nullptr};
// True while there is a thread to join; joining a thread that was not created is undefined.
bool scan_thread_started = false;

// The plain and the folder variant of Video and of Photos share a title, so the tree looks the
// same whichever id is used. Recorded and TV Channels are not among the containers built at start;
// their titles serve dirdb_ensure_top_container. An id without a title gives NULL, which makes
// create_top_container refuse it.
const char* top_title(uint32_t id)
{
    switch (id) {
    case MUSIC_CONTAINER_ID: return "Music";
    case VIDEO_CONTAINER_ID:
    case VIDEO_FOLDER_CONTAINER_ID: return "Video";
    case PHOTO_CONTAINER_ID:
    case PHOTO_FOLDER_CONTAINER_ID: return "Photos";
    case RECORDED_CONTAINER_ID: return "Recorded";
    case TV_CHANNELS_CONTAINER_ID: return "TV Channels";
    default: return nullptr;
    }
}

const char kStars[] = "*********************************************";

/* The media-information directory: exported to the stream probes and
 * created when missing. false when it cannot be used. */
bool prepare_meta_info_dir(const char* dir)
{
    setenv("metaInfoDir", dir, 1);
    // Mode 0700 gives access to the owner alone.
    if (mkdir(dir, 0700) == 0) {
        printf("create_dummy_dbase(): %s was created for holding media's meta information now.\n",
               dir);
        return true;
    }
    if (errno == EEXIST) {
        DMS_MSG("create_dummy_dbase(): %s already  exists\n", dir);
        // EEXIST is also reported for a plain file of that name, so opening it shows that it is a
        // directory this process can read.
        DIR* d = opendir(dir);
        if (d) {
            closedir(d);
            return true;
        }
        printf("%s\n", kStars);
        printf("create_dummy_dbase(): cover directory(%s) doesn't exist! Please check if the write "
               "permission of that folder is enabled\n",
               dir);
        printf("%s\n", kStars);
        return false;
    }
    printf("%s\n", kStars);
    perror("mkdir()");
    printf("create_dummy_dbase(): %s didn't exist and can't be created by this process\n", dir);
    printf("%s\n", kStars);
    return false;
}

/* Fills the extension filter from a ':'-separated list (split in a copy:
 * the settings' text is shared with the core). */
void fill_extension_table(const char* list)
{
    // Clears rows left from an earlier open, so that a shorter list or a NULL one does not keep
    // old extensions.
    for (int row = 0; row < DIRDB_EXT_ROWS; ++row) fileExtension[row][0] = '\0';
    if (!list) return;
    std::string text(list);
    int filled = 0;
    size_t pos = 0;
    // One row is held back for the empty row that ends the table. With "mp3:jpg" the first pass
    // stores "mp3" and moves pos to 4, the second finds no colon, stores "jpg" and sets pos to 8,
    // past the size of 7, which ends the loop.
    while (filled < DIRDB_EXT_ROWS - 1 && pos <= text.size()) {
        size_t colon = text.find(':', pos);
        if (colon == std::string::npos) colon = text.size();
        std::string piece = text.substr(pos, colon - pos);
        if (piece.size() > DIRDB_EXT_LEN - 1) {
            printf("create_dummy_dbase(): the set extension(%s) is over the limit %d!!!\n",
                   piece.c_str(), DIRDB_EXT_LEN);
            // An extension that is too long ends the filling: the ones before it stay in the
            // table, the ones after it are not read.
            break;
        }
        // Copies the terminating NUL too; the length check above leaves room for it.
        memcpy(fileExtension[filled++], piece.c_str(), piece.size() + 1);
        pos = colon + 1;
    }
    fileExtension[filled][0] = '\0';
    DMS_MSG("create_dummy_dbase(): only files with the following %d file's extension will be "
            "scanned: \n",
            filled);
    for (int row = 0; row < filled && fileExtension[row][0]; ++row) DMS_MSG("%s ", fileExtension[row]);
    DMS_MSG("\n");
}

/* A top-level container under the root, titled from the title table. */
bool create_top_container(virdir_context* ctx, uint32_t id)
{
    const char* title = top_title(id);
    if (!title) {
        DMS_MSG("create_dummy_dbase(): not supported container(%u)!\n", id);
        return false;
    }
    // The new container hangs under DirRoot, so the root must already exist.
    if (!create_and_insert_container(ctx, ctx->DirRoot, id, title, "0")) {
        DMS_MSG("%s:Failed to Insert Container(%s)\n", "create_dummy_dbase", title);
        return false;
    }
    DMS_MSG("create_dummy_dbase(): container(%s) is added under parent(%s,%u)\n", title,
            ctx->DirRoot->title, ctx->DirRoot->id);
    return true;
}

void log_top_id(uint32_t id)
{
    DMS_MSG("create_dummy_dbase(): ContID=%u\n", id);
    if (id == VIDEO_FOLDER_CONTAINER_ID)
        DMS_MSG("create_dummy_dbase(): Xbox is supported, the top video container's ID  is "
                "VIDEO_FOLDER_CONTAINER_ID\n");
    else if (id == VIDEO_CONTAINER_ID)
        DMS_MSG("create_dummy_dbase(): Xbox is not supported, the top video container's ID is "
                "VIDEO_CONTAINER_ID\n");
    else if (id == PHOTO_FOLDER_CONTAINER_ID)
        DMS_MSG("create_dummy_dbase(): Xbox is supported, the top video container's ID is "
                "PHOTO_FOLDER_CONTAINER_ID\n");
    else if (id == PHOTO_CONTAINER_ID)
        DMS_MSG("create_dummy_dbase(): Xbox is not supported, the top video container's ID is "
                "PHOTO_CONTAINER_ID\n");
}

// Needs the Music container in the tree, since it is looked up there as the parent. The first
// failure ends the loop, and sub-containers inserted before it stay.
bool create_music_children(virdir_context* ctx)
{
    static const struct {
        uint32_t id;
        const char* title;
    } subs[] = {{ALL_MUSIC_CONTAINER_ID, "All Music"},
                {GENRE_CONTAINER_ID, "Genre"},
                {ARTIST_CONTAINER_ID, "Artist"},
                {ALBUM_CONTAINER_ID, "Album"}};
    cds_object* music = get_container(ctx->DirRoot, MUSIC_CONTAINER_ID);
    DMS_MSG("create_dummy_dbase(): Create sub-containers for %u:%s\n", MUSIC_CONTAINER_ID,
            music ? music->title : "");
    for (const auto& sub : subs) {
        DMS_MSG("create_dummy_dbase(%u): sub-container's ContID=%u\n", MUSIC_CONTAINER_ID, sub.id);
        if (!music || !create_and_insert_container(ctx, music, sub.id, sub.title, "0")) {
            DMS_MSG("%s:Failed to Insert Container(%s)\n", "create_dummy_dbase", sub.title);
            return false;
        }
        DMS_MSG("create_dummy_dbase(): container(%s) is added\n", sub.title);
    }
    return true;
}

}  // namespace

extern "C" {

int create_dummy_dbase(virdir_context* ctx, DmsOpenSettings* settings)
{
    DMS_MSG("create_dummy_dbase()\n");
    // A context that already has a root is refused, so the fixed tree is built once for each
    // context.
    if (!ctx || ctx->DirRoot || !settings) return 0;
    ctx->settings = settings;
    support_xbox = settings->SupportXbox;
    if (settings->metaInfoDir[0] && !prepare_meta_info_dir(settings->metaInfoDir)) return 0;
    fill_extension_table(settings->fileExtension);
    DMS_MSG("create_dummy_dbase(): no need to create albumArt directory because thumbnail "
            "generation is disabled and no TMDB or artwork config file exists\n");
    // Keeps a pointer into what settings holds, so the settings must outlive its use;
    // init_database passes the copy that the context owns.
    if (settings->transcodedDir[0]) transcoded_path = settings->transcodedDir;
    // Taken after the directory and filter work, so the tree is locked just while containers are
    // inserted.
    dirdb_write_guard hold;
    if (!create_and_insert_container(ctx, nullptr, ROOT_CONTAINER_ID, "Root", "1")) {
        DMS_MSG("%s:Failed to Insert root Container\n", "create_dummy_dbase");
        return 0;
    }
    const uint32_t tops[] = {VIDEO_CONTAINER_ID, MUSIC_CONTAINER_ID, PHOTO_CONTAINER_ID};
    for (uint32_t id : tops) {
        // The loop variable is a copy, so the swap affects this pass alone. With Xbox support the
        // tree gets the folder ids for Video and Photos in place of the plain ones, not both;
        // Music keeps its id.
        if (support_xbox && id == VIDEO_CONTAINER_ID) id = VIDEO_FOLDER_CONTAINER_ID;
        if (support_xbox && id == PHOTO_CONTAINER_ID) id = PHOTO_FOLDER_CONTAINER_ID;
        log_top_id(id);
        if (!create_top_container(ctx, id)) return 0;
        if (id == MUSIC_CONTAINER_ID && !create_music_children(ctx)) return 0;
    }
    ctx->DTCPprotected = settings->DTCPprotected;
    if (ctx->DTCPprotected) DMS_MSG("DTCP turned on\n");
    dirdb_raise_next_object_id(ctx, FIRST_ITEM_OBJECT_ID);
    DMS_MSG("create_dummy_dbase(): end\n");
    return 1;
}

// Finds a top-level container or creates it. The lookup and the insertion share one hold of the
// guard, so two callers cannot both miss it and insert it twice. NULL when there is no root yet,
// the id has no title or the insertion fails.
cds_object* dirdb_ensure_top_container(virdir_context* ctx, uint32_t id)
{
    if (!ctx || !ctx->DirRoot) return nullptr;
    dirdb_write_guard hold;
    if (cds_object* found = get_container(ctx->DirRoot, id)) return found;
    return create_top_container(ctx, id) ? get_container(ctx->DirRoot, id) : nullptr;
}

}  // extern "C"

namespace {

/* The base URLs, host and ports from "<scheme>://<host>:<port>/<path>". */
void set_base_urls(virdir_context* ctx, const char* base_url)
{
    snprintf(ctx->FileHttpBaseURL, sizeof ctx->FileHttpBaseURL, "%s%s", base_url ? base_url : "",
             "/ContentDir");
    // Each width in the format is one less than its buffer, which leaves room for the NUL. Fields
    // the parse does not reach keep these empty or zero values.
    char scheme[5] = "", host[30] = "", path[90] = "";
    int port = 0;
    sscanf(ctx->FileHttpBaseURL, "%4[^:]://%29[^:]:%6d/%89s", scheme, host, &port, path);
    if (snprintf(ctx->BroadcastHttpBaseURL, sizeof ctx->BroadcastHttpBaseURL, "%s://%s:%d/%s", scheme,
                 host, port, path) >= (int)sizeof ctx->BroadcastHttpBaseURL)
        DMS_MSG("set_base_urls(): broadcast base URL cut to %s\n", ctx->BroadcastHttpBaseURL);
    ctx->port = port;
    snprintf(ctx->host, sizeof ctx->host, "%s", host);
    ctx->dtcp_port = port + 1;
    DMS_MSG("init_database(): File Http Base URL=%s\n", ctx->FileHttpBaseURL);
    DMS_MSG("init_database(): Broadcast Http Base URL=%s\n", ctx->BroadcastHttpBaseURL);
    DMS_MSG("init_database(): DTCP Port=%d\n", ctx->dtcp_port);
}

bool open_media_database(virdir_context* ctx, DmsOpenSettings* settings)
{
    char path[METADB_PATH_MAX + 1];
    if (metaDB_makePath(settings->metaDbDir, path, sizeof path) != 0) return false;
    ctx->metaDB_sql_handle = metaDB_init(path, settings);
    if (!ctx->metaDB_sql_handle) return false;
    // The handle is already in ctx here, because this call and the next are given the context and
    // not the handle.
    database_restore_system_update_id(ctx);
    // Runs just when item data is kept in SQLite and not in the linked list tree.
    if (sql_cds_tree) metaDB_remove_missed_files(settings, ctx);
    metaDB_updateSystemSetting(ctx->metaDB_sql_handle, settings);
    return true;
}

// Frees objects by walking the allocation list, not the tree, so the parent and child links play
// no part. The count drops by one for each node; anything but zero at the end means the counter
// and the list disagreed.
void free_allocation_list(virdir_context* ctx)
{
    dirdb_write_guard hold;
    for (free_list_node* node = ctx->free_list; node;) {
        // Read before the node is freed, as the node cannot be touched afterwards.
        free_list_node* next = node->next;
        cds_object_destroy(node->object);
        free(node);
        --ctx->free_list_count;
        node = next;
    }
    ctx->free_list = ctx->free_list_tail = nullptr;
    // Cleared under the same hold of the guard, so a later reader finds no root instead of a freed
    // one.
    ctx->DirRoot = nullptr;
    if (ctx->free_list_count != 0) DMS_MSG("%s", "Did not free all the allocated memory");
}

void release_context(virdir_context* ctx)
{
    free(albumart_path);
    albumart_path = nullptr;
    free(html_root_dir);
    html_root_dir = nullptr;
    transcoded_path = nullptr;
    // Still NULL when init_database gives up before storing its copy, so the caller's own settings
    // are not freed here.
    free(ctx->settings);
    buffer_free(ctx->src_protocol_list);
    buffer_free(ctx->other_protocol_list);
    delete ctx;
}

}  // namespace

extern "C" {

virdir_context* init_database(const char* base_url, DmsOpenSettings* settings)
{
    if (!settings) return nullptr;
    // The braces zero the members, which release_context relies on when opening fails halfway.
    auto* ctx = new (std::nothrow) virdir_context{};
    if (!ctx) return nullptr;
    if (settings->htmlRootDir) {
        free(html_root_dir);
        // A copy of its own, which release_context frees.
        html_root_dir = strdup(settings->htmlRootDir);
    }
    map_folder_structure = settings->mapFolderStructure ? 1 : 0;
    DMS_MSG(map_folder_structure ? "init_database(): map physical folder's hierarchy\n"
                                 : "init_database(): Don't map physical folder's hierarchy\n");
    // Must be set before open_media_database, which reads it to decide about removing missed
    // files.
    sql_cds_tree = settings->sql_cds_tree ? 1 : 0;
    printf(sql_cds_tree
               ? "init_database(): Use SQLite to store item's meta info in the linked list containers\n"
               : "init_database(): Use the linked list tree to hold both container and item\n");
    if (!open_media_database(ctx, settings)) {
        printf("init_database(): the media database under metaDbDir=%s cannot be opened or "
               "created, the ContentDirectory does not start\n", settings->metaDbDir);
        release_context(ctx);
        return nullptr;
    }
    set_base_urls(ctx, base_url);
    ctx->src_protocol_list = buffer_new();
    ctx->other_protocol_list = buffer_new();
    snprintf(ctx->wanInterface, sizeof ctx->wanInterface, "%s", settings->wanInterface);
    snprintf(ctx->netInterface, sizeof ctx->netInterface, "%s", settings->netInterface);
    auto* copy = static_cast<DmsOpenSettings*>(malloc(sizeof(DmsOpenSettings)));
    if (!copy) {
        if (ctx->metaDB_sql_handle) metaDB_term(ctx->metaDB_sql_handle);
        release_context(ctx);
        return nullptr;
    }
    // Copies the record flat: text behind a pointer member stays shared with the caller and must
    // live as long as the context.
    memcpy(copy, settings, sizeof *copy);
    ctx->settings = copy;
    open_context = ctx;
    // A failure here is logged but does not undo the opening; the context is still returned,
    // perhaps with a partial tree.
    if (!create_dummy_dbase(ctx, copy)) DMS_MSG("init_database: create_dummy_dbase returns False\n");
    bg_scan_request.settings = copy;
    bg_scan_request.context = ctx;
    DMS_MSG("init_database(1): pdb_context_shared->DirRoot =%p(%s)\n",
            static_cast<void*>(ctx->DirRoot), ctx->DirRoot ? ctx->DirRoot->title : "");
    // The request is a global, so it outlives this call while the thread uses it.
    int rc = pthread_create(&bg_scan_thread, nullptr, bgScan_task, &bg_scan_request);
    scan_thread_started = rc == 0;
    if (rc != 0) {
        // pthread_create returns its error code without setting errno, which is what perror
        // prints.
        errno = rc;
        perror("init_database(): pthread_create: bg_scan_thread");
    }
    return ctx;
}

void finish_database(virdir_context* ctx)
{
    if (!ctx) return;
    scan_state = SCAN_STATE_STOP;
    if (scan_thread_started) {
        dms_scan_request_stop();
        // Waits for the scan thread to end before anything it was handed through the request is
        // closed or freed.
        pthread_join(bg_scan_thread, nullptr);
        scan_thread_started = false;
    }
    if (ctx->metaDB_sql_handle) metaDB_term(ctx->metaDB_sql_handle);
    ctx->metaDB_sql_handle = nullptr;
    virdir_context* expected = ctx;
    // Clears the published pointer just when it still names this context, so closing one context
    // leaves another open one in place. On a mismatch the call overwrites expected, hence the
    // local copy of ctx.
    open_context.compare_exchange_strong(expected, nullptr);
    if (bg_scan_request.context == ctx) bg_scan_request.context = nullptr;
    // Must come before release_context, which deletes the record that holds the list.
    free_allocation_list(ctx);
    release_context(ctx);
}

virdir_context* get_pdirdbase_context(void)
{
    return open_context.load();
}

int32_t VDlna_Dms_GetScanState(void)
{
    return scan_state.load();
}

// The pointer leads into the context and is valid until finish_database deletes it; NULL when no
// database is open.
const char* VDlna_Dms_GetBroadcastBaseUrl(void)
{
    virdir_context* ctx = open_context.load();
    return ctx ? ctx->BroadcastHttpBaseURL : nullptr;
}

const char* get_gUUID(void)
{
    return gUUID;
}

}  // extern "C"
