// Search of items in one SQL statement: the matching visible rows under a
// set of containers (plain and music groups), in the order a container walk
// meets them, then the whole records of the page chosen from them, both read
// from one snapshot.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dirdbase.h"

namespace metadb {

// A value bound to the criteria's parameters (never spliced into the SQL).
struct SqlValue {
    bool text = true;
    std::string str;
    double num = 0;
};

struct SearchContainer {
    uint32_t id;
    bool group;  // a music group: its members come through upnp_group
};

struct ItemSearch {
    std::vector<SearchContainer> containers;  // in walk order
    // Match conditions over upnp_object, item, file_info (and upnp_group for
    // the group form) whose parameters are numbered from kFirstSearchValue.
    std::string plain_where, group_where;
    std::vector<SqlValue> values;
    bool authorised = false;
};
inline constexpr int kFirstSearchValue = 6;

struct SearchRow {
    uint32_t id;         // the object's id (a member's own id for a group)
    uint32_t container;  // where the walk meets it
    uint32_t file;       // the id its URL names, 0 when none
    bool file_item;      // a file item (not a channel)
    bool group;
    uint32_t rank;       // walk order: container position, then row key
    uint32_t key;
};

// Runs the search. choose() gets every match in walk order and answers the
// positions of the page; each page record is then handed to on_record in
// that order (parent_id set to its container), and freed after. false when
// the statement cannot be prepared (nothing was handed over).
bool search_items(virdir_context* ctx, const ItemSearch& q,
                  const std::function<std::vector<size_t>(const std::vector<SearchRow>&)>& choose,
                  const std::function<void(cds_object*)>& on_record);

// Runs f with every read of the thread inside one snapshot (the reads of
// the database pager too), so that one Search sees one state of the items.
void in_one_snapshot(virdir_context* ctx, const std::function<void()>& f);

}  // namespace metadb
