/* Container records on pages of their own (see dirdbase_pages.cpp): a zeroed
 * record, and its release, which answers 0 when the record is not one of them. */
#ifndef DMS_DIRDBASE_PAGES_H
#define DMS_DIRDBASE_PAGES_H

#ifdef __cplusplus
extern "C" {
#endif

struct cds_object;
struct cds_object* dirdb_container_record_create(void);
int dirdb_container_record_release(struct cds_object* obj);

#ifdef __cplusplus
}
#endif
#endif
