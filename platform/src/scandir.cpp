/* Directory walk for scans (ScanDir): regular files and directories only,
 * symbolic links followed but every directory and every file visited once
 * (so link loops end and a file reached twice is reported once), unreadable
 * directories logged and skipped. Entries are taken in name order. */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fnmatch.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "dlna_stream.h"
#include "stream_internal.h"

namespace {

using FileId = std::pair<dev_t, ino_t>;

struct Walk {
    const char* pattern;
    // Zero or less means no limit.
    int maxFiles;
    ScanFileCallbackFn callback;
    void* userData;
    // Device and inode together identify a file, since inode numbers repeat across file systems.
    std::set<FileId> dirsSeen, filesSeen;
    // Counts only the files for which the callback returned 1; it becomes ScanDir's result.
    int taken = 0;
    bool done = false;
};

std::string join(const std::string& dir, const char* name)
{
    // Keeps a root of "/" from giving "//name".
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// An unreadable directory and an empty one both give an empty list; only ok tells them apart.
std::vector<std::string> list_dir(const std::string& dir, bool* ok)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    *ok = d != nullptr;
    if (!d) {
        dlna::aal_log("ScanDir(): cannot read directory %s: %s\n", dir.c_str(), strerror(errno));
        return names;
    }
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    closedir(d);
    // readdir promises no order. The sort compares bytes, so "B" comes before "a".
    std::sort(names.begin(), names.end());
    return names;
}

void offer_file(Walk& w, const std::string& path, const std::string& name, const struct stat& st)
{
    // Tested before the file is marked as seen: if x.tmp and x.jpg are links to one file and the
    // pattern is *.jpg, the rejected x.tmp must not use up its single visit.
    if (w.pattern && fnmatch(w.pattern, name.c_str(), 0) != 0) return;
    if (!w.filesSeen.insert({st.st_dev, st.st_ino}).second) return;
    // The record borrows the caller's strings, so its pointers hold only during the callback.
    ScanFileInfo info{name.c_str(), path.c_str(), static_cast<uint64_t>(st.st_size)};
    bool limitReached = w.maxFiles > 0 && w.taken >= w.maxFiles;
    if (w.callback(w.userData, &info) == 1) ++w.taken;
    if (limitReached) w.done = true;
}

// Offers a directory's own files first and descends afterwards: with a/x and b.txt, b.txt is
// offered before a/x.
void walk_dir(Walk& w, const std::string& dir, bool recursive)
{
    bool ok = false;
    std::vector<std::string> names = list_dir(dir, &ok);
    std::vector<std::string> subdirs;
    for (const std::string& name : names) {
        if (w.done) return;
        std::string path = join(dir, name.c_str());
        struct stat st;
        if (stat(path.c_str(), &st) != 0) continue;  // dangling link or removed meanwhile
        if (S_ISREG(st.st_mode)) {
            offer_file(w, path, name, st);
        } else if (S_ISDIR(st.st_mode) && recursive) {
            // Marked when found, not when entered, so two links to one directory queue it once.
            if (w.dirsSeen.insert({st.st_dev, st.st_ino}).second) subdirs.push_back(path);
        }
        // FIFOs, sockets and devices are never offered.
    }
    for (const std::string& sub : subdirs) {
        if (w.done) return;
        walk_dir(w, sub, recursive);
    }
}

}  // namespace

extern "C" int ScanDir(const char* dir, int recursive, const char* pattern, int maxFiles,
                       ScanFileCallbackFn callback, void* userData)
{
    struct stat st;
    if (!dir || !callback) return -1;
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        dlna::aal_log("ScanDir(): %s is not a directory\n", dir);
        return -1;
    }
    // A lone "*" accepts every name, so it becomes null and skips fnmatch.
    Walk w{pattern && strcmp(pattern, "*") != 0 ? pattern : nullptr, maxFiles, callback, userData};
    // The root is marked too, or a link back to it from below would walk it again.
    w.dirsSeen.insert({st.st_dev, st.st_ino});
    bool ok = false;
    // Read once just for ok: walk_dir treats an unreadable directory as empty, so without this a
    // root that cannot be read would return 0 instead of -1.
    list_dir(dir, &ok);
    if (!ok) return -1;
    walk_dir(w, dir, recursive != 0);
    return w.taken;
}
