// Reading object rows back into cds_object records: the column readers of
// upnp_object, item, the profile copy, file_info and channel_info, and the
// completion of a record from its item and file or channel rows.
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

// Turns SQLite result rows into cds_object records purely by column position. The small readers
// take a base index, so the same code serves a single-table select, where the base is 0, and a
// wide joined row, where it is an offset. build_record reads the object columns and fetches the
// other rows with separate queries through metaDB_copy_upnp_item, while build_full_record takes
// everything from one joined row. In both paths itemType from the item row picks the file or the
// channel part, so the item part has to be read first.
int col_int(sqlite3_stmt* st, int c) { return sqlite3_column_int(st, c); }

// Takes nine columns in the order in which kItemSelect and kFullRowColumns list them; moving a
// column means changing both lists and this reader together. DlnaFeatures is overwritten without
// freeing an earlier value, so the struct must not own one yet.
void read_item_at(cds_dlna_info& d, sqlite3_stmt* st, int b) {
    d.DlnaFeatures = col_dup(st, b + 0);
    d.ProtocolID = col_int(st, b + 1);
    d.PlaySpeedID = col_int(st, b + 2);
    d.ConvIndicator = col_int(st, b + 3);
    d.Operations = col_int(st, b + 4);
    d.DlnaFlags = (uint32_t)sqlite3_column_int64(st, b + 5);
    col_copy(st, b + 6, d.play_speed, sizeof d.play_speed - 1);
    d.itemType = col_int(st, b + 7);
    col_copy(st, b + 8, d.proto_mime, sizeof d.proto_mime - 1);
}

// The three strings are stored without freeing what was there, so the profile should be fresh, as
// the calloc'ed ones in this file are. Its four columns directly follow the nine of read_item_at
// in both column lists.
void read_profile_at(dlna_profile* p, sqlite3_stmt* st, int b) {
    p->profile_id = col_dup(st, b + 0);
    p->mime = col_dup(st, b + 1);
    p->label = col_dup(st, b + 2);
    p->media_class = (uint32_t)col_int(st, b + 3);
}

// Reads fourteen columns, b to b + 13. For the fixed arrays the limit is one less than the array
// size, which leaves a byte for the terminator. Width and height are cut to 16 bits, so 65536
// would become 0.
void read_file_at(cds_file_info& f, sqlite3_stmt* st, int b) {
    col_copy(st, b + 0, f.fullpath, sizeof f.fullpath - 1);
    col_copy(st, b + 1, f.protocol, sizeof f.protocol - 1);
    col_copy(st, b + 2, f.url, sizeof f.url - 1);
    f.importUri = col_dup(st, b + 3);
    f.MediaType = (uint32_t)col_int(st, b + 4);
    f.itemSize = (uint64_t)sqlite3_column_int64(st, b + 5);
    f.dtcp_protected = (uint32_t)col_int(st, b + 6);
    f.itemDuration = sqlite3_column_double(st, b + 7);
    col_copy(st, b + 8, f.itemDurationString, sizeof f.itemDurationString - 1);
    f.secured = (uint32_t)col_int(st, b + 9);
    f.streamingEncrypted = (uint32_t)col_int(st, b + 10);
    f.fileEncrypted = (uint32_t)col_int(st, b + 11);
    f.videoWidth = (uint16_t)col_int(st, b + 12);
    f.videoHeight = (uint16_t)col_int(st, b + 13);
}

// Columns 0 to 8 go to read_item_at and 9 to 12 to read_profile_at, which is why
// complete_item_part passes 9 as the profile's base.
constexpr const char* kItemSelect =
    "select DlnaFeatures, ProtocolID, PlaySpeedID, ConvIndicator, Operations, DlnaFlags, "
    "play_speed, itemType, proto_mime, dlna_profile_id,dlna_profile_mime,dlna_profile_label,"
    "dlna_profile_class from item where item_id = ?";
// XcdedItem stands last, at index 14, just past what read_file_at reads, so it needs no skip
// there.
constexpr const char* kFileSelect =
    "select fullpath,protocol,url, importUri, MediaType, itemSize,dtcp_protected,itemDuration,"
    "itemDurationString,secured,streamingEncrypted,fileEncrypted,videoWidth,videoHeight,"
    "XcdedItem  from file_info where item_id=?";
