// A rescan-style writer inserting and removing items and folder containers
// while eight readers walk the tree and look objects up, in both storage
// modes. Meant for the sanitizer build: any use of a released record or an
// unguarded list shows there.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tree_fixture.h"

using treetest::Found;
using treetest::OpenTree;

namespace {

// Copies what a Browse page keeps of a container's children: titles and URLs.
size_t walk_container(cds_object* cont, std::vector<std::string>* out)
{
    dirdb_read_guard hold;
    out->clear();
    for (cds_object* c = cont->first_child; c; c = c->next_sibling) out->push_back(c->title);
    for (cds_object* i = cont->next_item; i; i = i->next_item) out->push_back(i->file_info.url);
    return out->size();
}

}  // namespace

class TreeConcurrency : public ::testing::TestWithParam<int> {};

TEST_P(TreeConcurrency, WriterAndEightReaders)
{
    OpenTree tree(GetParam());
    constexpr int kRounds = 300;
    std::atomic<bool> done{false};
    std::atomic<uint32_t> newest{0};
    std::atomic<long> reads{0};
    std::atomic<int> started{0};

    std::thread writer([&] {
        while (started < 8) std::this_thread::yield();  // every reader is running
        std::vector<uint32_t> live;
        for (int r = 0; r < kRounds; ++r) {
            std::string name = "/media/f" + std::to_string(r) + ".ts";
            uint32_t id = tree.add_item(2, "f" + std::to_string(r) + ".ts", name);
            if (id) {
                live.push_back(id);
                newest = id;
            }
            if (live.size() > 20) {
                remove_item(tree.ctx(), live.front());
                live.erase(live.begin());
            }
            if (r % 25 == 0) {
                uint32_t folder = getFreeUserContainerId(tree.ctx());
                create_and_insert_container(tree.ctx(), tree.container(2), folder, "folder", "0");
                remove_container(tree.ctx(), folder);
            }
        }
        done = true;
    });

    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t)
        readers.emplace_back([&, t] {
            std::vector<std::string> page;
            ++started;
            while (!done) {
                walk_container(tree.container(2), &page);
                uint32_t id = newest.load() - static_cast<uint32_t>(t);
                {
                    dirdb_read_guard hold;  // one walk: lookups under one shared hold
                    Found by_id(search_item_byId(tree.root(), id));
                    if (by_id) {
                        std::string url = by_id->file_info.url;
                        Found by_url(get_ObjectFromUrl(tree.ctx(), url.c_str()));
                        if (by_url) {
                            EXPECT_EQ(by_url->id, id);
                        }
                        std::string path = by_id->file_info.fullpath;
                        Found by_path(getItemByFullpath(tree.ctx(), path.c_str()));
                        if (by_path) {
                            EXPECT_STREQ(by_path->file_info.fullpath, path.c_str());
                        }
                    }
                    (void)GetChildCount(tree.container(2));
                }
                // What a stream keeps: a private copy, used after the lock is gone.
                if (cds_object* kept = dirdb_copy_object_by_id(tree.ctx(), id)) {
                    std::string url = kept->file_info.url;
                    cds_object_free_copy(kept);
                    if (cds_object* again = dirdb_copy_item_by_url(tree.ctx(), url.c_str())) {
                        EXPECT_EQ(again->id, id);
                        cds_object_free_copy(again);
                    }
                }
                ++reads;
            }
        });
    writer.join();
    for (auto& r : readers) r.join();
    EXPECT_GT(reads.load(), 0);
    // Twenty items stay; the count agrees with the list in memory mode.
    EXPECT_EQ(tree.container(2)->container.item_count, 20u);
    std::vector<std::string> page;
    if (!sql_cds_tree) {
        walk_container(tree.container(2), &page);
        EXPECT_EQ(page.size(), 20u);
    }
    EXPECT_EQ(tree.container(2)->container.child_container_count, 0u);
}

INSTANTIATE_TEST_SUITE_P(BothModes, TreeConcurrency, ::testing::Values(0, 1));
