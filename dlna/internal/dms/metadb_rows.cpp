// Object rows in database mode: a cds_object stored as its upnp_object, item
// and file_info or channel_info rows (all or nothing), the descriptive-text
// update, the parent id, and the release of records read back.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dirdbase.h"
#include "dms_msg.h"
#include "metadb.h"
#include "metadb_internal.h"
#include "metadb_rows_internal.h"

using namespace metadb;

namespace {

// The order of these names is the bind order in insert_object_row: text fields 0 to 15 land in
// album_art to res1, so text_at(o, 14) is TrackNum. Moving or adding a name needs the same change
// in that argument list, or values slide into the wrong columns.
constexpr const char* kObjectCols =
    "item_id,restricted,title,mime_class,album_art,language,description,date,icon,director,"
    "producer,artist,actor,author,publisher,creator,Album_Title,Genre,TrackNum,res1,parent_id,"
    "ref_item_id";
// Bound in this order by insert_item_row; the last four columns come from the profile the item
// points to, not from the item itself.
constexpr const char* kItemCols =
    "item_id,DlnaFeatures,ProtocolID,PlaySpeedID,ConvIndicator,Operations,DlnaFlags,play_speed,"
    "itemType,proto_mime,dlna_profile_id,dlna_profile_mime,dlna_profile_label,"
    "dlna_profile_class";
// Bound in this order by insert_file_row. XcdedItem comes last and starts as 0.
constexpr const char* kFileCols =
    "item_id,fullpath,protocol,url,importUri,MediaType,itemSize,dtcp_protected,itemDuration,"
    "itemDurationString,secured,streamingEncrypted,fileEncrypted,videoWidth,videoHeight,"
    "XcdedItem";
// Bound in this order by insert_channel_row. Near twins such as video_pid and videoPid, or
// symbolRate and symbol_rate, are separate columns filled from separate fields. XcdedItem sits in
// the middle here, so its literal 0 stands between wanInterface and sat_mode.
constexpr const char* kChannelCols =
    "item_id,channel_no,channel_name,ipaddr,port_no,xferurl,video_pid,audio_pid,stream_type,"
    "freq,symbolRate,qam_annex,type,qam_mode,xfer_protocol,fullpath,mime_protocol,url,"
    "MediaType,itemSize,dtcp_protected,netType,wanInterface,XcdedItem,sat_mode,ofdm_mode,"
    "cciMode,priority,bandwidth,voltage,symbol_rate,tone_enabled,videoWidth,videoHeight,"
    "videoCodec,audioCodec,videoPid,extraVideoPid,audioPid,pcrPid,pmtPid,mpegType,psiValid";

// The field accessor wants a mutable object, hence the cast; the field is only read here. The
// index is passed on unchecked, and the callers stay within 0 to 15.
const char* text_at(const cds_object* o, int i) {
    return stored(*cds_object_text_field(const_cast<cds_object*>(o), i));
}

// Returns 0 on success, which metaDB_insertItem relies on to go on to the next row. Without a
// container the parent_id is -1, the value that item searches leave out; ref_item_id starts as 0.
int insert_object_row(sqlite3* db, const cds_object* container, const cds_object* o) {
    static const std::string sql = insert_sql("upnp_object", kObjectCols);
    DMS_MSG("metaDB_insertItem(): insert object(%s) record in table-upnp_object\n", o->title);
    return exec_bound(db, "metaDB_insertItem(INSERT upnp_object):insert a new record", sql.c_str(),
                      o->id, stored(o->restricted), stored(o->title), stored(o->mime_class),
                      text_at(o, 0), text_at(o, 1), text_at(o, 2), text_at(o, 3), text_at(o, 4),
                      text_at(o, 5), text_at(o, 6), text_at(o, 7), text_at(o, 8), text_at(o, 9),
                      text_at(o, 10), text_at(o, 11), text_at(o, 12), text_at(o, 13),
                      text_at(o, 14), text_at(o, 15), container ? (int)container->id : -1, 0);
}

// DlnaFlags goes through int32_t, so a value with the top bit set is stored as a negative number:
// 0x80000000 becomes -2147483648. Whoever reads the column must turn it back to unsigned before
// testing bits.
int insert_item_row(sqlite3* db, const cds_object* o) {
    static const std::string sql = insert_sql("item", kItemCols);
    const cds_dlna_info& d = o->dlna_info;
    const dlna_profile* p = d.profile;
    DMS_MSG("metaDB_insertItem(): insert object(%s) record in table-item\n", o->title);
    // Without a profile its four columns stay SQL NULL.
    return exec_bound(db, "metaDB_insertItem(INSERT item):", sql.c_str(), o->id,
                      stored(d.DlnaFeatures), d.ProtocolID, d.PlaySpeedID, d.ConvIndicator,
                      d.Operations, (int)(int32_t)d.DlnaFlags, stored(d.play_speed), d.itemType,
                      stored(d.proto_mime), p ? stored(p->profile_id) : nullptr,
                      p ? stored(p->mime) : nullptr, p ? stored(p->label) : nullptr,
                      p ? std::optional<long long>(p->media_class) : std::nullopt);
}

int insert_file_row(sqlite3* db, const cds_object* o) {
    static const std::string sql = insert_sql("file_info", kFileCols);
    const cds_file_info& f = o->file_info;
    char duration[64];
    // The duration is stored as text with six decimals, so 12.5 becomes "12.500000".
    snprintf(duration, sizeof duration, "%f", f.itemDuration);
    DMS_MSG("metaDB_insertItem(): insert object(%s) record in table-file_info\n", o->title);
    // The size is widened to 64 bits for the bind, while width and height go in as unsigned
    // values.
    return exec_bound(db, "metaDB_insertItem(INSERT file_info):", sql.c_str(), o->id,
                      stored(f.fullpath), stored(f.protocol), stored(f.url), stored(f.importUri),
                      f.MediaType, (long long)f.itemSize, f.dtcp_protected,
                      std::string(duration), stored(f.itemDurationString), f.secured,
                      f.streamingEncrypted, f.fileEncrypted, (unsigned)f.videoWidth,
                      (unsigned)f.videoHeight, 0);
}

// Called only for items whose itemType is DMS_ITEM_CHANNEL; such an item gets no file_info row.
int insert_channel_row(sqlite3* db, const cds_object* o) {
    static const std::string sql = insert_sql("channel_info", kChannelCols);
    const cds_channel_info& c = o->channel_info;
    DMS_MSG("metaDB_insertItem(): insert object(%s) record in table-channel_info\n", o->title);
    return exec_bound(
        db, "metaDB_insertItem(INSERT channel_info):", sql.c_str(), o->id, c.channel_no,
        stored(c.channel_name), stored(c.ipaddr), c.port_no, stored(c.xferurl), c.video_pid,
        c.audio_pid, c.stream_type, c.freq, c.symbolRate, stored(c.qam_annex), c.type,
        stored(c.qam_mode), c.xfer_protocol, stored(c.fullpath), stored(c.mime_protocol),
        stored(c.url), c.MediaType, (long long)c.itemSize, c.dtcp_protected, stored(c.netType),
        stored(c.wanInterface), 0, stored(c.sat_mode), stored(c.ofdm_mode), stored(c.cciMode),
        stored(c.priority), c.bandwidth, c.voltage, c.symbol_rate, stored(c.tone_enabled),
        (unsigned)c.videoWidth, (unsigned)c.videoHeight, c.videoCodec, c.audioCodec, c.videoPid,
        c.extraVideoPid, c.audioPid, c.pcrPid, c.pmtPid, c.mpegType, (int)c.psiValid);
}

// For a profile allocated for one record alone: the struct and its three strings are each released
// with free(). A profile that other records share, or one in static storage, must not be passed
// here.
void free_profile_copy(dlna_profile* p) {
    if (!p) return;
    free(const_cast<char*>(p->profile_id));
    free(const_cast<char*>(p->mime));
    free(const_cast<char*>(p->label));
    free(p);
}

}  // namespace