// The order must match read_channel_at step by step. XcdedItem sits in the middle here, at index
// 22, so that reader has to step over it.
constexpr const char* kChannelSelect =
    "select channel_no,channel_name,ipaddr,port_no,xferurl,video_pid,audio_pid,stream_type,"
    "freq,symbolRate,qam_annex,type,qam_mode,xfer_protocol,fullpath,mime_protocol,url,"
    "MediaType,itemSize,dtcp_protected,netType,wanInterface,XcdedItem,sat_mode,ofdm_mode,"
    "cciMode,priority,bandwidth,voltage,symbol_rate,tone_enabled,videoWidth,videoHeight,"
    "videoCodec,audioCodec,videoPid,extraVideoPid,audioPid,pcrPid,pmtPid,mpegType,psiValid "
    "from channel_info where item_id=?";

// The item row with its profile copy; false when it cannot be queried.
bool complete_item_part(sqlite3* db, cds_object* item, bool* found) {
    Stmt st(db, kItemSelect);
    if (!st) {
        printf("metaDB_copy_upnp_item(%d): Select error for id=%d! %s\n", st.prepare_rc(),
               item->id, sqlite3_errmsg(db));
        return false;
    }
    st.bind(item->id);
    *found = st.step() == SQLITE_ROW;
    // An object without an item row is no failure: the caller sees found as false and keeps the
    // record with its object columns only. A step that ends in an error takes this same path.
    if (!*found) {
        DMS_MSG("metaDB_copy_upnp_item(): No DLNA profile record is got for id=%d!\n", item->id);
        return true;
    }
    read_item_at(item->dlna_info, st.get(), 0);
    auto* p = (dlna_profile*)calloc(1, sizeof(dlna_profile));
    // By now DlnaFeatures may already hold a heap copy, so after a false result the record's
    // fields still have to be released, as build_record does.
    if (!p) return false;
    read_profile_at(p, st.get(), 9);
    item->dlna_info.profile = p;
    return true;
}

// The file_info or channel_info row of an item; a missing row is reported
// with missing_msg and leaves the part zero.
void complete_part(sqlite3* db, cds_object* item, const char* sql, const char* missing_msg,
                   void (*read)(cds_object*, sqlite3_stmt*)) {
    Stmt st(db, sql);
    if (!st) {
        printf("metaDB_copy_upnp_item(%d): Select error for id=%d! %s\n", st.prepare_rc(),
               item->id, sqlite3_errmsg(db));
        return;
    }
    st.bind(item->id);
    // The part is optional: neither a failed prepare nor a missing row is passed on to the caller,
    // which still returns the record.
    if (st.step() != SQLITE_ROW) {
        printf(missing_msg, item->title);
        return;
    }
    read(item, st.get());
}

}  // namespace

// Expects the object columns at the very start of the row: id, restricted, title, mime_class, then
// CDS_OBJECT_TEXT_COUNT texts from index 4 on, in the order of cds_object_text_field.
extern "C" void metaDB_readObjectColumns(cds_object* item, sqlite3_stmt* st) {
    if (!item || !st) return;
    item->id = (uint32_t)sqlite3_column_int64(st, 0);
    if (col_text(st, 1))
        col_copy(st, 1, item->restricted, 4);
    else
        strcpy(item->restricted, "0");
    col_copy(st, 2, item->title, sizeof item->title - 1);
    col_copy(st, 3, item->mime_class, sizeof item->mime_class - 1);
    for (int i = 0; i < CDS_OBJECT_TEXT_COUNT; ++i) {
        char** field = cds_object_text_field(item, i);
        // The old string is freed only once a new copy exists. When col_dup returns null the field
        // keeps its former value, so a reused record can carry texts over from an earlier row.
        if (char* text = col_dup(st, 4 + i)) {
            free(*field);
            *field = text;
        }
    }
}

// Leaves dlna_info.profile alone; the profile columns have their own reader.
extern "C" void metaDB_readItemColumns(cds_object* item, sqlite3_stmt* st) {
    if (item && st) read_item_at(item->dlna_info, st, 0);
}

extern "C" void metaDB_readDlnaProfileColumns(dlna_profile* profile, sqlite3_stmt* st) {
    if (profile && st) read_profile_at(profile, st, 0);
}

extern "C" void metaDB_readFileInfoColumns(cds_object* item, sqlite3_stmt* st) {
    if (item && st) read_file_at(item->file_info, st, 0);
}

