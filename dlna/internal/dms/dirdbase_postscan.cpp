/* Containers made after the first rescan of the scan thread (music groups
 * under Genre, Artist and Album, and Playlists), and the exported refresh of
 * item metadata after a scan. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "dirdbase_folder.h"
#include "metadb_media.h"
#include "dirdbase_scan.h"
#include "dms_msg.h"
#include "metadb.h"
#include "dirdbase_enrich.h"
#include "unbuilt.h"

// The list ends with a null pointer, and both the strings and the array belong to the caller.
static void free_list_of_texts(char** list)
{
    if (!list) return;
    for (char** p = list; *p; ++p) free(*p);
    free(list);
}

static size_t count_texts(char** list)
{
    size_t n = 0;
    while (list[n]) ++n;
    return n;
}

/* The group containers a category holds already (a grouping interrupted
 * before), by stored title, so that a retry reuses them. */
static std::unordered_map<std::string, uint32_t> existing_groups(cds_object* category)
{
    std::unordered_map<std::string, uint32_t> groups;
    dirdb_read_guard hold;
    // When two containers share a title, emplace() keeps the first.
    for (cds_object* c = category->first_child; c; c = c->next_sibling) groups.emplace(c->title, c->id);
    return groups;
}

/* The container of one value: the one made before, or a new one with the
 * next of the ids taken in one walk; 0 when none could be made. */
static uint32_t group_container(virdir_context* ctx, cds_object* category, const char* value,
                                const std::unordered_map<std::string, uint32_t>& existing,
                                const std::vector<uint32_t>& free_ids, size_t* next_free)
{
    char title[CDS_TITLE_CAP];
    // The value is brought into the form of a stored title before the lookup; comparing the raw
    // value could miss an existing group and create it twice.
    dirdb_container_title(title, sizeof title, value);
    auto found = existing.find(title);
    if (found != existing.end()) return found->second;
    // Only new groups use up ids, so reused ones still succeed when the list is exhausted.
    if (*next_free >= free_ids.size()) {
        printf("populateMusicSubContainer(): The number of containers is over the limit=%d!!! "
               "can't get one for container(%s)\n", 9929, value);
        return 0;
    }
    uint32_t id = free_ids[(*next_free)++];
    if (!create_and_insert_container(ctx, category, id, value, "0")) {
        DMS_MSG("populateMusicSubContainer():Failed to Insert the grandson container(%s)\n", value);
        return 0;
    }
    DMS_MSG("populateMusicSubContainer(): grandson container(%s) is added under %s\n", value, category->title);
    return id;
}

/* Groups of one category; false when grouping must end for this rescan. */
static bool add_groups(virdir_context* ctx, uint32_t category_id, const char* column)
{
    char** values = metaDB_getListOfMusicSubContainer(ctx, ALL_MUSIC_CONTAINER_ID, column);
    // No list means there is nothing to group, which counts as success and does not hold back the
    // done mark.
    if (!values) return true;
    cds_object* category = get_container(ctx->DirRoot, category_id);
    if (!category) {
        free_list_of_texts(values);
        return false;
    }
    auto existing = existing_groups(category);
    std::vector<uint32_t> free_ids(count_texts(values));
    // Room is made for the case that every value needs a new container, then shrunk to the ids
    // really granted. With 10 new values and 7 ids, seven groups are made and the eighth ends the
    // grouping.
    free_ids.resize(dirdb_free_container_ids(ctx, free_ids.data(), free_ids.size()));
    size_t next_free = 0;
    bool ok = true;
    for (char** v = values; *v && ok; ++v) {
        DMS_MSG("populateMusicSubContainer(%s): To add the grandson container(%s)\n", category->title, *v);
        uint32_t id = group_container(ctx, category, *v, existing, free_ids, &next_free);
        if (!id) {
            // Groups made so far stay in the tree; the next attempt finds them through
            // existing_groups().
            ok = false;
            break;
        }
        uint32_t count = metaDB_setupAudioGroup(ctx, ALL_MUSIC_CONTAINER_ID, id, column, *v);
        // The group is looked up by id because group_container() returns only the id, for a reused
        // group as for a new one.
        if (cds_object* group = get_container(ctx->DirRoot, id)) group->container.item_count = count;
        DMS_MSG("populateMusicSubContainer(): %s contains %u items\n", *v, count);
    }
    free_list_of_texts(values);
    return ok;
}

// *done is set only when all three categories succeed. After a failure it stays 0, so a later call
// tries again and reuses the groups already there.
extern "C" void populateMusicSubContainer(virdir_context* ctx, uint8_t* done)
{
    DMS_MSG("populateMusicSubContainer():\n");
    if (!ctx || !done) return;
    if (*done) {
        DMS_MSG("populateMusicSubContainer(): child containers created before\n");
        return;
    }
    static const struct { uint32_t id; const char* column; } categories[] = {
        {GENRE_CONTAINER_ID, "Genre"}, {ARTIST_CONTAINER_ID, "artist"}, {ALBUM_CONTAINER_ID, "Album_Title"}};
    /* The members' rows share the scan's batched transactions. */
    sqlite3* db = ctx->metaDB_sql_handle;
    if (db) metaDB_beginBatch(db);
    bool ok = true;
    // Stops at the first category that fails; the later ones wait for the next attempt.
    for (const auto& c : categories)
        if (!(ok = add_groups(ctx, c.id, c.column))) break;
    // Committed after a failure too, so the rows of the groups that were finished are kept.
    if (db) metaDB_commitBatch(db);
    if (ok) *done = 1;
}

