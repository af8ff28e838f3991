// Rows of the transcoded resources (renditions) of items as the DIDL-Lite
// writer and the lookups by a rendition's URL read them. A row counts only
// while the item its media_id names still has the path the row was
// registered for: object ids are handed out anew by every scan.
#pragma once
#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

namespace metadb {

struct MediaRes {
    int media_id = 0;
    int item_type = 0;
    int res_media_id = 0;
    std::optional<std::string> url, protocol, resolution;
    int setting_index = 0;
};

// The path, URL and kind (0 file, 1 channel) the object with the id has now.
struct MainItem {
    std::string path, url;
    int item_type = 0;
};
std::optional<MainItem> main_item(sqlite3* db, int media_id);

// The media's valid rows in ascending res_media_id order.
std::vector<MediaRes> media_res_rows(sqlite3* db, int media_id, const char* main_path);

// The first valid row published under url (item_type -1: of either kind).
std::optional<MediaRes> media_res_by_url(sqlite3* db, const char* url, int item_type);

}  // namespace metadb