// Returns 0 when all rows are stored, 1 when an argument is missing, the id cannot be looked up or
// is already present, and -1 when the transaction cannot start or a row fails. The container may
// be NULL, the item may not.
extern "C" int32_t metaDB_insertItem(sqlite3* db, cds_object* container, cds_object* item) {
    if (!db || !item) return 1;
    DMS_MSG("metaDB_insertItem(%s, %d)\n", item->title, item->id);
    // Opened before the lookup, so the check for the id and the inserts belong to one transaction.
    // Each return ahead of txn.commit() leaves the tables as they were.
    ObjectTxn txn(db);
    if (!txn.ok()) return -1;
    {
        // The inner block ends the lookup statement before the inserts and the commit run.
        Stmt probe(db, "select item_id from upnp_object where item_id = ?");
        if (!probe) {
            printf("metaDB_insertItem(%d): Error for %s! %s\n", probe.prepare_rc(), item->title,
                   sqlite3_errmsg(db));
            return 1;
        }
        probe.bind(item->id);
        // An existing row wins: nothing is updated, even if the new object differs. New texts for
        // a stored item go through metaDB_saveItemMeta instead.
        if (probe.step() == SQLITE_ROW) {
            DMS_MSG("metaDB_insertItem(): file(%s, Id=%d) has been inserted before!\n",
                    item->title, item->id);
            return 1;
        }
    }
    // The first failure stops the chain: if the item row fails, rc is no longer 0 and neither the
    // file nor the channel row is tried. An itemType that is neither file nor channel gets just
    // the object and item rows.
    int rc = insert_object_row(db, container, item);
    if (!rc) rc = insert_item_row(db, item);
    if (!rc && item->dlna_info.itemType == DMS_ITEM_FILE) rc = insert_file_row(db, item);
    if (!rc && item->dlna_info.itemType == DMS_ITEM_CHANNEL) rc = insert_channel_row(db, item);
    if (rc) {
        printf("metaDB_insertItem(): object(%s, Id=%d) is not stored, its rows are undone\n",
               item->title, item->id);
        return -1;  // the transaction's end undoes the rows written so far
    }
    txn.commit();
    DMS_MSG("metaDB_insertItem(): end\n");
    return 0;
}

