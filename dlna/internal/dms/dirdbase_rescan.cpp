/* The steps of one rescan on the scan thread: the removal of the streaming
 * service's ".info" files, the choice of the source (one file, the media
 * directory, the tuner channels or the external directory), the post-scan
 * containers, the transcoded copies and the publication of the change. */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "CDS.h"
#include "CMS.h"
#include "dirdbase_channel.h"
#include "dirdbase_folder.h"
#include "dirdbase_scan_internal.h"
#include "dms_msg.h"
#include "metadb.h"
#include "dirdbase_enrich.h"
#include "unbuilt.h"
#include "vdlna_dms.h"
#include "vupnp.h"

// The length check comes first because the unsigned subtraction would wrap for a string shorter
// than the tail; "a.b" against ".info" stops at 3 >= 5.
static bool ends_with(const std::string& s, const char* tail)
{
    size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Looks at the one folder only, without descending. The suffix test also passes over the "." and
// ".." entries that scandir returns, since no filter is given.
static void remove_info_files(const char* dir)
{
    struct dirent** names = nullptr;
    int n = scandir(dir, &names, nullptr, alphasort);
    // Covers both an empty listing and a failed scandir; names is still null after a failure, and
    // free accepts that.
    if (n <= 0) {
        printf("bgScan_task(): No .info files need to be removed\n");
        free(names);
        return;
    }
    printf("bgScan_task(): Search .info under folder(%s) --->\n", dir);
    for (int i = 0; i < n; ++i) {
        std::string path = std::string(dir) + "/" + names[i]->d_name;
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && ends_with(path, ".info")) unlink(path.c_str());
        // scandir allocates every entry separately and then the array, so the entries are freed in
        // the loop and the array after it.
        free(names[i]);
    }
    free(names);
}

