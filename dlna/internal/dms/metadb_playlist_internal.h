/* The matching of playlist entries to scanned files inside the media
 * database: where the matcher finds the files (the database, or a copy of
 * their paths and URLs read once for a whole publication), and statements
 * prepared once for many rows. */
#pragma once
#include <memory>
#include <string>

#include "metadb_internal.h"

namespace metadb {

// Runs a statement prepared once for many rows with the values bound; 0 or
// the error code (reported with the label).
template <typename... A>
int run_prepared(sqlite3* db, Stmt& st, const char* label, const A&... args)
{
    if (!st) return st.prepare_rc();
    st.bind(args...);
    return exec_stmt(db, st, label);
}

class StoredFiles {
public:
    virtual ~StoredFiles() = default;
    // The URL of the scanned file stored at path (new text), or NULL.
    virtual char* url_of(const std::string& path) = 0;
    // The stored-path search (metadb_searchFile).
    virtual char* search(const char* path) = 0;
    // True for a regular file (never a FIFO, a device or a folder).
    virtual bool regular(const std::string& path) = 0;
};

// The scanned files read once; when the read fails it finds nothing.
std::unique_ptr<StoredFiles> stored_files_in_memory(sqlite3* db);

// The content URL of the scanned file the entry of the playlist at
// playlist_path names (new text), or NULL; entry's backslashes may become
// slashes in place.
char* match_playlist_entry(StoredFiles& files, const char* playlist_path, char* entry);

}  // namespace metadb
