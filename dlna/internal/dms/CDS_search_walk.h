// The state of one Search walk, shared by the object walk (CDS_search.cpp)
// and the SQL form of its item part (CDS_search_sql.cpp).
#pragma once
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "CDS_criteria.h"
#include "buffer.h"
#include "dirdbase.h"
#include "metadb_search.h"

// StartingIndex counts matches skipped; every match is counted, so
// TotalMatches is exact on every page.
struct SearchWalk {
    searchExp* root;  // NULL: every object matches ("*")
    buffer* didl;
    const char* Filter;
    uint8_t authorised;
    uint32_t skip;
    uint32_t count;
    uint32_t matched = 0;
    uint32_t returned = 0;
    uint32_t rows = 0;  // rows the database pager handed over in this chunk
    // Files already matched, by the id their URL names: the members of music
    // groups stand for the same files under other containers, and a Search
    // answers each file once.
    std::unordered_set<uint32_t> files;
};

// Counts a match (a file item only once, by the id its URL names, else its
// own); true when it falls on the page, which already holds `taken` objects.
bool search_count_match(SearchWalk* w, bool file_item, uint32_t named, uint32_t id,
                        uint32_t taken);

// The item part of the walk below start (start included) in one SQL
// statement; false, with nothing counted, where SQL cannot decide the
// criteria as the object walk does (the caller walks instead).
bool search_items_by_sql(SearchWalk* w, cds_object* start);

// The condition the criteria (root NULL: "*") put on a plain item row and
// on a music-group member row, parameters numbered from kFirstSearchValue;
// false when a property can only be read from the object.
bool search_criteria_sql(const searchExp* root, std::string sql[2],
                         std::vector<metadb::SqlValue>* values);

// Whether database-mode Search may answer items through SQL (on by
// default); answers the previous setting. The object walk gives the same
// answers: the switch is there to compare the two.
extern "C" int cds_search_use_sql(int on);

// The SQL of one expression for a plain item row and a music-group member
// row, appended to sql[0] and sql[1], with its values; false when a property
// can only be read from the object.
bool cds_search_rel_sql(const relExp* rel, std::string sql[2],
                        std::vector<metadb::SqlValue>* values);
