/* The item part of a database-mode Search as one SQL statement: the parsed
 * criteria become a condition on item rows (values bound, never spliced),
 * the containers below the start are listed in walk order, and the matches
 * are counted and paged exactly as the object walk counts and pages them. */
#include <atomic>
#include <cstring>

#include "CDS.h"
#include "CDS_search_walk.h"
#include "dirdbase.h"
#include "metadb.h"

namespace {

std::atomic<bool> g_use_sql{true};

bool is_and(const searchExp* node) { return strcmp(node->op, "and") == 0; }

// The condition of a node for both row forms; false when a leaf has none.
// A chain of one operator is written flat (the operators associate): SQLite
// parses only so many nested parentheses.
bool node_sql(const searchExp* node, std::string sql[2], std::vector<metadb::SqlValue>* values,
              bool wrap = true) {
    if (!node || (!node->logical && !node->rel)) {  // matches nothing, as in eval_node
        sql[0] += "0";
        sql[1] += "0";
        return true;
    }
    if (!node->logical) return cds_search_rel_sql(node->rel, sql, values);
    const char* op = is_and(node) ? " and " : " or ";
    const searchExp* left = node->lnode;
    bool chain = left && left->logical && is_and(left) == is_and(node);
    for (int i = 0; i < 2 && wrap; i++) sql[i] += "(";
    if (!node_sql(left, sql, values, !chain)) return false;
    for (int i = 0; i < 2; i++) sql[i] += op;
    if (!node_sql(node->rnode, sql, values)) return false;
    for (int i = 0; i < 2 && wrap; i++) sql[i] += ")";
    return true;
}

// The container and every container below it, in the order walk_items takes.
void collect(const cds_object* c, std::vector<metadb::SearchContainer>* out) {
    out->push_back({c->id, isMusicGroupContainer(c) != 0});
    for (const cds_object* child = c->first_child; child; child = child->next_sibling)
        collect(child, out);
}

}  // namespace

bool search_criteria_sql(const searchExp* root, std::string sql[2],
                         std::vector<metadb::SqlValue>* values) {
    if (!root) {
        sql[0].assign(1, '1');  // not = "1": GCC 12 at -O3 warns of a false overlap there
        sql[1] = sql[0];
        return true;
    }
    return node_sql(root, sql, values);
}

extern "C" int cds_search_use_sql(int on) { return g_use_sql.exchange(on != 0) ? 1 : 0; }

bool search_items_by_sql(SearchWalk* w, cds_object* start) {
    if (!g_use_sql || !start) return false;
    metadb::ItemSearch q;
    std::string sql[2];
    if (!search_criteria_sql(w->root, sql, &q.values)) return false;
    q.plain_where = sql[0];
    q.group_where = sql[1];
    q.authorised = w->authorised != 0;
    collect(start, &q.containers);
    auto choose = [w](const std::vector<metadb::SearchRow>& rows) {
        std::vector<size_t> page;
        for (size_t i = 0; i < rows.size(); i++) {
            const metadb::SearchRow& r = rows[i];
            uint32_t taken = w->returned + (uint32_t)page.size();
            if (search_count_match(w, r.file_item, r.file, r.id, taken)) page.push_back(i);
        }
        return page;
    };
    auto write = [w](cds_object* item) {
        didl_add_object(w->didl, item, item->restricted, w->Filter);
        w->returned++;
    };
    return metadb::search_items(get_pdirdbase(), q, choose, write);
}
