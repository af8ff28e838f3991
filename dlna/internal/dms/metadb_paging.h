// Paging of a container's visible items (album-art files, and secured files
// for clients that are not authorised, excluded in SQL) with keyset marks
// that keep the cost of a page flat as the offset grows.
#pragma once
#include <sqlite3.h>
#include <cstdint>
#include <functional>
#include <string>

#include "dirdbase.h"

namespace metadb {

struct PageQuery {
    uint32_t container = 0;
    bool group = false;  // a music group: members joined through upnp_group
    bool authorised = false;
    std::string art;  // albumart_path, "" when not set
};

PageQuery page_query(virdir_context* ctx, uint32_t container, bool authorised);
// The number of visible items; -1 when the query fails.
int64_t visible_count(virdir_context* ctx, const PageQuery& q);
// Hands the visible rows offset .. offset+limit-1 to on_row(statement,
// position) until it answers false. The row's columns are those of
// kObjectSelect, then the fake id (column 21) for a group. false when the
// query cannot be prepared.
bool page_rows(virdir_context* ctx, const PageQuery& q, uint32_t offset, uint32_t limit,
               const std::function<bool(sqlite3_stmt*, uint32_t)>& on_row);

}  // namespace metadb