// The statements below run in column order, and each one moves i on by one, so the sequence itself
// is the mapping. A line inserted, dropped or swapped shifts the values of the fields after it.
// The text limits are literal numbers and must be kept in step with the array sizes in
// cds_channel_info.
void metadb::read_channel_at(cds_object* item, sqlite3_stmt* st, int base) {
    cds_channel_info& c = item->channel_info;
    int i = base;
    auto num = [&]() { return sqlite3_column_int(st, i++); };
    auto txt = [&](char* dst, size_t limit) { col_copy(st, i++, dst, limit); };
    c.channel_no = num();
    txt(c.channel_name, 255);
    txt(c.ipaddr, 63);
    c.port_no = num();
    txt(c.xferurl, 699);
    c.video_pid = num();
    c.audio_pid = num();
    c.stream_type = num();
    c.freq = num();
    c.symbolRate = num();
    txt(c.qam_annex, 31);
    c.type = num();
    txt(c.qam_mode, 31);
    c.xfer_protocol = num();
    txt(c.fullpath, 255);
    txt(c.mime_protocol, 1047);
    txt(c.url, 255);
    c.MediaType = num();
    c.itemSize = sqlite3_column_int64(st, i++);
    c.dtcp_protected = num();
    txt(c.netType, 255);
    txt(c.wanInterface, 29);
    ++i;  // XcdedItem: selected, not read
    txt(c.sat_mode, 31);
    txt(c.ofdm_mode, 31);
    txt(c.cciMode, 9);
    txt(c.priority, 9);
    c.bandwidth = num();
    c.voltage = num();
    c.symbol_rate = num();
    txt(c.tone_enabled, 7);
    c.videoWidth = (uint16_t)num();
    c.videoHeight = (uint16_t)num();
    c.videoCodec = num();
    c.audioCodec = num();
    c.videoPid = num();
    c.extraVideoPid = num();
    c.audioPid = num();
    c.pcrPid = num();
    c.pmtPid = num();
    c.mpegType = num();
    // Any nonzero column value is stored as 1.
    c.psiValid = num() != 0 ? 1 : 0;
}

extern "C" void metaDB_readChannelInfoColumns(cds_object* item, sqlite3_stmt* st) {
    if (item && st) read_channel_at(item, st, 0);
}

// Returns the same item pointer, not a new record. Null means a null argument, an item query that
// could not be prepared or a failed allocation; a missing item, file or channel row still returns
// the item. On null the record stays with the caller, who has to free it.
extern "C" cds_object* metaDB_copy_upnp_item(virdir_context* ctx, char* sql_cmd,
                                             cds_object* item) {
    (void)sql_cmd;
    if (!ctx || !item) return nullptr;
    // Held for the whole function, so the item query and the file or channel query use one
    // connection and, on a pooled reader, one snapshot.
    ReadConn reader(ctx->metaDB_sql_handle);
    sqlite3* db = reader.get();
    // Clears the struct from container to its end and keeps what lies before it, among it the id
    // that the queries below bind. Pointers in the cleared range are not freed first.
    memset(&item->container, 0, sizeof(cds_object) - offsetof(cds_object, container));
    bool found = false;
    if (!complete_item_part(db, item, &found)) return nullptr;
    if (!found) return item;
    if (item->dlna_info.itemType == DMS_ITEM_FILE) {
        complete_part(db, item, kFileSelect,
                      "metaDB_copy_upnp_item(): file_info(%s) record is not found from table-item!\n",
                      metaDB_readFileInfoColumns);
        DMS_MSG("metaDB_copy_upnp_item(): file_info(%s) record is got from table-file_info, itemSize=%llu, fullpath=%s \n",
                item->title, (unsigned long long)item->file_info.itemSize, item->file_info.fullpath);
    } else if (item->dlna_info.itemType == DMS_ITEM_CHANNEL) {
        // complete_part passes the title to its message; %.0s consumes that argument and prints
        // nothing of it.
        complete_part(db, item, kChannelSelect, "metaDB_copy_upnp_item()(): channel_info is not found%.0s",
                      metaDB_readChannelInfoColumns);
    }
    return item;
}

