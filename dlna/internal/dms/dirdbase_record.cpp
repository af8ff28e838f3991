/* Recordings in the content tree: a recording is offered as a video item
 * under container 64 (Recorded, made under the root with the first one) while
 * it grows, with a large placeholder size, and takes its real size and
 * duration when it ends. */
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "CDS.h"
#include "dirdbase.h"
#include "dirdbase_record.h"
#include "dirdbase_scan.h"
#include "dms_msg.h"
#include "metadb.h"

namespace {

/* Size announced while the recording grows. */
constexpr uint64_t kPlaceholderSize = 4096000000ull;

/* Id of the recording of that path under container 64, 0 when there is none. */
uint32_t recording_id(virdir_context* ctx, cds_object* recorded, const char* path)
{
    if (sql_cds_tree) {
        cds_object* item = metaDB_getItemByColumnString(ctx, "fullpath", path);
        uint32_t id = item && metaDB_getParentId(ctx, item) == (int32_t)RECORDED_CONTAINER_ID ? item->id : 0;
        dirdb_release_lookup(item);
        return id;
    }
    dirdb_read_guard hold;
    for (cds_object* it = recorded->next_item; it; it = it->next_item)
        if (strcmp(it->file_info.fullpath, path) == 0) return it->id;
    return 0;
}

/* Builds and inserts the item; id 0 takes a new id. 1 when added. */
int add_recording(virdir_context* ctx, const char* path, bool placeholder, uint32_t id)
{
    DMS_MSG("database_add_record_item : recorded_file_path = %s\n", path);
    struct stat st;
    if (stat(path, &st) != 0) {
        printf("failed to get file info");
        return 0;
    }
    const char* slash = strrchr(path, '/');
    char title[100];
    snprintf(title, sizeof title, "%s", slash ? slash + 1 : path);
    uint64_t size = (uint64_t)st.st_size;
    DMS_MSG("file_name = %s  size = %d\n", title, (int)(uint32_t)size);
    // A recording that has only just started has no size yet.
    if (size == 0 || placeholder) size = kPlaceholderSize;
    cds_object* recorded = dirdb_ensure_top_container(ctx, RECORDED_CONTAINER_ID);
    if (!recorded) {
        printf("database_add_record_item :Failed to Find Container");
        return 0;
    }
    if (!id) id = dirdb_take_object_ids(ctx, 1);
    DMS_MSG("database_add_record_item() :     call create_new_item()\n");
    cds_object* item = create_new_item(ctx, id, path, size, title, "1", 1);
    if (!item) {
        printf("database_add_record_item :failed to create item");
        return 0;
    }
    dirdb_write_guard hold;
    if (insert_item(recorded, item) != 0) {
        release_new_item(ctx, item);
        printf("database_add_record_item :failed to create item");
        return 0;
    }
    printf("database_add_record_item : currentItem = %d , totalItems = %d\n", id,
           dirdb_peek_next_object_id(ctx));
    if (sql_cds_tree) release_new_item(ctx, item);
    else add_to_free_list(ctx, item);
    database_increment_system_update_id(ctx);
    return 1;
}

}  // namespace

extern "C" {

int database_add_record_item(virdir_context* ctx, const char* path)
{
    if (!ctx || !path) return 0;
    return add_recording(ctx, path, false, 0);
}

int database_start_record_item(virdir_context* ctx, const char* path)
{
    if (!ctx || !path) return 0;
    return add_recording(ctx, path, true, 0);
}

int database_finish_record_item(virdir_context* ctx, const char* path)
{
    if (!ctx || !path) return 0;
    cds_object* recorded = dirdb_ensure_top_container(ctx, RECORDED_CONTAINER_ID);
    if (!recorded) return 0;
    uint32_t id = recording_id(ctx, recorded, path);
    if (id) remove_item(ctx, id);
    return add_recording(ctx, path, false, id);
}

}  // extern "C"

extern "C" int dirdb_is_growing_recording_size(uint64_t size)
{
    return size == kPlaceholderSize;
}
