// The artwork configuration files (album art and second resources named
// for media files, one "picture=media:media" line each), the automatic
// poster matching of videos and channels, and the exported directory walk.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dms_msg.h"
#include "metadb_internal.h"
#include "metadb_media.h"

using namespace metadb;

namespace {

// The two kinds below hold pointers to these strings, not copies, so a path set later is used by
// the next read.
std::string g_artwork_conf = "/var/artwork.conf";
std::string g_multires_conf = "/var/multires.conf";

// Longest field in bytes: 127 are accepted, and the 128th makes step() refuse the line.
constexpr size_t kFieldMax = 127;

// What one configuration file does with its lines.
struct ConfKind {
    const char* fn;
    const std::string* path;
    const char* missing;  // trace when the file does not exist
    const char* form;     // the line form shown to the operator
    // The last media path of a line is exempt from this test, as end_media() shows.
    bool test_files;      // artwork and media before ":" must exist
    bool mark_last;       // the last media path of a line is marked changed
    // Gets the media path before the picture path, the reverse of their order in the file.
    int (*link)(sqlite3*, const char*, const char*);
};

const ConfKind kArtworkConf = {
    "artworkDB_config", &g_artwork_conf,
    "artworkDB_config(): album ART config file(%s) doesn't exist.\n",
    "albumART_filename=media_1_fullpath:media_2_fullpath:media_3_fullpath\n\n", true, true,
    artworkDB_addMediaArt};

const ConfKind kMultiResConf = {
    "MultiResDB_config", &g_multires_conf,
    "MultiResDB_config(): Multi resource config file(%s) doesn't exist.\n",
    "multi_res_fullpath=media_fullpath\n\n", false, false, artworkDB_addMediaMultiRes};

// Opens the file instead of asking for its status, so a file that exists but may not be read also
// counts as absent.
bool readable(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// The walk over the lines of one file.
class ConfReader {
public:
    ConfReader(sqlite3* db, const ConfKind& k) : db_(db), k_(k) {}

    // 0 read whole, 1 stopped at a missing file or some line refused.
    int run(FILE* f) {
        // Must be an int: in a char, the byte 0xFF could not be told from EOF.
        int c;
        while ((c = fgetc(f)) != EOF) {
            // Stopping here leaves the remaining lines unread, while links made by the earlier
            // ones stay stored.
            if (!step((char)c)) return 1;
        }
        DMS_MSG("%s(): End of parsing\n", k_.fn);
        // A refused line does not stop the walk, but it still turns the final result into 1.
        return refused_ ? 1 : 0;
    }

private:
    // Takes one byte. For "/p/a.jpg=/m/1.mp3:/m/2.mp3" the "=" registers the picture, the ":"
    // links 1.mp3 and the line end links 2.mp3. False stops the whole file.
    bool step(char c) {
        // Has to come before the skip test, or a refused line would swallow everything after it.
        if (c == '\r' || c == '\n') return end_line();
        if (skip_) return true;
        // Just the first "=" separates; a later one belongs to the media path. In the same way, a
        // ":" before the "=" is part of the picture path.
        if (c == '=' && !seen_eq_) return end_picture();
        if (c == ':' && seen_eq_) return end_media(false);
        std::string& field = seen_eq_ ? media_ : picture_;
        // Tested before the byte is added, so the field stays within the limit. A NUL is refused
        // because the paths are passed on as C strings and would be cut there.
        if (c == '\0' || field.size() >= kFieldMax) return refuse_line(c == '\0');
        field += c;
        return true;
    }

    // Returns true so that reading goes on with the next line. Links already made from the front
    // part of this line remain.
    bool refuse_line(bool nul) {
        printf("%s(): %s in a line of %s, line skipped\n", k_.fn,
               nul ? "a NUL byte" : "a path longer than 127 characters", k_.path->c_str());
        skip_ = true;
        refused_ = true;
        return true;
    }

    bool end_picture() {
        seen_eq_ = true;
        if (k_.test_files && !readable(picture_)) {
            DMS_MSG("%s(): album ART file(%s) doesn't exist.\n", k_.fn, picture_.c_str());
            return false;
        }
        DMS_MSG("%s(): artwork(%s):\n", k_.fn, picture_.c_str());
        // Registration must precede the links of the line, since the link functions look the
        // picture up in the artwork table.
        artworkDB_addArt(db_, picture_.c_str());
        return true;
    }

    bool end_media(bool last) {
        DMS_MSG("%s%s: artwork(%s) --> media(%s)\n", k_.fn, last ? "(last)" : "()",
                picture_.c_str(), media_.c_str());
        // A missing media file before a ":" ends the whole read; the last one on the line is
        // linked without this test.
        if (!last && k_.test_files && !readable(media_)) {
            DMS_MSG("%s(): media file(%s) doesn't exist.\n", k_.fn, media_.c_str());
            return false;
        }
        k_.link(db_, media_.c_str(), picture_.c_str());
        if (last && k_.mark_last) metaDB_itemInfoIsChanged(db_, media_.c_str());
        // The picture is kept, since the next media path on the line belongs to it too.
        media_.clear();
        return true;
    }

    // With "\r\n" the first byte completes the line and clears the state, so the second finds no
    // "=" and does nothing. Blank lines pass the same way.
    bool end_line() {
        bool ok = true;
        if (seen_eq_ && !skip_) ok = end_media(true);
        picture_.clear();
        media_.clear();
        // The skip mark is cleared per line, while refused_ lasts to the end because run() reports
        // it.
        seen_eq_ = skip_ = false;
        return ok;
    }

    sqlite3* db_;
    const ConfKind& k_;
    std::string picture_, media_;
    bool seen_eq_ = false;
    bool skip_ = false;
    bool refused_ = false;
};

int read_conf(sqlite3* db, const ConfKind& k) {
    DMS_MSG("%s(): metaDB_sql_handle=%p\n", k.fn, (void*)db);
    if (!db) return 1;
    FILE* f = fopen(k.path->c_str(), "rb");
    if (!f) {
        // The text of the kind serves as the format string, so it must hold exactly one %s, for
        // the path.
        DMS_MSG(k.missing, k.path->c_str());
        DMS_MSG("%s(): If you want to assign an artwork file for a media, you should define it in "
                "the file %s with the following format:\n\n", k.fn, k.path->c_str());
        DMS_MSG("%s", k.form);
        return 1;
    }
    DMS_MSG("%s(): start to parse...\n", k.fn);
    int rc = ConfReader(db, k).run(f);
    fclose(f);
    return rc;
}

}  // namespace

// A null argument leaves that path as it was. A changed path takes effect at the next
// configuration read.
extern "C" void metaDB_setArtworkConfPaths(const char* artwork_conf, const char* multires_conf) {
    if (artwork_conf) g_artwork_conf = artwork_conf;
    if (multires_conf) g_multires_conf = multires_conf;
}

// The pointer belongs to the stored string and may dangle once metaDB_setArtworkConfPaths()
// changes it, so callers should copy what they keep.
extern "C" const char* metaDB_artworkConfPath(void) { return g_artwork_conf.c_str(); }
extern "C" const char* metaDB_multiresConfPath(void) { return g_multires_conf.c_str(); }

extern "C" int artworkDB_config(sqlite3* db) { return read_conf(db, kArtworkConf); }

extern "C" int MultiResDB_config(sqlite3* db) { return read_conf(db, kMultiResConf); }

// Walks the tree depth first and hands arg down unchanged. A directory that cannot be read is
// reported and left out, and the walk of its parent continues.
extern "C" void metaDB_imageIcon_generator(sqlite3* db, const char* directory, void* arg) {
    if (!directory) return;
    DMS_MSG("metaDB_imageIcon_generator()--->%s\n", directory);
    struct dirent** names = nullptr;
    int n = scandir(directory, &names, nullptr, alphasort);
    if (n < 0) {
        perror("metaDB_imageIcon_generator():scandir");
        return;
    }
    // Counts down through the sorted list: with three entries the indexes are 2, 1 and 0, so names
    // are visited in reverse order and n doubles as the index to free.
    while (n--) {
        const char* name = names[n]->d_name;
        // Without this test the walk would enter the same directory again and its parent without
        // end.
        if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0) {
            std::string path = std::string(directory) + "/" + name;
            struct stat st;
            // Does not follow links, so a link to a directory is not descended into and cannot
            // lead the walk in a circle.
            if (lstat(path.c_str(), &st) != 0) {
                perror("metaDB_imageIcon_generator():lstat()");
            } else if (S_ISDIR(st.st_mode)) {
                metaDB_imageIcon_generator(db, path.c_str(), arg);
            } else if (S_ISLNK(st.st_mode)) {
                char target[4096];
                if (readlink(path.c_str(), target, sizeof target) < 0) target[0] = '\0';
            }
        }
        // scandir() allocates each entry and the array separately, so both levels are freed.
        free(names[n]);
    }
    free(names);
}