// The first successful call creates the container and fills it; later calls only refresh the
// playlists.
extern "C" void populatePlaylistObject(virdir_context* ctx, uint8_t* done)
{
    DMS_MSG("populatePlaylistObject():\n");
    if (!ctx || !done) return;
    if (*done) {
        DMS_MSG("populatePlaylistObject(): child containers created before\n");
        metaDB_refreshPlaylists(ctx);  // the rescan gave the files new URLs
        return;
    }
    cds_object* music = get_container(ctx->DirRoot, MUSIC_CONTAINER_ID);
    DMS_MSG("populatePlaylistObject(%s): To add the sub-container container(%s)\n",
            music ? music->title : "", "Playlists");
    if (!music || !create_and_insert_container(ctx, music, PLAYLIST_CONTAINER_ID, "Playlists", "0")) {
        DMS_MSG("populatePlaylistObject():Failed to Insert the playlist container(%d)\n", PLAYLIST_CONTAINER_ID);
        // *done stays 0 here, so a later call tries to create the container again.
        return;
    }
    DMS_MSG("populatePlaylistObject(): playlist container(%s) is added under %s\n", "Playlists", music->title);
    metaDB_setupAudioPlaylist(ctx, PLAYLIST_CONTAINER_ID);
    *done = 1;
    DMS_MSG("populatePlaylistObject():end\n");
}

// Updates the items of this container, then descends into its child containers. It takes no lock
// itself; PostScan() holds the write guard around the whole walk.
extern "C" void PostScanContainer(struct sqlite3* db, cds_object* container)
{
    if (!container) return;
    DMS_MSG("PostScanContainer(%s,Id=%d)\n", container->title, container->id);
    for (cds_object* item = container->next_item; item; item = item->next_item)
        item_update_metadata(item, db);
    for (cds_object* child = container->first_child; child; child = child->next_sibling)
        PostScanContainer(db, child);
}

/* Database mode: each changed item once. An item whose changed mark is not
 * cleared would come back for ever; seeing an id twice ends the refresh. */
static void post_scan_rows(virdir_context* ctx)
{
    sqlite3* db = ctx->metaDB_sql_handle;
    std::set<uint32_t> seen;
    // Each round fetches one item that is still marked as changed, until none is left. The loop
    // therefore advances only because the mark is cleared below.
    while (cds_object* item = metaDB_getItemMetaChanged(ctx)) {
        bool again = !seen.insert(item->id).second;
        if (!again) {
            DMS_MSG("PostScan(sql_cds_tree): item(%s)'s meta data is changed\n", item->title);
            item_update_metadata(item, db);
            // The new metadata is saved before the mark is cleared, so an item does not lose its
            // mark while its row is still old.
            metaDB_saveItemMeta(item, db);
            // The mark is cleared by path, and files and channels keep their path in different
            // parts of the record. For another type nothing is cleared here, and the check on seen
            // ids ends the loop if the item returns.
            if (item->dlna_info.itemType == DMS_ITEM_FILE)
                metaDB_itemInfoIsUpdated(db, item->file_info.fullpath);
            else if (item->dlna_info.itemType == DMS_ITEM_CHANNEL)
                metaDB_itemInfoIsUpdated(db, item->channel_info.fullpath);
            else
                DMS_MSG("PostScan(sql_cds_tree): Not supported itemType(%d)\n", item->dlna_info.itemType);
        } else {
            printf("PostScan(): the changed mark of item(%u) was not cleared, refresh ended\n", item->id);
        }
        // Every fetched item is released, the repeated one too; that is why the loop is left only
        // after this line.
        dirdb_release_lookup(item);
        if (again) break;
    }
}

extern "C" void PostScan(virdir_context* ctx)
{
    DMS_MSG("PostScan(): start\n");
    if (!ctx) return;
    // In database mode the rows are refreshed one at a time; otherwise the linked tree is changed
    // in place.
    if (sql_cds_tree) {
        post_scan_rows(ctx);
    } else {
        DMS_MSG("PostScan(!sql_cds_tree): Need to refresh the linked-list from the meta database...\n");
        // Held for the whole walk, so readers of the tree see it before or after the refresh but
        // not halfway through.
        dirdb_write_guard hold;
        for (cds_object* c = ctx->DirRoot ? ctx->DirRoot->first_child : nullptr; c; c = c->next_sibling)
            PostScanContainer(ctx->metaDB_sql_handle, c);
    }
    DMS_MSG("PostScan(): end\n");
}
