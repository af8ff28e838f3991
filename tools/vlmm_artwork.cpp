// vlmmserver's artwork host calls: options --albumart-dir, --artwork-conf,
// --multires-conf and --auto-artwork, the steps run after each finished
// scan, and the console commands "autoart" and "postscan".
#include "vlmm_artwork.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "dirdbase.h"
#include "dirdbase_scan.h"
#include "metadb_media.h"

namespace {

// The options fill these before the server starts; afterwards the watcher thread and the console
// commands only read them. The mutex guards the refresh steps, not these values.
std::string g_albumart_dir;
std::string g_multires_conf;
bool g_auto_artwork = false;
std::mutex g_steps;  // one refresh at a time (watcher and console)

// A missing context and a database that is not open both give null, so callers need a single test.
sqlite3* main_db() {
    virdir_context* ctx = get_pdirdbase_context();
    return ctx ? ctx->metaDB_sql_handle : nullptr;
}

// The host's part after a scan: second resources, posters, then the refresh
// that applies new links (thumbnails, posters) to the items.
void after_scan() {
    // Held for all steps, so a console command cannot run its own refresh between linking and
    // applying.
    std::lock_guard<std::mutex> hold(g_steps);
    virdir_context* ctx = get_pdirdbase_context();
    if (!ctx || !ctx->metaDB_sql_handle) return;
    if (!g_multires_conf.empty()) MultiResDB_config(ctx->metaDB_sql_handle);
    if (g_auto_artwork) metaDB_autoVideoArtworks(ctx->metaDB_sql_handle, albumart_path);
    PostScan(ctx);
}

}  // namespace

const char vlmm_artwork_usage[] =
    "  --albumart-dir DIR album-art and thumbnail folder (made when missing)\n"
    "  --artwork-conf FILE the artwork configuration read at start\n"
    "                     (default /var/artwork.conf)\n"
    "  --multires-conf FILE the multi-resource configuration, read after each scan\n"
    "  --auto-artwork     match posters in the album-art folder after each scan\n";

// False means the option belongs to someone else. True means it was recognised, even when its
// value is missing, so the caller has to look at error as well.
bool vlmm_artwork_option(int argc, char** argv, int* i, std::string* error) {
    const char* opt = argv[*i];
    bool valued = !strcmp(opt, "--albumart-dir") || !strcmp(opt, "--artwork-conf") ||
                  !strcmp(opt, "--multires-conf");
    if (!strcmp(opt, "--auto-artwork")) {
        g_auto_artwork = true;
        return true;
    }
    if (!valued) return false;
    // A following option does not count as a value: "--albumart-dir --auto-artwork" is an error.
    // The bounds test comes first because the others read that argument.
    if (*i + 1 >= argc || !argv[*i + 1][0] || !strncmp(argv[*i + 1], "--", 2)) {
        *error = std::string(opt) + " needs a value";
        return true;
    }
    // Leaves *i on the value, so a loop that steps on by one does not take it for an option.
    std::string value = argv[++*i];
    // Trailing slashes are dropped, but a lone one stays: /art// becomes /art and / remains the
    // root.
    if (!strcmp(opt, "--albumart-dir")) {
        while (value.size() > 1 && value.back() == '/') value.pop_back();
        g_albumart_dir = value;
    } else if (!strcmp(opt, "--artwork-conf")) {
        metaDB_setArtworkConfPaths(value.c_str(), nullptr);
    } else {
        g_multires_conf = value;
        metaDB_setArtworkConfPaths(nullptr, value.c_str());
    }
    return true;
}

bool vlmm_artwork_before_start() {
    if (g_albumart_dir.empty()) return true;
    std::error_code ec;
    // The error code form does not throw; the folder test after it decides, so an existing folder
    // passes too.
    std::filesystem::create_directories(g_albumart_dir, ec);
    if (!std::filesystem::is_directory(g_albumart_dir)) {
        fprintf(stderr, "vlmmserver: cannot make the album-art folder %s\n", g_albumart_dir.c_str());
        return false;
    }
    // The path is heap memory released with free, hence strdup and not a pointer into the string.
    free(albumart_path);
    albumart_path = strdup(g_albumart_dir.c_str());  // released by the server at stop
    printf("vlmmserver: album art and thumbnails in %s\n", albumart_path);
    return true;
}

void vlmm_artwork_after_start() {
    // The thread is detached and loops without end, so nothing joins it and it runs until the
    // process exits.
    std::thread([] {
        dms_scan_progress p;
        dms_scan_get_progress(&p);
        uint32_t seen = p.rescans_done;
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            dms_scan_get_progress(&p);
            // Waits until the count has changed and no scan is running. Several scans that finish
            // between two looks share one refresh: from 1 to 3 means one call.
            if (p.rescans_done == seen || p.running) continue;
            // Noted before the steps run, so a scan that finishes during them is picked up on the
            // next round.
            seen = p.rescans_done;
            after_scan();
        }
    }).detach();
}

bool vlmm_cmd_autoart(vlmm_host&, const std::string&, std::string& answer) {
    // Waits for a refresh the watcher may be running.
    std::lock_guard<std::mutex> hold(g_steps);
    virdir_context* ctx = get_pdirdbase_context();
    // A non-null handle also proves that ctx is not null, so it can be used below.
    if (!main_db()) {
        answer = "no database";
        return false;
    }
    // Runs whether or not --auto-artwork was given. The links are made before PostScan, which
    // applies them to the items.
    int linked = metaDB_autoVideoArtworks(ctx->metaDB_sql_handle, albumart_path);
    PostScan(ctx);
    answer = linked ? "posters linked" : "no poster matched";
    return true;
}

bool vlmm_cmd_postscan(vlmm_host&, const std::string&, std::string& answer) {
    std::lock_guard<std::mutex> hold(g_steps);
    virdir_context* ctx = get_pdirdbase_context();
    if (!ctx) {
        answer = "no database";
        return false;
    }
    // Refreshes only: it looks for no new posters and does not read the multi-resource
    // configuration.
    PostScan(ctx);
    answer = "refreshed";
    return true;
}
