/* parseDmsConfOptions: resets the record, reads dms.conf line by line (an
 * over-long line is cut, its rest discarded), applies the directory rule and
 * the checks that refuse a configuration. Remembers the file it read, which
 * the device UUID line is appended to. */
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "dms_conf_internal.h"
#include "dms_msg.h"
#include "vdlna_dms.h"

// Takes a configuration file through to a checked settings record. parseDmsConfOptions runs its
// steps in a fixed order: defaults, then the lines through read_lines and apply_key, then the
// values that depend on the finished record, then check. Directories are created while lines are
// still being read, so a configuration refused later may already have left some behind. The path
// is kept only on success, and dmsConfPath hands it to the code that appends the device identity.
#define P "parseDmsConfOptions(): "

namespace {

// Guards both strings below.
std::mutex g_path_lock;
std::string g_conf_path;      // the file the last successful read used
std::string g_uuid_override;  // test/host override of where the uuid line goes

// unique_ptr calls this only for a non-null pointer, so a failed fopen closes nothing.
struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// The heap pointers are overwritten, not freed, so a caller that reuses a record must release them
// beforehand. Fields not named here, such as uuid, mediaDir and recordedDir, keep the caller's
// values until a line sets them.
void reset(DmsOpenSettings* s) {
    snprintf(s->metaDbDir, sizeof s->metaDbDir, "/tmp");
    s->metaInfoDir[0] = s->extMediaDir[0] = s->timeshiftDirPath[0] = 0;
    s->liveChannelInfoPath[0] = s->transcodedDir[0] = 0;
    s->xcode = s->multiResXcode = 0;
    memset(s->xcodeSetting, 0, sizeof s->xcodeSetting);
    memset(s->hlsSetting, 0, sizeof s->hlsSetting);
    s->ContentXferPort = s->ServicePort = 0;
    s->netInterface[0] = s->ipAddr[0] = s->wanInterface[0] = 0;
    s->friendlyName = s->manufacturer = s->manufacturerUrl = s->modelDescription = nullptr;
    s->modelName = s->modelNumber = s->modelUrl = s->serialNumber = s->upc = nullptr;
    s->presentationUrl = s->htmlRootDir = s->fileExtension = s->fileXcodableExt = nullptr;
    s->debug_log = s->debug_param = nullptr;
    s->SupportXbox = s->enableThumbnailGen = s->mapFolderStructure = 0;
    // The SQLite tree is on by default, so it takes a sql_cds_tree line with something other than
    // y to turn it off.
    s->sql_cds_tree = 1;
    s->internet_metaDB = s->mediaClassification = s->metaDB_searchFilename = 0;
    s->client_auth = s->addStreamHeader = 0;
    s->ssdpRefresh = 0;
    s->UPnP_UCTT = s->CTT_TEST = s->supportAVTransport = s->supportSRS = 0;
    s->supportPlaylist = s->autoVideoArtworks = s->timeshiftingEnabled = 0;
    s->max_media_files = 0;
    s->sat_ip = 0;
}

/* Reads one line of at most 511 characters; the rest of a longer line is
 * read and dropped so that it never counts as a line of its own. */
bool read_line(FILE* f, char (&line)[512]) {
    if (!fgets(line, sizeof line, f)) return false;
    size_t n = strlen(line);
    // A full buffer without a newline at its end means the line goes on. Of a line of 600
    // characters, 511 are kept and 89 dropped.
    if (n == sizeof line - 1 && line[n - 1] != '\n') {
        int c;
        while ((c = fgetc(f)) != EOF && c != '\n') {
        }
    }
    return true;
}

// Reading stops at the first refused value, and what was stored up to then stays in the record.
int read_lines(FILE* f, DmsOpenSettings* s) {
    char line[512];
    while (read_line(f, line)) {
        if (line[0] == '#' || line[0] == '\n' || line[0] == '\r') continue;
        char* save = nullptr;
        // A space is not a separator, so a line "uuid =x" gives a key that ends in a space and
        // matches no table name.
        const char* key = strtok_r(line, ",\t\n\r=", &save);
        if (!key) continue;
        // Rest-of-line values keep their commas and equals signs. A line such as "uuid=" with
        // nothing behind it gives null, which apply_key takes as no change.
        const char* value = dmsconf::takes_rest_of_line(key) ? strtok_r(nullptr, "\t\n\r", &save)
                                                             : strtok_r(nullptr, ",\t\n\r=", &save);
        if (dmsconf::apply_key(s, key, value) != 0) return -1;
    }
    return 0;
}

// A lone / has length 1 and so counts as not set.
bool is_set(const char* dir) { return strlen(dir) >= 2; }

/* One text is a prefix of the other (plain text, not path components). */
bool contained(const char* a, const char* b) {
    // Only the shorter length is compared: /mnt/usb against /mnt/usb/film looks at 8 characters
    // and matches. Equal texts match too.
    size_t la = strlen(a), lb = strlen(b);
    return strncmp(a, b, la < lb ? la : lb) == 0;
}

int refuse_line(const char* message) {
    printf("%s\n%s\n%s\n", dmsconf::kStars, message, dmsconf::kStars);
    return -1;
}

// The format must hold two %s, filled with a and then b.
int refuse_pair(const char* fmt, const char* a, const char* b) {
    printf("%s\n", dmsconf::kStars);
    printf(fmt, a, b);
    printf("%s\n", dmsconf::kStars);
    return -1;
}

int check(DmsOpenSettings* s) {
    if (!is_set(s->mediaDir) && !is_set(s->extMediaDir))
        return refuse_line(P "mediaDir or extMediaDir must be set in dms.conf !!!");
    // This tests the first byte and not is_set, so a one-character extMediaDir is checked and
    // refused as well.
    if (s->extMediaDir[0] && strncmp(s->extMediaDir, "/mnt/", 5) != 0)
        return refuse_line(P "extMediaDir must be set to started with /mnt/ in dms.conf!!!");
    // Each pair only when both directories are set: an empty text is a prefix of all.
    if (is_set(s->recordedDir) && is_set(s->mediaDir) && contained(s->recordedDir, s->mediaDir))
        return refuse_pair(P "mediaDir=%s or recordedDir=%s should not be contained by another !!!\n",
                           s->mediaDir, s->recordedDir);
    if (is_set(s->extMediaDir) && is_set(s->mediaDir) && contained(s->extMediaDir, s->mediaDir))
        return refuse_pair(P "mediaDir=%s or extMediaDir=%s should not be contained by another !!!\n",
                           s->mediaDir, s->extMediaDir);
    if (is_set(s->metaInfoDir) && is_set(s->mediaDir) && contained(s->metaInfoDir, s->mediaDir))
        return refuse_pair(P "mediaDir=%s or metaInfoDir=%s should not be contained by another !!!\n",
                           s->mediaDir, s->metaInfoDir);
    if (is_set(s->extMediaDir) && is_set(s->metaInfoDir) && contained(s->extMediaDir, s->metaInfoDir))
        return refuse_pair(P "metaInfoDir=%s or extMediaDir=%s should not be contained by another !!!\n",
                           s->metaInfoDir, s->extMediaDir);
    return 0;
}

}  // namespace

