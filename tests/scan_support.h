// Shared set-up of the scanner tests: a directory database on a temporary
// folder with the real scan thread and the real probe.
#pragma once
#include <string.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "dirdbase.h"
#include "dirdbase_scan.h"
#include "dlna_stream.h"
#include "dms_test.h"
#include "vdlna_dms.h"

namespace scantest {

// Creates the probe service on the first call and hands out the same handle afterwards, so all
// Servers in a test program share it. Nothing here releases it.
inline DlnaHandle probe_service()
{
    static DlnaHandle h = [] {
        DlnaInitSettings s;
        memset(&s, 0, sizeof s);
        s.ipAddr = "127.0.0.1";
        DlnaHandle handle = DlnaInit(&s);
        dms_set_probe_handle(handle);
        return handle;
    }();
    return h;
}

// Writes a file, making the folders above it first.
inline void put_file(const std::string& path, const std::string& text)
{
    // The error code overload keeps create_directories from throwing; folders that exist already
    // are no error.
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    dmstest::write_file(path, text);
}

// Goes through put_file, so missing folders above the target are made and an existing target is
// overwritten.
inline void copy_file(const std::string& from, const std::string& to)
{
    put_file(to, dmstest::read_file(from));
}

// Polls every 5 ms. The condition is tested before the clock, so one that already holds succeeds
// whatever the limit. A plain function pointer means lambdas must not capture.
inline bool wait_for(bool (*pred)(), int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// An open directory database whose scan thread is ready.
class Server {
public:
    // Fills the settings and makes the folders but starts no scan thread, so a test can still
    // change settings before open().
    explicit Server(const dmstest::TempDir& dir, bool sql_tree = true)
    {
        probe_service();
        memset(&settings, 0, sizeof settings);
        media = dir.file("media");
        snprintf(settings.metaDbDir, sizeof settings.metaDbDir, "%s", dir.file("db").c_str());
        snprintf(settings.mediaDir, sizeof settings.mediaDir, "%s", media.c_str());
        snprintf(settings.metaInfoDir, sizeof settings.metaInfoDir, "%s", dir.file("meta").c_str());
        settings.sql_cds_tree = sql_tree ? 1 : 0;
        // The .keep files exist only to bring their folders into being; the meta folder is not
        // created here.
        put_file(dir.file("db/.keep"), "");
        put_file(dir.file("media/.keep"), "");
    }
    // On a timeout this returns false with ctx set, so close() still finishes the database.
    bool open()
    {
        ctx = init_database("http://127.0.0.1:4321/cds", &settings);
        return ctx && wait_for([] { return VDlna_Dms_GetScanState() == SCAN_STATE_READY; }, 5000);
    }
    ~Server() { close(); }
    // Clearing ctx makes a second call harmless, which the destructor relies on after a test has
    // closed by hand.
    void close()
    {
        if (ctx) finish_database(ctx);
        ctx = nullptr;
    }
    // A wait of 0 returns without waiting for the scan.
    void rescan(const std::string& path, int wait = 1)
    {
        rescan_dummy_dbase(&settings, ctx, path.c_str(), wait);
    }
    // The item of a file, copied out (NULL fields become empty).
    bool find(const std::string& path, cds_object* out)
    {
        cds_object* item = getItemByFullpath(ctx, path.c_str());
        if (!item) return false;
        memcpy(out, item, sizeof *out);
        // The copy is shallow and the looked-up item is released next, so this pointer must not be
        // kept.
        out->dlna_info.DlnaFeatures = nullptr;
        dirdb_release_lookup(item);
        return true;
    }
    // A missing container and an empty one both give 0.
    uint32_t count(uint32_t container)
    {
        cds_object* c = get_container(ctx->DirRoot, container);
        return c ? c->container.item_count : 0;
    }

    DmsOpenSettings settings;
    std::string media;
    virdir_context* ctx = nullptr;
};

}  // namespace scantest
