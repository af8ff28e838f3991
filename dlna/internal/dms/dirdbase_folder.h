/* Folder containers: with mapFolderStructure on, every directory of the
 * scanned files is mirrored by a storage-folder container under each of the
 * Video, All Music and Photos trees; and the removal of every object that
 * lies under a directory, in either arrangement and either storage mode. */
#ifndef DMS_DIRDBASE_FOLDER_H
#define DMS_DIRDBASE_FOLDER_H
#include <stddef.h>

#include "dirdbase.h"
#include "dirdbase_scan.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The folder containers of every directory along path (prefixes ending
 * before a '/', then the whole path; a component of fewer than two
 * characters ends the walk). 1 on success or when folders are not mapped. */
int build_homeFolderContainer(scan_context* sc, const char* path, const char* restricted);
/* The three folder containers of one directory; 1 or 0. */
int build_folderContainer(scan_context* sc, const char* directory, const char* restricted);
/* The folder container of one directory under the tree of one class. */
int build_folderContainerClass(virdir_context* ctx, const char* mime_class,
                               const char* directory, const char* restricted);
int folderContainer_is_built(virdir_context* ctx, const char* directory, const char* mime_class);
/* The folder container of the directory in the tree of the class, or NULL.
 * Folder names are compared raw with the titles (in their stored form). */
cds_object* getContainerByFullpathFromItemClass(virdir_context* ctx, const char* directory,
                                                const char* mime_class);

/* Removes every object under the directory (whole path components only:
 * /media/sda1 leaves /media/sda10 alone). */
void remove_objectsByFolderpath(virdir_context* ctx, const char* directory);
int remove_folderContainer(virdir_context* ctx, const char* directory);
int remove_folderContainerClass(virdir_context* ctx, const char* mime_class,
                                const char* directory);
/* Empties a container: its items, then depth first its child containers. */
void remove_objectsOfContainer(virdir_context* ctx, cds_object* container);
int remove_itemsUnderFolder(virdir_context* ctx, const char* directory);

/* Up to n free ids of 71..9928 in ascending order, from one walk of the
 * tree; the number found. */
size_t dirdb_free_container_ids(virdir_context* ctx, uint32_t* out, size_t n);

/* Index of the first ch after position start, or of the terminating NUL. */
size_t next_separator_index(const char* text, size_t start, char ch);

/* The scan's placing step: the folder containers of every directory above
 * a file (every non-empty component), built before the file is placed.
 * 1 when they exist (or folders are not mapped), 0 on the first failure. */
int dirdb_build_file_folders(scan_context* sc, const char* file_path);

#ifdef __cplusplus
}
#endif
#endif
