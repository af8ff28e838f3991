// The platform layer's base: events and mutexes, threads, listening sockets,
// interface addresses and UUIDs, and the UPnP stack's calls that must stay
// safe without a running stack or with bad arguments.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vhost.h"
#include "vsocket.h"
#include "vthread.h"
#include "vupnp.h"

namespace {

using namespace std::chrono_literals;

// Matches text against a pattern where '9' is a digit, 'x' a lower-case hex
// digit, 'A' a letter and every other character stands for itself.
bool shaped(const std::string& text, const std::string& pattern) {
    // Equal lengths are settled first, so that the loop can index both strings with one variable.
    if (text.size() != pattern.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i], p = pattern[i];
        // The casts are needed because the character functions are undefined for negative values,
        // which a plain char may hold.
        bool ok = p == '9'   ? std::isdigit(static_cast<unsigned char>(c)) != 0
                  : p == 'x' ? std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f')
                  : p == 'A' ? std::isalpha(static_cast<unsigned char>(c)) != 0
                             : c == p;
        if (!ok) return false;
    }
    return true;
}

// A set event releases all waiters, not just one, and later waits return at once until it is
// reset.
TEST(VThreadEvent, SetWakesEveryWaiterAndStaysSetUntilReset) {
    vthread_event_t ev = vthread_CreateEvent();
    ASSERT_NE(nullptr, ev);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            // A time-out of 0 waits without limit, so these threads can return 0 only through the
            // set event. The third argument 0 leaves the event set for the others.
            if (vthread_WaitForEventCond(ev, 0, 0) == 0) ++woken;
        });
    // Gives the waiters time to block. One that starts late still gets through, because the event
    // stays set.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(0, woken.load());
    EXPECT_EQ(0, vthread_SetEvent(ev));
    for (auto& t : waiters) t.join();
    EXPECT_EQ(3, woken.load());
    EXPECT_EQ(0, vthread_WaitForEventCond(ev, 10, 0));  // still set
    EXPECT_EQ(0, vthread_ResetEvent(ev));
    EXPECT_EQ(1, vthread_WaitForEventCond(ev, 30, 0));  // time-out once reset
    vthread_DestroyEvent(ev);
}

// With 1 as the third argument a successful wait also clears the event. The first wait returns 0
// and the second runs into its time-out and returns 1.
TEST(VThreadEvent, ResetAfterConsumesTheEvent) {
    vthread_event_t ev = vthread_CreateEvent();
    vthread_SetEvent(ev);
    EXPECT_EQ(0, vthread_WaitForEventCond(ev, 10, 1));
    EXPECT_EQ(1, vthread_WaitForEventCond(ev, 20, 1));
    vthread_DestroyEvent(ev);
}

TEST(VThreadEvent, TimedWaitEndsNearItsTimeout) {
    vthread_event_t ev = vthread_CreateEvent();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(1, vthread_WaitForEventCond(ev, 100, 0));
    auto took = std::chrono::steady_clock::now() - t0;
    // The lower bound allows 5 ms for timer rounding; the upper one is wide so that a loaded host
    // does not fail the test.
    EXPECT_GE(took, 95ms);
    EXPECT_LT(took, 2s);
    vthread_DestroyEvent(ev);
}

// Calls with a result must report failure for a null handle. Those without one merely have to
// return.
TEST(VThreadEvent, NullHandlesAreRefused) {
    EXPECT_EQ(-1, vthread_SetEvent(nullptr));
    EXPECT_EQ(-1, vthread_ResetEvent(nullptr));
    EXPECT_EQ(-1, vthread_WaitForEventCond(nullptr, 0, 0));
    vthread_DestroyEvent(nullptr);
    EXPECT_NE(0, vthread_mutex_lock(nullptr));
    EXPECT_NE(0, vthread_mutex_unlock(nullptr));
    vthread_mutex_destroy(nullptr);
    EXPECT_EQ(nullptr, vthread_create(nullptr, nullptr));
}

// The counter is a plain long and relies on the mutex. finished is changed outside the mutex and
// is therefore atomic.
struct Shared {
    vthread_mutex_t mutex;
    long counter;
    vthread_event_t done;
    std::atomic<int> finished;
};

void* add_many(void* arg) {
    auto* s = static_cast<Shared*>(arg);
    for (int i = 0; i < 20000; ++i) {
        vthread_mutex_lock(s->mutex);
        long v = s->counter;  // a torn read-modify-write shows without the mutex
        s->counter = v + 1;
        vthread_mutex_unlock(s->mutex);
    }
    // The increment is atomic, so exactly one of the four threads sees the value 4 and sets the
    // event.
    if (++s->finished == 4) vthread_SetEvent(s->done);
    return nullptr;
}