// Each table's part starts with its item_id, which build_full_record tests for NULL to see whether
// the join matched. Counted from base, item starts at 0, file_info at 14 and channel_info at 29.
const char* const metadb::kFullRowColumns =
    "item.item_id,item.DlnaFeatures,item.ProtocolID,item.PlaySpeedID,item.ConvIndicator,"
    "item.Operations,item.DlnaFlags,item.play_speed,item.itemType,item.proto_mime,"
    "item.dlna_profile_id,item.dlna_profile_mime,item.dlna_profile_label,item.dlna_profile_class,"
    "file_info.item_id,file_info.fullpath,file_info.protocol,file_info.url,file_info.importUri,"
    "file_info.MediaType,file_info.itemSize,file_info.dtcp_protected,file_info.itemDuration,"
    "file_info.itemDurationString,file_info.secured,file_info.streamingEncrypted,"
    "file_info.fileEncrypted,file_info.videoWidth,file_info.videoHeight,"
    "channel_info.item_id,channel_info.channel_no,channel_info.channel_name,channel_info.ipaddr,"
    "channel_info.port_no,channel_info.xferurl,channel_info.video_pid,channel_info.audio_pid,"
    "channel_info.stream_type,channel_info.freq,channel_info.symbolRate,channel_info.qam_annex,"
    "channel_info.type,channel_info.qam_mode,channel_info.xfer_protocol,channel_info.fullpath,"
    "channel_info.mime_protocol,channel_info.url,channel_info.MediaType,channel_info.itemSize,"
    "channel_info.dtcp_protected,channel_info.netType,channel_info.wanInterface,"
    "channel_info.XcdedItem,channel_info.sat_mode,channel_info.ofdm_mode,channel_info.cciMode,"
    "channel_info.priority,channel_info.bandwidth,channel_info.voltage,channel_info.symbol_rate,"
    "channel_info.tone_enabled,channel_info.videoWidth,channel_info.videoHeight,"
    "channel_info.videoCodec,channel_info.audioCodec,channel_info.videoPid,"
    "channel_info.extraVideoPid,channel_info.audioPid,channel_info.pcrPid,channel_info.pmtPid,"
    "channel_info.mpegType,channel_info.psiValid";
// Joins only item and channel_info. The statement that uses these texts has to bring in
// upnp_object and file_info itself, since the column list names file_info too.
const char* const metadb::kFullRowJoins =
    " left join item on item.item_id = upnp_object.item_id"
    " left join channel_info on channel_info.item_id = upnp_object.item_id";

// Needs the object columns from index 0 and the kFullRowColumns block from index base. The caller
// owns the returned record; null means an allocation failed.
cds_object* metadb::build_full_record(sqlite3_stmt* st, int fake_col, int base) {
    auto* item = (cds_object*)calloc(1, sizeof(cds_object));
    if (!item) return nullptr;
    metaDB_readObjectColumns(item, st);
    // A left join without a match gives NULL in the item_id column, and the record then keeps its
    // object columns only.
    if (sqlite3_column_type(st, base) != SQLITE_NULL) {  // the item row
        read_item_at(item->dlna_info, st, base + 1);
        auto* p = (dlna_profile*)calloc(1, sizeof(dlna_profile));
        if (!p) {
            metaDB_freeItemPtr(item);
            free(item);
            return nullptr;
        }
        read_profile_at(p, st, base + 10);
        item->dlna_info.profile = p;
        // The item part takes 14 columns, item_id plus 9 plus 4, and the file part 15, item_id
        // plus 14. With base 20, file is 34 and channel is 49, and the data of each begins one
        // column later.
        const int file = base + 14, channel = file + 15;
        if (item->dlna_info.itemType == DMS_ITEM_FILE) {
            if (sqlite3_column_type(st, file) != SQLITE_NULL)
                read_file_at(item->file_info, st, file + 1);
            else
                printf("metaDB_copy_upnp_item(): file_info(%s) record is not found from table-item!\n",
                       item->title);
        } else if (item->dlna_info.itemType == DMS_ITEM_CHANNEL) {
            if (sqlite3_column_type(st, channel) != SQLITE_NULL)
                read_channel_at(item, st, channel + 1);
            else
                printf("metaDB_copy_upnp_item()(): channel_info is not found");
        }
    }
    // A negative fake_col means that the id from column 0 stays.
    if (fake_col >= 0) item->id = (uint32_t)sqlite3_column_int64(st, fake_col);
    return item;
}

// Does the same job as build_full_record when the row holds the object columns only, at the price
// of up to two more queries per record.
cds_object* metadb::build_record(virdir_context* ctx, sqlite3_stmt* st, int fake_col) {
    auto* item = (cds_object*)calloc(1, sizeof(cds_object));
    if (!item) return nullptr;
    metaDB_readObjectColumns(item, st);
    uint32_t fake = fake_col >= 0 ? (uint32_t)sqlite3_column_int64(st, fake_col) : 0;
    char sql_cmd[1024];
    if (!metaDB_copy_upnp_item(ctx, sql_cmd, item)) {
        metaDB_freeItemPtr(item);
        free(item);
        return nullptr;
    }
    if (fake_col >= 0) {
        DMS_MSG("metaDB_getItemByConditions(): object(%s) record is assigned with fake_id(%d)\n",
                item->title, fake);
        // Set only after metaDB_copy_upnp_item has run, because that call looks up the item, file
        // and channel rows by the real id.
        item->id = fake;
    }
    return item;
}