static bool is_directory(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Opening the folder proves more than the stat in is_directory: it must exist, be a directory and
// be readable by this process.
static bool can_open_dir(const char* path)
{
    DIR* d = opendir(path);
    if (d) closedir(d);
    return d != nullptr;
}

// Replaces what is stored for the directory: 0 when the walk was started, 1 when the directory
// cannot be opened. The check comes before the removal, so an unmounted or missing directory keeps
// its items.
extern "C" int rescan_dir(DmsOpenSettings* settings, virdir_context* ctx, const char* directory)
{
    (void)settings;
    if (!ctx || !directory || !can_open_dir(directory)) {
        printf("rescan_dir(): Directory(%s) doesn't exist!\n", directory ? directory : "");
        return 1;
    }
    DMS_MSG("rescan_dir(%p): To remove items belongs to the directory(%s)\n", (void*)ctx->DirRoot, directory);
    DMS_MSG("rescan_dir():To remove items under %s\n", directory);
    // Removal has to precede the walk: the scan callback skips files already stored, so a changed
    // file would otherwise keep its old entry.
    remove_objectsByFolderpath(ctx, directory);
    DMS_MSG("rescan_dir(%p): To add items belongs to the directory(%s)\n", (void*)ctx->DirRoot, directory);
    InitiateScan(ctx, dirdb_peek_next_object_id(ctx), directory);
    return 0;
}

// Returns 0 once the file has been handed to the scan callback, and 1 for a missing path, anything
// but a regular file, or a file already listed.
extern "C" int add_file(virdir_context* ctx, const char* path)
{
    struct stat st;
    if (!ctx || !path || stat(path, &st) != 0) {
        perror("add_file()");
        return 1;
    }
    if (!S_ISREG(st.st_mode)) {
        printf("add_file(): it's not a regular file\n");
        return 1;
    }
    if (cds_object* found = getItemByFullpath(ctx, path)) {
        printf("add_file(%s): it's already in the list\n", path);
        dirdb_release_lookup(found);
        return 1;
    }
    printf("add_file(): To add file(%s) with id(%u)\n", path, dirdb_peek_next_object_id(ctx));
    // The title is the last path component: "/a/b.mp4" gives "b.mp4", and a path without a slash
    // is used whole.
    const char* slash = strrchr(path, '/');
    ScanFileInfo info{slash ? slash + 1 : path, path, (uint64_t)st.st_size};
    // The scan context starts at the next free id and its counter is given back to the directory
    // context below, so ids used by the callback are not handed out again.
    scan_context sc{dirdb_peek_next_object_id(ctx), ctx};
    sqlite3* db = ctx->metaDB_sql_handle;
    // The batch is opened only when the context has a database handle; begin and commit must stay
    // paired around the callback.
    if (db) metaDB_beginBatch(db);
    ScanFileCallback(&sc, &info);
    if (db) metaDB_commitBatch(db);
    dirdb_raise_next_object_id(ctx, sc.next_object_id);
    return 0;
}

extern "C" int remove_file(virdir_context* ctx, const char* path)
{
    cds_object* found = ctx && path ? getItemByFullpath(ctx, path) : nullptr;
    if (!found) {
        printf("remove_file(): Can't find the file(%s) added in the list before\n", path ? path : "");
        return 1;
    }
    // The id is copied out before the lookup is released, as the object must not be read
    // afterwards.
    uint32_t id = found->id;
    printf("remove_file(): To remove file(%s,Id=%u) from the list\n", path, id);
    dirdb_release_lookup(found);
    remove_item(ctx, id);
    return 0;
}

// Whether the path can be opened for reading decides the direction: a readable file is added, one
// that cannot be opened is taken off the list. This is how a deleted file leaves the tree.
extern "C" int rescan_file(DmsOpenSettings* settings, virdir_context* ctx, const char* path)
{
    (void)settings;
    int fd = open(path, O_RDONLY);
    if (fd >= 0) {
        close(fd);
        DMS_MSG("rescan_file(): To add file(%s)\n", path);
        return add_file(ctx, path);
    }
    DMS_MSG("rescan_file(): To remove file(%s)\n", path);
    return remove_file(ctx, path);
}

// The result is 0 even when no channel was removed, so publish still raises the update id; the
// count only goes to the log.
extern "C" int rescan_tuner(DmsOpenSettings* settings, virdir_context* ctx)
{
    DMS_MSG("rescan_tuner(): To re-scan %s\n", settings ? settings->liveChannelInfoPath : "");
    int removed = dirdb_remove_channels(ctx);
    DMS_MSG("rescan_tuner(): tuner channels are removed (%d)\n", removed);
    return 0;
}

/* Runs the source the path names; false when none applies. */
static bool rescan_source(DmsOpenSettings* s, virdir_context* ctx, const char* p, int* result)
{
    // The media directory is tested first and the external one is the fallback. With mediaDir
    // "/m", the path "/m/a.mp4" goes to rescan_file, while the subdirectory "/m/sub" rescans all
    // of "/m". A deleted path is no directory either, so it reaches rescan_file and is removed
    // there. An empty path matches neither prefix and falls through to extMediaDir.
    if (s->mediaDir[0] && strncmp(p, s->mediaDir, strlen(s->mediaDir)) == 0) {
        if (!is_directory(p)) {
            DMS_MSG("bgScan_task(): To re-scan the file located on the internal drive\n");
            *result = rescan_file(s, ctx, p);
        } else {
            DMS_MSG("bgScan_task(): To re-scan the media directory(%s)\n", s->mediaDir);
            *result = rescan_dir(s, ctx, s->mediaDir);
        }
    } else if (p[0] && strncmp(p, "tuner", 5) == 0) {
        DMS_MSG("bgScan_task(): to re-scan tuner source\n");
        *result = rescan_tuner(s, ctx);
    } else if (s->extMediaDir[0]) {
        DMS_MSG("bgScan_task(): Can't identidy the path(%s), to re-scan external storage\n", p);
        *result = rescan_dir(s, ctx, s->extMediaDir);
    } else {
        DMS_MSG("bgScan_task(): no source needs to be re-scanned\n");
        return false;
    }
    return true;
}

// The done flags live in the state that the scan thread keeps across rescans, so they carry over
// from one request to the next. The two global switches are only ever turned on here.
static void post_scan_containers(DmsOpenSettings* s, virdir_context* ctx, scan_thread_state* st)
{
    if (s->mediaClassification) {
        DMS_MSG("bgScan_task(): To populate Music's sub-containers\n");
        enable_mediaClassification = 1;
        populateMusicSubContainer(ctx, &st->music_done);
    }
    if (s->supportPlaylist) {
        DMS_MSG("bgScan_task(): To populate playlist sub-containers\n");
        enable_playlist = 1;
        populatePlaylistObject(ctx, &st->playlist_done);
    }
}

static void rescan_transcoded(DmsOpenSettings* s, virdir_context* ctx, scan_thread_state* st)
{
    const char* x = s->transcodedDir;
    if (!x[0]) return;
    if (strstr(x, s->mediaDir) && strstr(x, s->extMediaDir)) return;
    // Tested here as well as in rescan_dir, so that an absent folder leaves the source's result
    // alone instead of replacing it with 1.
    if (!can_open_dir(x)) return;
    st->last_result = rescan_dir(s, ctx, x);
}

/* The album-art folder after the source and the transcoded copies:
 * thumbnails made by these walks and
 * pictures named by the artwork configuration get their items and URLs
 * (those stored before are skipped by the scan callback). */
static void scan_albumart(virdir_context* ctx)
{
    // Nothing is removed beforehand, unlike in rescan_dir: this walk only adds what is new.
    if (!albumart_path || !albumart_path[0] || !can_open_dir(albumart_path)) return;
    InitiateScan(ctx, dirdb_peek_next_object_id(ctx), albumart_path);
}

/* SystemUpdateID and SourceProtocolInfo events. A service that is not
 * registered (SAT>IP mode has no ConnectionManager) is skipped. */
static void publish(virdir_context* ctx, const scan_thread_state* st)
{
    // A failed rescan leaves the update id as it was, but the protocol list below is sent either
    // way.
    if (st->last_result == 0) {
        database_increment_system_update_id(ctx);
        if (VUPnPService* cds = VUPnPService_GetFromUrl("/cds")) {
            VUPnPStateVariable_SetUInt32(VUPnPService_GetStateVariable(cds, "SystemUpdateID"),
                                         cds_get_system_update_id());
            printf("bgScan_task(): CDS hierarchy is updated\n");
        } else {
            DMS_MSG("%s:Sevice handle is NULL\n", "bgScan_task");
        }
    }
    {
        // The string points into the context's own list, so the guard is held until it has been
        // used; the inner block releases it before the service calls.
        dirdb_read_guard hold;
        const char* src = dbget_src_protocol_string(ctx);
        DMS_MSG("bgScan_task():SrcProtocol=%s\n", src ? src : "");
        if (src) CmsUpdateSrcProtocolInfo(src);
    }
    VUPnPService* cms = VUPnPService_GetFromUrl("/cms");
    if (!cms) {
        DMS_MSG("%s:Sevice handle is NULL\n", "bgScan_task");
        return;
    }
    CMS_STATE_VARS vars;
    // Zeroed so that Source is null, and published as an empty string, if the update does not fill
    // it in.
    memset(&vars, 0, sizeof vars);
    if (!cms_update_state_variables(&vars))
        DMS_MSG("%s:the Core function, cms_update_state_variables() returned false\n", "bgScan_task");
    VUPnPStateVariable_SetString(VUPnPService_GetStateVariable(cms, "SourceProtocolInfo"),
                                 vars.Source ? vars.Source : "");
    cms_free_state_variables(&vars);
}

extern "C" void dirdb_run_rescan(bg_scan_request_t* req, scan_thread_state* st)
{
    DmsOpenSettings* s = req->settings;
    virdir_context* ctx = req->context;
    // These counters are globals shared with the walk and are cleared so that each rescan counts
    // from zero.
    scanned_file_count = 0;
    scan_limit_reached = 0;
    dirdb_walk_reset_counts();
    printf("bgScan_task(): reset existed meta files\n");
    if (s->metaInfoDir[0]) remove_info_files(s->metaInfoDir);
    // Points into the shared request. It stays unchanged during the rescan because
    // rescan_dummy_dbase writes a new path only after the state is ready again.
    const char* p = req->rescan_path;
    printf("bgScan_task(): To rescan path(%s)\n", p);
    time_t start = time(nullptr);
    if (!ctx) return;
    // Starts from the previous result, which also stays in place when no source applies.
    int result = st->last_result;
    bool scanned = rescan_source(s, ctx, p, &result);
    if (scanned) st->last_result = result;
    // A stop is checked between the long steps; leaving here or below skips publish, so no event
    // is sent for an interrupted rescan.
    if (dirdb_scan_stopping()) return;
    post_scan_containers(s, ctx, st);
    printf("bgScan_task(): The scanning is completed, %d files are scanned, %li seconds cost\n",
           scanned_file_count, (long)(time(nullptr) - start));
    // Runs after the summary is printed, so its files and time are not in those figures; when it
    // does walk, its result replaces the source's and decides what publish does.
    rescan_transcoded(s, ctx, st);
    if (scanned && !dirdb_scan_stopping()) scan_albumart(ctx);
    if (dirdb_scan_stopping()) return;
    publish(ctx, st);
}
