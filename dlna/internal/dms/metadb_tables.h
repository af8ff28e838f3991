// The eighteen tables of the media database in creation order, with the
// indexes that the queries use (created with the tables).
#pragma once

namespace metadb {

// Describes the media database schema as constant data: one row per table, one per index, and two
// name lists for emptying tables at a start. The rows hold only names and SQL text, so whoever
// reads them must build and run the statements. A table's row has to be handled before the indexes
// that name it, because an index cannot be created on a missing table. The object_table flag
// decides whether a table exists in a given file, so the same condition must govern its indexes
// and its emptying.
struct TableDef {
    const char* name;
    // Goes between the parentheses of the CREATE statement, so it carries no parentheses of its
    // own around the list and no trailing comma. Constraints such as "primary key" and "unique"
    // are part of this text.
    const char* columns;  // the column list of the CREATE statement
    // True for upnp_object, item, channel_info, XcdOutputParams and file_info. A query that
    // touches one of these fails on a file made without database mode, because the table is not
    // there.
    bool object_table;    // exists only in a file made for database mode
};

// The five object tables have item_id as their primary key, so an object has at most one row in
// each and its record can be joined on that one number. Names such as fullpath, url and XcdedItem
// occur in several tables, so a join has to qualify them. In object_ids the path is the key and id
// is unique: a path keeps one id, and two paths cannot share one. Creating a table does not
// reshape one that already exists, so an edit to a column list reaches only newly created tables.
inline constexpr TableDef kTables[] = {
    {"system",
     "schema_version integer primary key, sql_cds_tree integer, mediaDir varchar(1024), "
     "extMediaDir varchar(1024), recordDir varchar(1024)",
     false},
    {"artwork", "id integer primary key, fullpath varchar(1024), upnp_uri varchar(1024)", false},
    {"upnp_object",
     "item_id integer primary key, restricted varchar(8), title varchar(1024), "
     "mime_class varchar(128), album_art varchar(1024), language varchar(128), "
     "description varchar(128), date varchar(64), icon varchar(1024), director varchar(64), "
     "producer varchar(64), artist varchar(32), actor varchar(64), author varchar(64), "
     "publisher varchar(1024), creator varchar(64), Album_Title varchar(128), "
     "Genre varchar(1024), TrackNum varchar(1024), res1 varchar(1024), parent_id integer, "
     "group_id integer, ref_item_id integer",
     true},
    {"item",
     "item_id integer primary key, DlnaFeatures varchar(1024), ProtocolID integer, "
     "PlaySpeedID integer, ConvIndicator integer, Operations integer, DlnaFlags integer, "
     "dlna_profile_id varchar(128), dlna_profile_mime varchar(128), "
     "dlna_profile_label varchar(1024), dlna_profile_class integer, play_speed varchar(128), "
     "itemType integer, proto_mime varchar(160)",
     true},
    {"channel_info",
     "item_id integer primary key, channel_no integer, channel_name varchar(256), "
     "ipaddr varchar(32), port_no integer, xferurl varchar(700), video_pid integer, "
     "audio_pid integer, stream_type integer, freq integer, symbolRate integer, "
     "qam_annex varchar(32), type integer, qam_mode varchar(32), xfer_protocol integer, "
     "fullpath varchar(1024), mime_protocol varchar(1048), url varchar(1024), "
     "MediaType integer, itemSize integer, dtcp_protected integer, netType varchar(1024), "
     "wanInterface varchar(32), XcdedItem integer, sat_mode varchar(32), "
     "ofdm_mode varchar(32), cciMode varchar(10), priority varchar(10), bandwidth integer, "
     "voltage integer, symbol_rate integer, tone_enabled varchar(8), videoWidth integer, "
     "videoHeight integer, videoCodec integer, audioCodec integer, videoPid integer, "
     "extraVideoPid integer, audioPid integer, pcrPid integer, pmtPid integer, "
     "mpegType integer, psiValid integer",
     true},
    {"XcdOutputParams",
     "item_id integer primary key, XcdHeight integer, XcdWidth integer, "
     "outVideoCodecEnum integer, outAudioCodecEnum integer, BitRate integer, "
     "outputXport varchar(20), outVideo varchar(10), outCodec varchar(10), "
     "xcdFrameRate varchar(10), xcdAspectRatio varchar(10), xcdOutProfile varchar(10), "
     "xcdOutLevel varchar(10), outAudio varchar(10), outAudioCodec varchar(10)",
     true},
    {"file_info",
     "item_id integer primary key, fullpath varchar(1024), protocol varchar(1048), "
     "url varchar(1024), importUri varchar(1024), MediaType integer, itemSize integer, "
     "dtcp_protected integer, itemDuration real, itemDurationString varchar(24), "
     "secured integer, streamingEncrypted integer, fileEncrypted integer, "
     "videoWidth integer, videoHeight integer, XcdedItem integer",
     true},
    {"media",
     "id integer primary key, secured integer, streamingEncrypted integer, "
     "fileEncrypted integer, fullpath varchar(1024), upnp_uri varchar(1024), "
     "upnp_mime varchar(128), keywords varchar(1024), tmdb_id varchar(128), "
     "tmdb_retry varchar(128), artwork_id integer, res1_id integer, artist varchar(128), "
     "album_title varchar(128), genre varchar(64), date varchar(12), tracknum varchar(4), "
     "albumart_uri varchar(1024), icon_uri varchar(1024), res1_uri varchar(1024), "
     "albumart_fullpath varchar(1024), icon_fullpath varchar(1024), "
     "res1_fullpath varchar(1024), updated integer",
     false},
    {"media_res",
     "media_id integer, item_type integer, res_media_id integer, "
     "res_mime_protocol varchar(1024), res_url varchar(1024), res_resolution varchar(10), "
     "xcoded integer, xcode_setting_index integer, media_fullpath varchar(1024)",
     false},
    {"media_acl",
     "fullpath varchar(1024), secured integer, streamingEncrypted integer, "
     "streamPrefix blob, streamPrefixLen integer, fileEncrypted integer",
     false},
    {"upnp_metadata", "tag varchar(128), tmdb_id varchar(128), value varchar(1024)", false},
    {"srs_parts", "rs_id integer, tag varchar(128), prop varchar(128), value varchar(1024)",
     false},
    {"srs_schedules",
     "rs_id integer primary key, cds_id integer, title varchar(128), "
     "start_date_time varchar(128), start_duration varchar(16), start_year integer, "
     "start_month integer, start_day integer, period_days integer, start_time integer, "
     "duration integer, priority varchar(16), recordDestination varchar(1024), "
     "recordDestination_mediaType varchar(16), recordDestination_preference integer, "
     "scheduleState varchar(16), abnormalTasksExist integer, currentRecordTaskCount integer, "
     "totalCreatedRecordTasks integer, totalCompletedRecordTasks integer, "
     "currentErrors integer",
     false},
    {"upnp_clients", "id integer primary key, ip varchar(16), authenticated integer", false},
    {"upnp_group", "container_id integer, item_id integer, fake_id integer", false},
    {"playlist",
     "id integer primary key, item_id integer, fullpath varchar(1024), type varchar(6), "
     "name varchar(1024), parent_id integer, url varchar(1024), content varchar(1024)",
     false},
    {"playlist_item",
     "fullpath varchar(1024), url varchar(1024), title varchar(128), duration integer, "
     "playlist_id integer",
     false},
    // The id each scanned file had, kept across restarts (never emptied).
    {"object_ids", "fullpath varchar(1024) primary key, id integer unique, size integer, "
     "mtime integer", false},
};

// Pairs an index with its table, so that a reader can pick out the indexes of one table without
// parsing SQL. Several rows may name the same table, as the three for upnp_object do.
struct IndexDef {
    // Must be spelled as the name in kTables and agree with the ON clause of the statement beside
    // it. Nothing ties the three together at compile time, so renaming a table means changing each
    // of them.
    const char* table;
    // Can be run again on a file that has the index, thanks to IF NOT EXISTS. That test looks at
    // the index name alone, so a changed column list under the old name leaves an existing index
    // as it was; a new name is needed for the change to take effect there.
    const char* statement;
};

// The order of columns matters in the two-column indexes. The one on (parent_id, mime_class) finds
// the children of container 7 and, among them, one class, but it does not help a lookup by class
// alone. Likewise upnp_group_member serves lookups that start from container_id, which is why
// item_id and fake_id have indexes of their own. object_ids needs no row here, since its primary
// key and unique constraint already give lookups by path and by id.
inline constexpr IndexDef kIndexes[] = {
    {"upnp_object", "CREATE INDEX IF NOT EXISTS upnp_object_parent ON upnp_object(parent_id)"},
    {"upnp_object", "CREATE INDEX IF NOT EXISTS upnp_object_title ON upnp_object(title)"},
    // Search by class under a set of containers reads this index alone.
    {"upnp_object",
     "CREATE INDEX IF NOT EXISTS upnp_object_parent_class ON upnp_object(parent_id, mime_class)"},
    {"file_info", "CREATE INDEX IF NOT EXISTS file_info_fullpath ON file_info(fullpath)"},
    {"file_info", "CREATE INDEX IF NOT EXISTS file_info_url ON file_info(url)"},
    {"file_info", "CREATE INDEX IF NOT EXISTS file_info_secured ON file_info(secured)"},
    {"channel_info",
     "CREATE INDEX IF NOT EXISTS channel_info_fullpath ON channel_info(fullpath)"},
    {"channel_info", "CREATE INDEX IF NOT EXISTS channel_info_url ON channel_info(url)"},
    {"upnp_group",
     "CREATE INDEX IF NOT EXISTS upnp_group_member ON upnp_group(container_id, item_id)"},
    {"upnp_group", "CREATE INDEX IF NOT EXISTS upnp_group_item ON upnp_group(item_id)"},
    {"upnp_group", "CREATE INDEX IF NOT EXISTS upnp_group_fake ON upnp_group(fake_id)"},
    {"artwork", "CREATE INDEX IF NOT EXISTS artwork_fullpath ON artwork(fullpath)"},
    {"media", "CREATE INDEX IF NOT EXISTS media_fullpath ON media(fullpath)"},
    {"media_acl", "CREATE INDEX IF NOT EXISTS media_acl_fullpath ON media_acl(fullpath)"},
    {"media_res", "CREATE INDEX IF NOT EXISTS media_res_media ON media_res(media_id)"},
    {"media_res", "CREATE INDEX IF NOT EXISTS media_res_url ON media_res(res_url)"},
    {"playlist", "CREATE INDEX IF NOT EXISTS playlist_url ON playlist(url)"},
    {"playlist_item",
     "CREATE INDEX IF NOT EXISTS playlist_item_playlist ON playlist_item(playlist_id)"},
};

// Tables emptied at every start, in order; the object tables only in
// database mode. system, media_res and object_ids are never emptied.
inline constexpr const char* kResetAlways[] = {
    "artwork", "media", "media_acl", "upnp_metadata", "srs_parts",
    "srs_schedules", "upnp_clients", "playlist", "playlist_item"};
// Names the five object tables and also upnp_group, whose kTables row has object_table false: that
// table exists in every file, yet it is emptied only together with the objects. Running this list
// on a file made without database mode would fail at file_info, its first entry. The four detail
// tables come before upnp_object, so emptying that stops halfway leaves objects without details
// and not details without an object. With the list above it covers fifteen of the eighteen tables.
inline constexpr const char* kResetObjects[] = {"file_info", "XcdOutputParams", "channel_info",
                                                "item", "upnp_object", "upnp_group"};

}  // namespace metadb
