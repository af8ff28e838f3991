/* The item a content connection asked for last, kept on the connection's own
 * thread: a client fetching range after range of one file looks the item up
 * once per change of the media database (its generation), not per request. */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CDS.h"
#include "Http_internal.h"
#include "dirdbase.h"
#include "metadb_internal.h"

namespace dmshttp {
namespace {

// The record lent to the thread's requests and its bytes as the lookup gave
// them: a request may change its copy (the size of a growing file, the
// protection it finds), and a record that no longer matches them is looked up
// again rather than lent out changed.
struct LastItem {
    std::string uri;
    int64_t generation = -1;
    cds_object* item = nullptr;
    cds_object* image = nullptr;
    int32_t parent = -1;
    ~LastItem()
    {
        cds_object_free_copy(item);
        free(image);
    }
    bool unchanged() const { return item && image && memcmp(item, image, sizeof *item) == 0; }
    void keep(cds_object* found, const char* u, int64_t gen, int32_t par)
    {
        cds_object_free_copy(item);
        item = found;
        if (!found) return;
        if (!image) image = static_cast<cds_object*>(malloc(sizeof *image));
        if (image) memcpy(image, found, sizeof *image);
        uri = u;
        generation = image ? gen : -1;
        parent = par;
    }
};

thread_local LastItem t_last;

}  // namespace

cds_object* item_by_url_cached(virdir_context* db, const char* uri, int32_t* parent)
{
    sqlite3* main = db && sql_cds_tree ? db->metaDB_sql_handle : nullptr;
    const int64_t gen = main ? metadb::generation(main) : -1;
    if (main && t_last.generation == gen && t_last.uri == uri && t_last.unchanged()) {
        *parent = t_last.parent;
        return t_last.item;
    }
    cds_object* found = db ? dirdb_copy_item_by_url(db, uri) : nullptr;
    *parent = found ? GetParentID(found) : -1;
    // Reused only when nothing changed meanwhile: a lookup racing a write is lent once.
    const bool reusable = main && metadb::generation(main) == gen;
    t_last.keep(found, uri, reusable ? gen : -1, *parent);
    return found;
}

}  // namespace dmshttp
