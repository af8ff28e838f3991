/* The item a content connection asked for last, kept on the connection's own
 * thread: a client fetching range after range of one file looks the item up
 * once per change of the media database (its generation), not per request. */
#include <cstdint>
#include <string>

#include "CDS.h"
#include "Http_internal.h"
#include "dirdbase.h"
#include "metadb_internal.h"

namespace dmshttp {
namespace {

struct LastItem {
    std::string uri;
    int64_t generation = -1;
    cds_object* item = nullptr;
    int32_t parent = -1;
    ~LastItem() { cds_object_free_copy(item); }
};

thread_local LastItem t_last;

cds_object* look_up(virdir_context* db, const char* uri, int32_t* parent)
{
    cds_object* found = db ? dirdb_copy_item_by_url(db, uri) : nullptr;
    *parent = found ? GetParentID(found) : -1;
    return found;
}

}  // namespace

cds_object* copy_item_by_url_cached(virdir_context* db, const char* uri, int32_t* parent)
{
    sqlite3* main = db && sql_cds_tree ? db->metaDB_sql_handle : nullptr;
    if (!main) return look_up(db, uri, parent);
    const int64_t gen = metadb::generation(main);
    if (t_last.item && t_last.generation == gen && t_last.uri == uri) {
        *parent = t_last.parent;
        return cds_object_copy(t_last.item);
    }
    cds_object* found = look_up(db, uri, parent);
    // Kept only when nothing changed meanwhile: a lookup racing a write is not reused.
    if (!found || metadb::generation(main) != gen) return found;
    cds_object* keep = cds_object_copy(found);
    if (!keep) return found;
    cds_object_free_copy(t_last.item);
    t_last.item = keep;
    t_last.uri = uri;
    t_last.generation = gen;
    t_last.parent = *parent;
    return found;
}

}  // namespace dmshttp