// Rewrites the title and text fields 0 to 14, album_art to TrackNum. Field 15 (res1), restricted,
// mime_class and the parent stay as metaDB_insertItem wrote them. Empty fields of the object
// overwrite stored texts too, so the caller needs a completely filled record. Note that the
// connection is the second argument here.
extern "C" int metaDB_saveItemMeta(cds_object* item, sqlite3* db) {
    if (!item || !db) return SQLITE_MISUSE;
    DMS_MSG("metaDB_saveItemMeta(%s, %d)\n", item->title, item->id);
    const cds_object* o = item;
    return exec_bound(db, "metaDB_insertItem(UPDATE upnp_object):",
                      "update upnp_object set title = ?, album_art = ?, language = ?, "
                      "description = ?,date = ?,icon = ?,director = ?, producer = ?, artist = ?, "
                      "actor = ?, author = ?, publisher = ?, creator = ?, Album_Title = ?,"
                      "Genre = ?,TrackNum = ? where item_id = ?",
                      stored(o->title), text_at(o, 0), text_at(o, 1), text_at(o, 2),
                      text_at(o, 3), text_at(o, 4), text_at(o, 5), text_at(o, 6), text_at(o, 7),
                      text_at(o, 8), text_at(o, 9), text_at(o, 10), text_at(o, 11),
                      text_at(o, 12), text_at(o, 13), text_at(o, 14), o->id);
}

