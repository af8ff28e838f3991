// A file item as it is at request time: a file deleted since the scan is
// answered 404, and one replaced since (another size) is served with its size
// now, the stored record noted to match. A recording being written keeps its
// announced size in the tree and is served as far as it is written.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "CDS.h"
#include "Http_internal.h"
#include "dirdbase.h"
#include "dirdbase_record.h"
#include "dms_msg.h"
#include "metadb.h"

namespace dmshttp {

int file_as_it_is_now(cds_object* it, bool* growing)
{
    struct stat st;
    if (stat(it->file_info.fullpath, &st) != 0 || !S_ISREG(st.st_mode)) {
        printf("HttpTxProcessHeadOrGet(): the file of item %u is gone: %s\n", it->id,
               it->file_info.fullpath);
        return 404;
    }
    const uint64_t now = static_cast<uint64_t>(st.st_size);
    if (now == it->file_info.itemSize) return 0;
    if (dirdb_is_growing_recording_size(it->file_info.itemSize)) {
        it->file_info.itemSize = now;  // this answer's copy only
        *growing = true;
        return 0;
    }
    printf("HttpTxProcessHeadOrGet(): the file of item %u changed since its scan (%llu bytes, now "
           "%llu): %s\n",
           it->id, (unsigned long long)it->file_info.itemSize, (unsigned long long)now,
           it->file_info.fullpath);
    it->file_info.itemSize = now;
    virdir_context* db = get_pdirdbase();
    if (sql_cds_tree && db && db->metaDB_sql_handle)
        blocked_sqlite3_exec_bind(db->metaDB_sql_handle, "file_as_it_is_now(UPDATE file_info):",
                                  "update file_info set itemSize = ? where item_id = ?", "li",
                                  static_cast<int64_t>(now), static_cast<int>(it->id));
    return 0;
}

}  // namespace dmshttp
