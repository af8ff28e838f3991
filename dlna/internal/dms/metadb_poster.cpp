// Automatic poster matching: each video and channel without album art gets
// the first photo under the album-art directory whose title begins with the
// video's title (its name without the extension) or the channel's title.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dms_msg.h"
#include "metadb_internal.h"
#include "metadb_media.h"

using namespace metadb;

namespace {

struct Row {
    std::string title, path, url;
};

const char kFn[] = "metaDB_autoVideoArtworks";

// Rows of a three-column query with the class bound; false on a failed prepare.
bool read_rows(sqlite3* db, const char* sql, const char* mime_class, std::vector<Row>* rows,
               int title_col) {
    Stmt st(db, sql);
    if (!st) {
        printf("%s(%d): Error for %s! %s\n", kFn, st.prepare_rc(), sql, sqlite3_errmsg(db));
        return false;
    }
    st.bind(mime_class);
    while (st.step() == SQLITE_ROW) {
        auto text = [&](int c) {
            const char* t = (const char*)sqlite3_column_text(st.get(), c);
            return std::string(t ? t : "");
        };
        rows->push_back({text(title_col), text(title_col + 1), title_col == 0 ? text(2) : ""});
    }
    return true;
}

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// A file's title without its extension; a dot in the first position does not count.
std::string cut_extension(const std::string& title) {
    size_t dot = title.rfind('.');
    return (dot == std::string::npos || dot == 0) ? title : title.substr(0, dot);
}

void link_poster(sqlite3* db, const Row& video, const Row& photo) {
    artworkDB_addArt(db, photo.path.c_str());
    artworkDB_addMediaArt(db, video.path.c_str(), photo.path.c_str());
    metaDB_updateArtworkUri(db, photo.path.c_str(), photo.url.c_str());
    metaDB_modifyMediaArtworkUri(db, photo.path.c_str(), photo.url.c_str());
    metaDB_itemInfoIsChanged(db, video.path.c_str());
}

// One phase (videos or channels); true when a link was made.
bool match_phase(sqlite3* db, const std::vector<Row>& media, const std::vector<Row>& photos,
                 const std::string& art_dir, bool live) {
    const char* kind = live ? "live" : "file";
    bool found = false;
    for (const Row& m : media) {
        std::string wanted = live ? m.title : cut_extension(m.title);
        DMS_MSG("%s(%s): To find artwork with filename(%s)\n", kFn, kind, wanted.c_str());
        for (const Row& p : photos) {
            DMS_MSG("%s(%s): Does artwork(%s) look like media(%s) and under albumart_path(%s)?\n",
                    kFn, kind, p.title.c_str(), wanted.c_str(), art_dir.c_str());
            if (!starts_with(p.path, art_dir) || !starts_with(p.title, wanted)) continue;
            link_poster(db, m, p);
            found = true;
            break;
        }
    }
    return found;
}

const char kVideos[] =
    "select upnp_object.title,file_info.fullpath from upnp_object,file_info where "
    "upnp_object.mime_class= ? and upnp_object.album_art = 'NULL' and upnp_object.item_id = "
    "file_info.item_id order by upnp_object.item_id";
const char kChannels[] =
    "select upnp_object.title,channel_info.fullpath from upnp_object,channel_info where "
    "upnp_object.mime_class= ? and upnp_object.album_art = 'NULL' and upnp_object.item_id = "
    "channel_info.item_id order by upnp_object.item_id";
const char kPhotos[] =
    "select upnp_object.title,file_info.fullpath,file_info.url from upnp_object,file_info where "
    "upnp_object.mime_class= ? and upnp_object.item_id = file_info.item_id order by "
    "upnp_object.item_id";

}  // namespace

extern "C" int metaDB_autoVideoArtworks(sqlite3* db, const char* albumart_dir) {
    DMS_MSG("metaDB_autoVideoArtworks():\n");
    if (!db) return 0;
    std::string art_dir = albumart_dir ? albumart_dir : "";
    std::vector<Row> videos, channels, photos;
    bool photos_ok;
    {
        // Read first, then write: no statement stays open across the links.
        ReadConn reader(db);
        if (!read_rows(reader.get(), kVideos, "object.item.videoItem", &videos, 0)) return 0;
        photos_ok = read_rows(reader.get(), kPhotos, "object.item.imageItem.photo", &photos, 0);
        if (!read_rows(reader.get(), kChannels, "object.item.videoItem.videoBroadcast", &channels, 0))
            return 0;
    }
    for (Row& v : videos) v.url.clear();
    bool found = false;
    if (photos_ok) {
        found = match_phase(db, videos, photos, art_dir, false);
        found = match_phase(db, channels, photos, art_dir, true) || found;
    }
    DMS_MSG("metaDB_autoVideoArtworks(): end\n");
    return found ? 1 : 0;
}