namespace dmsconf {

int make_directory(const char* key, const char* path) {
    // Creating first and reading errno afterwards saves a separate existence test. Only the last
    // component is created, so the parent must exist, and 0700 gives access to the owner alone.
    if (mkdir(path, 0700) == 0) {
        printf(P "%s was created for holding media's covers now.\n", path);
        return 0;
    }
    if (errno == EEXIST) {
        dms_msg_c(__FILE__, "parseDmsConfOptions", P "%s already  exists\n", path);
        // mkdir reports EEXIST for a plain file too, and opening the path as a directory tells the
        // two apart. A directory this process may not read also fails here.
        if (DIR* d = opendir(path)) {
            closedir(d);
            return 0;
        }
        printf("%s\n" P "directory(%s) doesn't exist! Please check if %s is set correctly in dms.conf\n%s\n",
               kStars, path, key, kStars);
        return -1;
    }
    bool framed = strcmp(key, "recordedDir") != 0;
    if (framed) printf("%s\n", kStars);
    // perror writes to standard error, so the buffered output is pushed out first to keep the
    // messages in order.
    fflush(stdout);
    perror("mkdir()");
    printf(P "%s didn't exist and can't be created by this process! Please check if %s is set correctly in "
             "dms.conf\n",
           path, key);
    if (framed) printf("%s\n", kStars);
    return -1;
}

}  // namespace dmsconf

extern "C" {

int parseDmsConfOptions(const char* path, DmsOpenSettings* settings) {
    printf("parseDmsConfOptions()\n");
    if (!settings) return -1;
    // Done before the file is opened, so a missing file still leaves the defaults in the record.
    reset(settings);
    File f(path ? fopen(path, "r") : nullptr);
    if (!f) {
        printf("\n" P "DMS config file(%s) file does not exist!!\n", path ? path : "(null)");
        return -1;
    }
    if (read_lines(f.get(), settings) != 0) return -1;
    f.reset();
    // Filled in after reading, so a configured value wins. The copy is on the heap like one stored
    // by set_heap.
    if (!settings->htmlRootDir) {
        settings->htmlRootDir = strdup("/webs/html_root");
        if (!settings->htmlRootDir) perror(P "malloc(htmlRootDir)");
        printf(P "htmlRootDir is not set, use the default path\n");
    }
    // Applied after the last line, so the outcome does not depend on which of the two keys came
    // first.
    if (settings->UPnP_UCTT) settings->SupportXbox = 0;
    if (check(settings) != 0) return -1;
    {
        std::lock_guard<std::mutex> lk(g_path_lock);
        g_conf_path = path;
    }
    printf(P "end\n");
    return 0;
}

// The override goes before the path that was read, and null means neither is set. The result
// points into one of the guarded strings, so it holds only until the next successful read or
// change of the override.
const char* dmsConfPath(void) {
    std::lock_guard<std::mutex> lk(g_path_lock);
    if (!g_uuid_override.empty()) return g_uuid_override.c_str();
    return g_conf_path.empty() ? nullptr : g_conf_path.c_str();
}

// Null or an empty text removes the override.
void dmsSetUuidConfPath(const char* path) {
    std::lock_guard<std::mutex> lk(g_path_lock);
    g_uuid_override = path ? path : "";
}

}  // extern "C"
#undef P
