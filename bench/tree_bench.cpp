// Content-tree lookups by id, full path and URL over 10k items, in memory
// lists and in the database, and the cost of one list-mode insert plus
// removal under the tree lock.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "dirdbase.h"
#include "vdlna_dms.h"

namespace {

constexpr int kItems = 10000;

// A library of kItems videos in its own temporary directory. Each benchmark function builds one
// before its timing loop, so the filling is not measured, and the destructor takes it down again.
class Tree {
public:
    explicit Tree(int sql_mode)
    {
        char tmpl[] = "/tmp/tree-bench-XXXXXX";
        dir_ = mkdtemp(tmpl);
        memset(&s_, 0, sizeof s_);
        snprintf(s_.metaDbDir, sizeof s_.metaDbDir, "%s", dir_.c_str());
        s_.sql_cds_tree = static_cast<uint8_t>(sql_mode);
        ctx_ = init_database("http://127.0.0.1:4321/cds", &s_);
        // Waits at most 300 times 10 ms, 3 s, for the scan to be ready before items are added.
        for (int i = 0; i < 300 && VDlna_Dms_GetScanState() != SCAN_STATE_READY; ++i) usleep(10000);
        // Leaves last_, last_path_ and last_url_ naming the item added last, film9999.ts, which is
        // the one the lookups ask for.
        for (int i = 0; i < kItems; ++i) last_ = add(i);
    }
    ~Tree()
    {
        // The database is closed before its directory is deleted.
        finish_database(ctx_);
        std::filesystem::remove_all(dir_);
    }
    uint32_t add(int n)
    {
        cds_object* item = cds_object_create();
        item->id = dirdb_take_object_ids(ctx_, 1);
        std::string name = "film" + std::to_string(n) + ".ts";
        cds_object_set_title(item, name.c_str());
        cds_object_set_fullpath(item, ("/media/video/" + name).c_str());
        snprintf(item->mime_class, sizeof item->mime_class, "object.item.videoItem");
        cds_object_make_url(ctx_, item);
        // Copied into strings here because the item may be destroyed further down.
        last_path_ = item->file_info.fullpath;
        last_url_ = item->file_info.url;
        uint32_t id = item->id;
        int rc = insert_item(get_container(ctx_->DirRoot, VIDEO_CONTAINER_ID), item);
        // In list mode a successful insert leaves the item in the tree, so it must not be
        // destroyed here. In database mode, or when the insert failed, it still belongs to this
        // method.
        if (sql_cds_tree || rc != 0)
            cds_object_destroy(item);
        else
            add_to_free_list(ctx_, item);
        return id;
    }
    virdir_context* ctx_;
    uint32_t last_ = 0;
    std::string last_path_, last_url_;

private:
    std::string dir_;
    DmsOpenSettings s_;
};

void BM_LookupById(benchmark::State& state)
{
    Tree tree(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        cds_object* o = search_item_byId(tree.ctx_->DirRoot, tree.last_);
        benchmark::DoNotOptimize(o);
        // Each lookup is paired with a release, whichever mode produced the answer.
        dirdb_release_lookup(o);
    }
}

void BM_LookupByPath(benchmark::State& state)
{
    Tree tree(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        cds_object* o = getItemByFullpath(tree.ctx_, tree.last_path_.c_str());
        benchmark::DoNotOptimize(o);
        dirdb_release_lookup(o);
    }
}

void BM_LookupByUrl(benchmark::State& state)
{
    Tree tree(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        cds_object* o = get_ObjectFromUrl(tree.ctx_, tree.last_url_.c_str());
        benchmark::DoNotOptimize(o);
        dirdb_release_lookup(o);
    }
}

void BM_ListInsertRemove(benchmark::State& state)
{
    Tree tree(0);
    // Numbering goes on from 10000, so the new names do not collide with film0.ts to film9999.ts.
    // Each round removes what it added, which keeps the tree at the same size however many rounds
    // run.
    int n = kItems;
    for (auto _ : state) remove_item(tree.ctx_, tree.add(n++));
}

}  // namespace

// Argument: 0 items in memory lists, 1 items in the database.
BENCHMARK(BM_LookupById)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LookupByPath)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LookupByUrl)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListInsertRemove)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
