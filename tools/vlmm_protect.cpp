// vlmmserver as the host of protection attributes, stream prefixes and
// transcoded renditions: the --deny client-authorisation callback, the
// post-scan callback that sets the operator's attributes again after each
// rescan, and the console commands perm, prefix and res.
#include "vlmm_protect.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "dirdbase.h"
#include "metadb.h"

namespace {

std::set<uint32_t> denied;  // written before the start, read by the server's threads

// Each field holds 0 or 1, as read_flag accepts nothing else.
struct Flags {
    uint32_t secured, streaming, file;
};
// Guards perms, which the console thread changes while the post-scan callback walks through it.
std::mutex perms_mutex;
std::map<std::string, Flags> perms;  // set by the operator, in force after rescans

// Answers 1 for a listed address and 0 otherwise. It takes no lock, which holds only while the set
// stays unchanged after the start.
int refuse_denied(uint32_t ip) { return denied.count(ip) ? 1 : 0; }

// The rescan emptied nothing, but new items carry no attributes yet.
void set_perms_again(virdir_context* ctx, void*) {
    std::lock_guard<std::mutex> lock(perms_mutex);
    // Results are ignored, so a path that fails does not stop the others, and its entry stays for
    // the next scan.
    for (const auto& [path, f] : perms) VDlna_Dms_updateMediaPerm(ctx, path.c_str(), f.secured, f.streaming, f.file);
}

// A scanned file item: a copy (release with cds_object_free_copy), or NULL.
cds_object* scanned_item(const std::string& path) {
    virdir_context* ctx = get_pdirdbase_context();
    if (!ctx) return nullptr;
    // The found object is used only under this guard: it is copied, then its lookup is released,
    // and the guard ends at the return. The caller can use the copy without holding it.
    dirdb_read_guard hold;
    cds_object* found = getItemByFullpath(ctx, path.c_str());
    cds_object* copy = found ? cds_object_copy(found) : nullptr;
    dirdb_release_lookup(found);
    return copy;
}

// Takes one word off args even when it answers false. A missing word reads as empty and is refused
// like any other wrong value.
bool read_flag(std::string& args, uint32_t* out) {
    std::string w = vlmm_next_word(args);
    if (w != "0" && w != "1") return false;
    *out = w == "1";
    return true;
}

// Two digits make one byte, so "0aFF" gives 0x0A and 0xFF. Empty text is accepted and gives no
// bytes; after a bad digit, out may already hold the bytes before it.
bool hex_bytes(const std::string& hex, std::string* out) {
    if (hex.size() % 2) return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        if (!isxdigit((unsigned char)hex[i]) || !isxdigit((unsigned char)hex[i + 1])) return false;
        out->push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return true;
}

bool cmd_perm(vlmm_host&, const std::string& line, std::string& answer) {
    std::string args = line;
    std::string path = vlmm_next_word(args);
    Flags f{};
    // The checks run left to right, each flag taking the next word, so "/m/a.mp4 1 0 1" fills
    // secured, streaming and file in that order. Words left over are an error.
    if (path.empty() || !read_flag(args, &f.secured) || !read_flag(args, &f.streaming) || !read_flag(args, &f.file) ||
        !args.empty()) {
        answer = "usage: perm PATH SECURED STREAMING_ENC FILE_ENC (each 0 or 1)";
        return false;
    }
    // The lookup only tests that the file has been scanned; nothing is read from the copy.
    cds_object* item = scanned_item(path);
    cds_object_free_copy(item);
    if (!item) {
        answer = "no scanned file " + path;
        return false;
    }
    if (VDlna_Dms_updateMediaPerm(get_pdirdbase_context(), path.c_str(), f.secured, f.streaming, f.file) != 0) {
        answer = "the attributes of " + path + " could not be stored";
        return false;
    }
    // The flags are remembered only after they were stored, so a refused change is not repeated
    // after later scans. A second perm for the same path replaces the first.
    std::lock_guard<std::mutex> lock(perms_mutex);
    perms[path] = f;
    return true;
}

bool cmd_prefix(vlmm_host&, const std::string& line, std::string& answer) {
    std::string args = line;
    std::string path = vlmm_next_word(args);
    std::string bytes;
    if (path.empty() || !hex_bytes(args, &bytes)) {
        answer = "usage: prefix PATH HEX (an even number of hexadecimal digits)";
        return false;
    }
    // The limit is in bytes, not digits: a prefix of the maximum size takes twice as many
    // hexadecimal characters.
    if (bytes.size() > METADB_STREAM_PREFIX_MAX) {
        answer = "a prefix holds at most " + std::to_string(METADB_STREAM_PREFIX_MAX) + " bytes, not " +
                 std::to_string(bytes.size());
        return false;
    }
    // The length goes along with the pointer because a prefix may contain zero bytes.
    if (VDlna_Dms_updateMediaPrefix(get_pdirdbase_context(), path.c_str(),
                                    reinterpret_cast<const uint8_t*>(bytes.data()), (uint32_t)bytes.size()) != 0) {
        answer = "no prefix stored for " + path + " (set its attributes with perm first)";
        return false;
    }
    answer = std::to_string(bytes.size()) + " bytes";
    return true;
}

bool cmd_res(vlmm_host&, const std::string& line, std::string& answer) {
    std::string args = line;
    // The declarators are evaluated in order, so the words are taken as media, rendition and
    // index.
    std::string media = vlmm_next_word(args), res = vlmm_next_word(args), index = vlmm_next_word(args);
    if (media.empty() || res.empty() || (index != "0" && index != "1") || !args.empty()) {
        answer = "usage: res MEDIA_PATH RES_PATH SETTING_INDEX (0 or 1)";
        return false;
    }
    cds_object* main = scanned_item(media);
    cds_object* copy = scanned_item(res);
    bool ok = false;
    if (!main || !copy) {
        // When both files are missing, the media path is the one named.
        answer = "no scanned file " + (main ? res : media);
    } else if (main->id == copy->id) {
        answer = "a file is not its own rendition";
    } else {
        // Stays empty unless both width and height are known, and is then passed as null; 1280 by
        // 720 becomes "1280x720".
        char resolution[32] = "";
        if (copy->file_info.videoWidth && copy->file_info.videoHeight)
            snprintf(resolution, sizeof resolution, "%ux%u", copy->file_info.videoWidth, copy->file_info.videoHeight);
        ok = metaDB_addMediaRes(get_pdirdbase_context()->metaDB_sql_handle, (int)main->id, 0, (int)copy->id,
                                copy->file_info.protocol, copy->file_info.url, resolution[0] ? resolution : nullptr, 1,
                                index[0] - '0') == 0;
        answer = ok ? copy->file_info.url : "the rendition could not be stored";
    }
    // Every path after the usage check ends here, so both copies are released once. The answer
    // already holds its own copy of the URL.
    cds_object_free_copy(main);
    cds_object_free_copy(copy);
    return ok;
}

}  // namespace

bool vlmm_set_deny(DmsOpenSettings* settings, const char* list) {
    std::string text = list ? list : "";
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        std::string addr = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        in_addr a{};
        if (inet_pton(AF_INET, addr.c_str(), &a) != 1) return false;
        denied.insert(ntohl(a.s_addr));
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    // The settings change only once the whole list has been read, so a bad address leaves them as
    // they were.
    settings->client_auth = 1;
    settings->client_auth_callback = refuse_denied;
    settings->callback_post_scan = set_perms_again;
    return !denied.empty();
}

// The command table is in another source file and needs a handler with external linkage; the work
// is done in the file-local function.
bool vlmm_cmd_perm(vlmm_host& host, const std::string& args, std::string& answer) {
    return cmd_perm(host, args, answer);
}
bool vlmm_cmd_prefix(vlmm_host& host, const std::string& args, std::string& answer) {
    return cmd_prefix(host, args, answer);
}
bool vlmm_cmd_res(vlmm_host& host, const std::string& args, std::string& answer) {
    return cmd_res(host, args, answer);
}
