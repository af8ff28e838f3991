// The connection-context list: lookups by address and port, node status,
// priming marks, preemption of a primed stream of another client (the
// context freed exactly once by whichever side ends last), the end-of-stream
// callback's codes and concurrent use from many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "conn_ctx.h"

namespace {

using namespace std::chrono;

DlnaSessionHandle fake_session() { return reinterpret_cast<DlnaSessionHandle>(0x1234); }

class ConnCtx : public ::testing::Test {
protected:
    void TearDown() override { del_all_conn_ctx_list(); }
};

TEST_F(ConnCtx, LookupsByAddressPortAndStatus) {
    conn_ctx* a = conn_ctx_create(0x7F000001, 0, nullptr);
    conn_ctx* b = conn_ctx_create(0x7F000001, 0, nullptr);
    ASSERT_TRUE(a && b);
    add_to_conn_ctx_list(a, 0x7F000001, 5000, 1);
    add_to_conn_ctx_list(b, 0x7F000001, 5001, 1);
    EXPECT_EQ(get_conn_ctx(0x7F000001, 5001), b);
    EXPECT_EQ(get_conn_ctx(0x7F000002, 5001), nullptr);
    EXPECT_EQ(get_conn_ctx_using_ip(0x7F000001), a);
    EXPECT_EQ(set_conn_status(0x7F000001, 5000, 0), 1);
    uint8_t st = 9;
    EXPECT_EQ(get_conn_status(0x7F000001, 5000, &st), 1);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(get_ip_match_conn_ctx(0x7F000001), b);      // a has ended
    EXPECT_EQ(get_conn_ctx_using_ip(0x7F000001), a);       // ... but is still listed
    EXPECT_EQ(set_channel_prime_status(0x7F000001, 5001, 1), 1);
    EXPECT_EQ(b->primed, 1);
    EXPECT_EQ(set_channel_prime_status(0x7F000001, 5000, 1), 0);  // ended streams are not primed
    del_conn_ctx_from_list();                               // the first that is not running: a
    EXPECT_EQ(get_conn_ctx(0x7F000001, 5000), nullptr);
    del_conn_ctx(b);
    EXPECT_EQ(phead_conn_ctx_list, nullptr);
    del_conn_ctx(reinterpret_cast<conn_ctx*>(0x10));       // unknown: nothing changes
}

TEST_F(ConnCtx, PrimeStatusOnAnEmptyListGivesUp) {
    auto start = steady_clock::now();
    EXPECT_EQ(set_channel_prime_status(1, 2, 1), 0);
    EXPECT_GE(steady_clock::now() - start, milliseconds(800));
}

TEST_F(ConnCtx, CallbackCodes) {
    conn_ctx* c = conn_ctx_create(1, 1, nullptr);
    add_to_conn_ctx_list(c, 1, 1, 1);
    c->hls_segment_num = 7;
    _dlnaGlobalEndOfStreamingCallback(c, 1);
    EXPECT_EQ(c->hls_segment_num, 8u);
    _dlnaGlobalEndOfStreamingCallback(c, DLNA_EOS_HANDED_OVER);
    EXPECT_EQ(c->exit_status, 615u);
    EXPECT_EQ(vthread_WaitForEventCond(c->ctx_eos_event, 10, 1), 0);
    _dlnaGlobalEndOfStreamingCallback(c, DLNA_EOS_END);
    EXPECT_EQ(c->exit_status, 0u);
    _dlnaGlobalEndOfStreamingCallback(nullptr, 0);  // no context: nothing
}

// A request handler as the media handler runs it: waits for its event, then
// clears the session and finishes its context.
std::thread handler(conn_ctx* c, std::atomic<bool>& done) {
    return std::thread([c, &done] {
        vthread_WaitForEventCond(c->ctx_eos_event, 0, 0);
        __atomic_store_n(&c->ses_ctx, static_cast<DlnaSessionHandle>(nullptr), __ATOMIC_RELEASE);
        conn_ctx_finish(c);
        done = true;
    });
}

TEST_F(ConnCtx, ClosePrimeSessionEndsAnotherClientsPrimedStream) {
    conn_ctx* mine = conn_ctx_create(10, 1, nullptr);
    add_to_conn_ctx_list(mine, 10, 1, 1);
    mine->primed = 1;
    mine->ses_ctx = fake_session();
    EXPECT_EQ(ClosePrimeSession(10), 0);  // only the asker's own primed stream: left running
    conn_ctx* other = conn_ctx_create(20, 2, nullptr);
    add_to_conn_ctx_list(other, 20, 2, 1);
    other->primed = 1;
    other->ses_ctx = fake_session();
    std::atomic<bool> done{false};
    std::thread t = handler(other, done);
    auto start = steady_clock::now();
    EXPECT_EQ(ClosePrimeSession(10), 1);
    EXPECT_LT(steady_clock::now() - start, milliseconds(300));
    t.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(get_conn_ctx(20, 2), nullptr);  // freed once, by whichever ended last
    EXPECT_EQ(get_conn_ctx(10, 1), mine);
    del_conn_ctx(mine);
}

TEST_F(ConnCtx, ClosePrimeSessionGivesUpOnAStuckStream) {
    conn_ctx* other = conn_ctx_create(20, 2, nullptr);
    add_to_conn_ctx_list(other, 20, 2, 1);
    other->primed = 1;
    other->ses_ctx = fake_session();
    auto start = steady_clock::now();
    EXPECT_EQ(ClosePrimeSession(10), 1);
    EXPECT_GE(steady_clock::now() - start, milliseconds(300));
    EXPECT_EQ(other->closing, 0);
    EXPECT_EQ(get_conn_ctx(20, 2), other);  // still registered; its handler ends it
    std::atomic<bool> done{false};
    std::thread t = handler(other, done);   // the event is still set: it ends at once
    t.join();
    EXPECT_EQ(get_conn_ctx(20, 2), nullptr);
}

TEST_F(ConnCtx, ManyThreadsAddFinishAndPreempt) {
    std::vector<std::thread> threads;
    std::atomic<int> finished{0};
    for (int i = 0; i < 16; i++) {
        threads.emplace_back([i, &finished] {
            for (int k = 0; k < 200; k++) {
                conn_ctx* c = conn_ctx_create(static_cast<uint32_t>(i), static_cast<uint32_t>(k), nullptr);
                ASSERT_NE(c, nullptr);
                c->primed = 1;
                c->ses_ctx = fake_session();
                add_to_conn_ctx_list(c, static_cast<uint32_t>(i), static_cast<uint32_t>(k), 1);
                _dlnaGlobalEndOfStreamingCallback(c, 1);
                __atomic_store_n(&c->ses_ctx, static_cast<DlnaSessionHandle>(nullptr), __ATOMIC_RELEASE);
                conn_ctx_finish(c);
                finished++;
            }
        });
    }
    std::thread closer([] {
        for (int k = 0; k < 50; k++) ClosePrimeSession(999);
    });
    for (auto& t : threads) t.join();
    closer.join();
    EXPECT_EQ(finished, 16 * 200);
    EXPECT_EQ(phead_conn_ctx_list, nullptr);
}

}  // namespace
