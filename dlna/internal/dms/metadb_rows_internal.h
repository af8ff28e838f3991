// Shared between the object-row files: the readers at a column offset, the
// building of a fresh record from a upnp_object row, and the fake-id lookup.
#pragma once
#include <sqlite3.h>
#include <cstdint>

#include "dirdbase.h"

namespace metadb {

// The upnp_object select list read by metaDB_readObjectColumns, then
// ref_item_id (column 20).
inline constexpr const char* kObjectSelect =
    "upnp_object.item_id,restricted,title,mime_class,album_art,language,description,date,icon,"
    "director,producer,artist,actor,author,publisher,creator,Album_Title,Genre,TrackNum,res1,"
    "ref_item_id";

// A zero-filled record filled from the current row (columns 0..19) and
// completed from the other tables; fake_col >= 0 names a fake id column that
// replaces the id. NULL when it cannot be completed.
cds_object* build_record(virdir_context* ctx, sqlite3_stmt* st, int fake_col);
// One-row form of a whole item for the pagers: the select list continues
// after the object columns (and fake id) with kFullRowColumns at column
// base, and the statement's from clause adds kFullRowJoins (file_info is
// joined by the caller). The record is built from that row alone.
extern const char* const kFullRowColumns;
extern const char* const kFullRowJoins;
cds_object* build_full_record(sqlite3_stmt* st, int fake_col, int base);
void read_channel_at(cds_object* item, sqlite3_stmt* st, int base);
// The group container of a music-group member's fake id, or -1.
int32_t group_container_of_fake(sqlite3* db, uint32_t fake_id);

}  // namespace metadb
