// A rescan-style writer (batched inserts, single deletes, directory deletes)
// on the shared main connection while eight readers page and look up items
// through it: readers always see whole items and consistent pages.
#include <atomic>
#include <thread>
#include <vector>

#include "metadb_fixture.h"

using namespace metadbtest;

namespace {

// One writer thread and eight readers share a single SQLite connection. Container 2 is filled with
// 400 items before the threads start and must read the same throughout, while container 3 changes
// all the time. The readers page both through a callback that fills a record of their own, then
// look one fixed item up by id, URL and path, and count mismatches. The writer raises the stop
// flag after its last round, and the tables are compared only when all threads have been joined.
struct Collect {
    std::vector<uint32_t> ids;
    bool whole = true;  // every record had its item and file parts
};
// The callback gets no pointer of the caller's, so a thread sets this before it pages; one shared
// pointer would mix the pages of all readers.
thread_local Collect* t_collect = nullptr;

void collect_cb(cds_object* o, uint32_t* seen, uint32_t start, buffer*, const char*,
                uint32_t* returned, uint8_t, uint32_t*) {
    ++*seen;
    // The counter is raised before the test: with start 50, a row that arrives with 50 becomes 51
    // and is kept.
    if (*seen <= start) return;
    t_collect->ids.push_back(o->id);
    if (!o->dlna_info.profile || o->file_info.fullpath[0] != '/') t_collect->whole = false;
    ++*returned;
}

class MetaDbConcurrency : public MetaDbTest {};

}  // namespace

TEST_F(MetaDbConcurrency, WriterBesideEightReaders) {
    constexpr uint32_t kStable = 400;
    std::vector<uint32_t> stable;
    ASSERT_EQ(metaDB_beginBatch(db()), 0);
    for (uint32_t i = 0; i < kStable; ++i) {
        ASSERT_EQ(store(2, file_item(10000 + i, "s" + std::to_string(i),
                                     "/media/stable/s" + std::to_string(i) + ".ts")),
                  0);
        stable.push_back(10000 + i);
    }
    ASSERT_EQ(metaDB_commitBatch(db()), 0);

    std::atomic<bool> stop{false};
    std::atomic<int> writes{0};
    std::thread writer([&] {
        // Far above the fixed ids 10000 to 10399, so the writer never touches those.
        uint32_t next = 100000;
        for (int round = 0; round < 30; ++round) {
            metaDB_beginBatch(db());
            for (int i = 0; i < 100; ++i, ++next) {
                std::string dir = "/media/scan" + std::to_string(round % 3);
                cds_object* o = file_item(next, "n", dir + "/f" + std::to_string(next) + ".ts");
                cds_object parent{};
                parent.id = 3;
                // An ASSERT here would only leave the lambda; the stop flag would stay false and
                // the readers would run forever.
                EXPECT_EQ(metaDB_insertItem(db(), &parent, o), 0);
                free_built(o);
                // Deletes inside the open batch: with i at 10 and next at 100010, item 100005
                // goes. With i at 0 it reaches back into the round before.
                if (i % 10 == 0) metaDB_deleteMediaItem(ctx_, next - 5);
                writes++;
            }
            metaDB_commitBatch(db());
            // Empties the folder that the next round fills: round 0 writes scan0 and clears scan1,
            // round 1 writes scan1.
            metaDB_deleteMediaItemWithPathPrefix(ctx_,
                                                 ("/media/scan" + std::to_string((round + 1) % 3)).c_str());
        }
        stop = true;
    });

    std::vector<std::thread> readers;
    std::atomic<int> pages{0}, failures{0};
    for (int r = 0; r < 8; ++r) {
        readers.emplace_back([&, r] {
            Collect c;
            t_collect = &c;
            while (!stop) {
                // The stable container pages the same way whatever is written beside it.
                std::vector<uint32_t> got;
                for (uint32_t start = 0; start < kStable; start += 50) {
                    // Only the ids are cleared. The whole flag stays false once a broken record
                    // was seen, so every later pass counts as a failure too.
                    c.ids.clear();
                    uint32_t seen = 0, returned = 0, skipped = 0;
                    metaDB_addObjectsFromContWithCount(ctx_, 2, 50, collect_cb, &seen, start, nullptr,
                                                       "*", &returned, 0, &skipped);
                    got.insert(got.end(), c.ids.begin(), c.ids.end());
                }
                if (got != stable || !c.whole) failures++;
                // The changing container: ascending, no duplicates, whole records.
                c.ids.clear();
                uint32_t seen = 0, returned = 0, skipped = 0;
                // The readers start at different rows, from 0 for the first to 7 * 37 = 259 for
                // the last.
                metaDB_addObjectsFromContWithCount(ctx_, 3, 200, collect_cb, &seen, (r * 37) % 300,
                                                   nullptr, "*", &returned, 0, &skipped);
                for (size_t i = 1; i < c.ids.size(); ++i)
                    if (c.ids[i] <= c.ids[i - 1]) failures++;
                if (!c.whole) failures++;
                // 7 and 400 have no common factor, so the growing page count can lead to every
                // fixed item.
                uint32_t id = stable[(pages * 7 + r) % kStable];
                cds_object* o = metaDB_getItemById(ctx_, id);
                if (!o || metaDB_getItemIdByUrl(db(), o->file_info.url) != id) failures++;
                cds_object* byPath = o ? metaDB_getItemByColumnString(ctx_, "fullpath", o->file_info.fullpath)
                                       : nullptr;
                if (!byPath || byPath->id != id) failures++;
                free_item(o);
                free_item(byPath);
                (void)metaDB_getVisibleChildItemCount(ctx_, 3, 0);
                pages++;
            }
        });
    }
    writer.join();
    for (auto& t : readers) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(pages.load(), 8);
    // 30 rounds of 100 inserts.
    EXPECT_EQ(writes.load(), 3000);
    EXPECT_EQ(metaDB_getChildItemCount(ctx_, 2), kStable);
    // Every object left is whole: no half-written or half-deleted rows.
    EXPECT_EQ(scalar("select count(*) from upnp_object"), scalar("select count(*) from item"));
    EXPECT_EQ(scalar("select count(*) from upnp_object"), scalar("select count(*) from file_info"));
}