// Looks the id up as a real object first and, failing that, as the fake id of a music-group
// member. Returns 0 for missing arguments or a failed prepare, and -1 when no parent is found. A
// stored parent of -1, from an insert without container, gives the same result as an unknown id.
extern "C" int32_t metaDB_getParentId(virdir_context* ctx, cds_object* object) {
    if (!ctx || !object) return 0;
    ReadConn reader(ctx->metaDB_sql_handle);
    sqlite3* db = reader.get();
    DMS_MSG("metaDB_getParentId(): To find parent of object(%d,%s) \n", object->id, object->title);
    int32_t parent = -1;
    {
        Stmt st(db, "select parent_id from upnp_object where item_id = ?");
        if (!st) {
            printf("metaDB_getParentId(%d): Error for Id=%d! %s\n", st.prepare_rc(), object->id,
                   sqlite3_errmsg(db));
            return 0;
        }
        st.bind(object->id);
        // An object stored under container 7 gives 7 right here. A fake id normally has no
        // upnp_object row, so it falls through to upnp_group, which is consulted only with media
        // classification on.
        if (st.step() == SQLITE_ROW) parent = sqlite3_column_int(st.get(), 0);
        else if (!enable_mediaClassification) parent = -1;
        else parent = group_container_of_fake(db, object->id);
    }
    DMS_MSG("metaDB_getParentId(): parent_id=%d\n", parent);
    return parent;
}

// The join also demands the real item's row: a group entry whose item_id is no longer in
// upnp_object yields -1, as does an unknown id or a failed prepare.
int32_t metadb::group_container_of_fake(sqlite3* db, uint32_t fake_id) {
    Stmt st(db,
            "select upnp_object.parent_id,upnp_group.container_id  from upnp_object,upnp_group "
            "where upnp_group.fake_id = ? and upnp_object.item_id = upnp_group.item_id ");
    if (!st) {
        DMS_MSG("metaDB_getItemByConditions(): error for object(%d), sql_cmd=%s\n", fake_id,
                "select ... where upnp_group.fake_id = ?");
        return -1;
    }
    st.bind(fake_id);
    if (st.step() != SQLITE_ROW) {
        DMS_MSG("metaDB_getItemByConditions(): No item matches condition(Id == %d), sql_cmd=%s\n",
                fake_id, "select ... where upnp_group.fake_id = ?");
        return -1;
    }
    // Column 1 is the group's container. Column 0 would be the parent of the real item, which is a
    // different place in the tree from the one the fake id was listed under.
    int32_t container = sqlite3_column_int(st.get(), 1);
    DMS_MSG("metaDB_getItemByConditions(): fake item(Id=%d) with upnp object's parent(Id=%d) is found\n",
            fake_id, container);
    return container;
}

// Releases what the record points to, not the record itself: callers such as the search follow it
// with free(item). Does nothing when sql_cds_tree is off.
extern "C" void metaDB_freeItemPtr(cds_object* item) {
    DMS_MSG("metaDB_metaDB_freeItemPtr(): To free Item(%p)\n", (void*)item);
    if (!sql_cds_tree || !item) return;
    cds_object_free_contents(item);  // texts, DlnaFeatures, importUri
    free_profile_copy(item->dlna_info.profile);
    // Cleared so that a second call on the same record does not free the profile twice.
    item->dlna_info.profile = nullptr;
    DMS_MSG("metaDB_metaDB_freeItemPtr():end\n");
}

// The read guard is held until the answer is computed, because the check follows parent pointers
// in the tree. An unknown id needs no test here if the lookup gives NULL, which
// isMusicGroupContainer answers with 0.
extern "C" int isMusicSubContainer(virdir_context* ctx, uint32_t container_id) {
    if (!enable_mediaClassification || !ctx) return 0;
    DMS_MSG("isMusicSubContainer(): container(%d)\n", container_id);
    dirdb_read_guard guard;
    return isMusicGroupContainer(get_container(ctx->DirRoot, container_id));
}

// True for containers one or two levels below the genre, artist or album container. With album > X
// > Y > Z, X and Y give 1 and Z gives 0; the album container itself does not count through its own
// id. The caller must keep the tree from changing meanwhile.
extern "C" int isMusicGroupContainer(const cds_object* c) {
    if (!enable_mediaClassification || !c || !c->parent) return 0;
    auto grouping = [](const cds_object* o) {
        return o->id == GENRE_CONTAINER_ID || o->id == ARTIST_CONTAINER_ID ||
               o->id == ALBUM_CONTAINER_ID;
    };
    if (grouping(c->parent)) return 1;
    return (c->parent->parent && grouping(c->parent->parent)) ? 1 : 0;
}