TEST(VThreadMutex, ExcludesOtherHoldersAcrossDetachedThreads) {
    Shared s{vthread_mutex_create(), 0, vthread_CreateEvent(), {0}};
    ASSERT_NE(nullptr, s.mutex);
    for (int i = 0; i < 4; ++i) ASSERT_NE(nullptr, vthread_create(add_many, &s));
    // Detached threads cannot be joined, so the event tells when all four have finished their
    // loops. The wait is bounded at 10 seconds.
    ASSERT_EQ(0, vthread_WaitForEventCond(s.done, 10000, 0));
    EXPECT_EQ(80000, s.counter);
    std::this_thread::sleep_for(20ms);  // let the detached threads leave add_many
    vthread_mutex_destroy(s.mutex);
    vthread_DestroyEvent(s.done);
}

// Linux keeps one directory in /proc/self/task for each thread of the process, so counting them
// includes threads the test did not start itself.
size_t threads_now() {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
    return n;
}

// The mutex guards the set of thread ids, while the run counter is atomic so that the test can
// poll it without the lock.
struct Runs {
    std::atomic<int> ran{0};
    std::mutex m;
    std::set<pid_t> threads;  // kernel ids: a pthread_t comes back with a reused stack
};

void* note_run(void* p) {
    auto* r = static_cast<Runs*>(p);
    {
        std::lock_guard<std::mutex> lk(r->m);
        r->threads.insert(gettid());
    }
    // The counter is raised after the id is stored. Once the test sees all runs counted, the set
    // is complete and can be read without the lock.
    r->ran++;
    return nullptr;
}

// Entries started while earlier ones end (bursts from four starters) each run
// once, on threads that ended an entry before; idle ones are gone a moment later.
TEST(VThread, EndedThreadsRunLaterEntriesOnceAndEndWhenIdle) {
    // The baseline is taken before any thread is started here, so threads that already exist are
    // not counted as left over.
    const size_t before = threads_now();
    Runs runs;
    // Each round starts 4 times 8, or 32, entries and waits for them, so the next round finds
    // threads whose entry has ended.
    for (int round = 1; round <= 10; ++round) {
        std::vector<std::thread> starters;
        for (int i = 0; i < 4; ++i)
            starters.emplace_back([&] {
                for (int k = 0; k < 8; ++k) ASSERT_NE(nullptr, vthread_create(note_run, &runs));
            });
        for (auto& t : starters) t.join();
        for (int i = 0; i < 500 && runs.ran < round * 32; ++i) std::this_thread::sleep_for(2ms);
        ASSERT_EQ(round * 32, runs.ran.load());
    }
    // An entry that wrongly ran a second time would do so late; the pause lets it show in the
    // count below.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(320, runs.ran.load());  // none ran twice
    // A new thread for each entry would give 320 ids. Fewer than 160 means that threads were
    // reused on average more than twice.
    EXPECT_LT(runs.threads.size(), 320u / 2);
    bool gone = false;
    // Idle threads end by themselves after a while, so the count is polled for about 3 seconds.
    for (int i = 0; i < 300 && !gone; ++i) {
        gone = threads_now() <= before;
        if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone) << threads_now() << " threads, " << before << " before";
}

TEST(VHost, LoopbackAddressAndRefusals) {
    // The buffer starts with text in it, so that the empty string after a refusal shows it was
    // cleared.
    char buf[32] = "x";
    ASSERT_EQ(0, host_getipaddress("lo", buf, 31));
    EXPECT_STREQ("127.0.0.1", buf);
    EXPECT_EQ(-1, host_getipaddress("no-such-if0", buf, 31));
    EXPECT_STREQ("", buf);
    EXPECT_EQ(-1, host_getipaddress("lo", buf, 9));  // "127.0.0.1" needs 10 bytes
    EXPECT_STREQ("", buf);
    EXPECT_EQ(-1, host_getipaddress(nullptr, buf, 31));
    EXPECT_EQ(-1, host_getipaddress("lo", nullptr, 31));
    EXPECT_EQ(-1, host_getipaddress("lo", buf, 0));
}

TEST(VHost, UuidsAreRandomVersion4Texts) {
    char a[59], b[59];
    ASSERT_EQ(0, uuid_create(a, sizeof a));
    ASSERT_EQ(0, uuid_create(b, sizeof b));
    EXPECT_TRUE(shaped(a, "xxxxxxxx-xxxx-4xxx-xxxx-xxxxxxxxxxxx")) << a;
    // Index 19 is the first character of the fourth group: 8, 4 and 4 digits and three hyphens
    // come before it.
    EXPECT_NE(std::string::npos, std::string("89ab").find(a[19])) << a;  // RFC 4122 variant
    EXPECT_STRNE(a, b);
    // A UUID has 36 characters and needs 37 bytes. The refusal leaves this buffer as it was,
    // whereas host_getipaddress empties its buffer.
    char small[36] = "keep";
    EXPECT_EQ(-1, uuid_create(small, sizeof small));
    EXPECT_STREQ("keep", small);
    EXPECT_EQ(-1, uuid_create(nullptr, 59));
}

// A listener opened with port 0 gets a free port from the kernel, and getsockname tells which one.
// It is returned in host byte order.
uint16_t port_of(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

TEST(VSocket, ListensOnTheGivenAddressOnly) {
    int fd = VSocket_CreateTcpListener("127.0.0.1", 0);
    ASSERT_GE(fd, 0);
    uint16_t port = port_of(fd);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Nothing accepts here: the kernel completes the connection for a listening socket, so connect
    // succeeds by itself.
    EXPECT_EQ(0, connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    close(c);
    // The same address and port again cannot be had while it listens.
    EXPECT_EQ(-1, VSocket_CreateTcpListener("127.0.0.1", port));
    close(fd);
    // The address must be a full dotted IPv4 one. A short form, a host name, an IPv6 address and a
    // part above 255 are each refused.
    for (const char* bad : {"1.2.3", "localhost", "::1", "256.0.0.1"})
        EXPECT_EQ(-1, VSocket_CreateTcpListener(bad, 0)) << bad;
}

TEST(VUPnPIdle, CallsWithoutARunningStackOrWithBadArgumentsAreSafe) {
    EXPECT_EQ(0, VUPnP_GetTotalInterfaces());
    EXPECT_EQ(nullptr, VUPnP_GetIPAddress(0));
    EXPECT_EQ(nullptr, VUPnP_GetIPAddress(-1));
    // An index far beyond any interface list must be checked and not used for access.
    EXPECT_EQ(nullptr, VUPnP_GetIPAddress(1 << 20));
    EXPECT_EQ(-1, VUPnP_Start());  // not initialised
    EXPECT_EQ(0, VUPnP_Stop());
    EXPECT_EQ(-1, VUPnP_Initialize(nullptr));
    EXPECT_EQ(nullptr, VUPnP_RegisterDevice(nullptr));
    EXPECT_EQ(-1, VUPnP_UnregisterDevice(nullptr));
    EXPECT_EQ(nullptr, VUPnPService_GetFromUrl("/cds"));
    EXPECT_EQ(nullptr, VUPnPService_GetStateVariable(nullptr, "SystemUpdateID"));
    EXPECT_EQ(-1, VUPnPStateVariable_SetString(nullptr, "1"));
    EXPECT_EQ(-1, VUPnPStateVariable_SetUInt32(nullptr, 1));
    // The text is preset to show that a failed call still stores an empty string, so the caller
    // can read it without checking for null.
    const char* text = "unset";
    EXPECT_EQ(-1, VUPnPAction_GetStringArgument(nullptr, 0, &text));
    EXPECT_STREQ("", text);
    // Both numbers stay without a value, because just the return codes are checked below.
    uint32_t u;
    int32_t i;
    EXPECT_EQ(-1, VUPnPAction_GetUInt32Argument(nullptr, 0, &u));
    EXPECT_EQ(-1, VUPnPAction_GetInt32Argument(nullptr, 0, &i));
    EXPECT_EQ(-1, VUPnPAction_SetStringArgument(nullptr, 0, "x"));
    EXPECT_EQ(-1, VUPnPService_GetNetworkInterface(nullptr));
    EXPECT_EQ(0u, VUPnPService_GetPeerIp4(nullptr));
    EXPECT_EQ(nullptr, VUPnP_AddConnection(-1, 0, nullptr, nullptr, 0));
    EXPECT_EQ(-1, VUPnP_RemoveConnection(nullptr, 0));
    VUPnPFreePriv(nullptr, "test", __LINE__);
}

TEST(VUPnPTexts, ServerTokenAndRfc1123Date) {
    std::string token = VUPnP_GetDescription();
    // "OS/version UPnP/1.0 product/version"
    size_t upnp = token.find(" UPnP/1.0 ");
    ASSERT_NE(std::string::npos, upnp) << token;
    EXPECT_NE(std::string::npos, token.substr(0, upnp).find('/')) << token;
    // The searched text is 10 characters long with its two spaces, so upnp + 10 is where the
    // product part begins.
    EXPECT_NE(std::string::npos, token.substr(upnp + 10).find('/')) << token;
    char buf[4096];
    EXPECT_EQ(buf, VUPnP_GetRfc1123Date(buf, sizeof buf));
    std::string date = buf;
    ASSERT_TRUE(shaped(date, "AAA, 99 AAA 9999 99:99:99 GMT")) << date;
    EXPECT_NE(std::string::npos, std::string("SunMonTueWedThuFriSat").find(date.substr(0, 3)));
    // The month starts at index 8, after a three-letter day, a comma, a space, two digits and a
    // space.
    EXPECT_NE(std::string::npos,
              std::string("JanFebMarAprMayJunJulAugSepOctNovDec").find(date.substr(8, 3)));
    // Eight bytes hold seven characters and the terminating null, so a short buffer gets a cut but
    // terminated date.
    char tiny[8];
    VUPnP_GetRfc1123Date(tiny, sizeof tiny);
    EXPECT_EQ(7u, std::strlen(tiny));
    EXPECT_EQ(nullptr, VUPnP_GetRfc1123Date(nullptr, 10));
}

}  // namespace
