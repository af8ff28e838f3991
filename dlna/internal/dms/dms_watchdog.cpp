/* The shutdown watchdog: a thread armed by a stop that waits five seconds
 * (or until the stop ends and cancels it); when a stop hangs it ends the
 * other processes named like the server's and then its own process. It uses
 * no signal of the host's (no SIGALRM handler). */
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "DMS.h"
#include "dms_msg.h"

namespace {

// Ends a process whose stop takes too long, from a background thread that sleeps on g_cv. Arming
// starts the thread and cancelling wakes and joins it; if the delay runs out first, eval_killall
// lists processes by name through the /proc root of the debug log and signals them. g_lock guards
// the cancel flag, the name and the delay, but not g_thread, so arm and cancel calls must not
// overlap.
constexpr int kMaxPids = 20;
constexpr int kRounds = 10;

std::mutex g_lock;
std::condition_variable g_cv;
std::thread g_thread;
bool g_cancelled = false;
std::string g_name = "vlmmserver";
uint32_t g_delay_ms = 5000;

std::string watched_name() {
    std::lock_guard<std::mutex> lk(g_lock);
    return g_name;
}

/* The process name of /proc/<entry>/status, or "" when it cannot be read. */
std::string status_name(const char* root, const char* entry) {
    std::string path = std::string(root) + "/" + entry + "/status";
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return "";
    char line[49] = "";
    char name[50] = "";
    // The first line reads like "Name: vlmmserver"; the label is skipped and the next word kept,
    // so a name with a space yields only its first part.
    if (fgets(line, sizeof line, f)) sscanf(line, "%*s %49s", name);
    fclose(f);
    return name;
}

/* Signals the other listed processes; answers nothing (the next round lists
 * again). */
void kill_others(const int* pids, int n) {
    pid_t self = getpid();
    for (int i = 0; i < n; i++) {
        printf("eval_killall(): Try to kill pid '%d'\n", pids[i]);
        if (pids[i] == self) {
            printf("eval_killall(): don't kill myself\n");
            continue;
        }
        // Success means only that the signal was sent, not that the process has ended, which is
        // why eval_killall lists again.
        if (kill(pids[i], SIGTERM) == 0) {
            printf("eval_killall(): child(%d) has been killed\n", pids[i]);
        } else {
            printf("eval_killall():Could not kill pid %d with SIGTERM, kill it 1 sec latter\n", pids[i]);
            sleep(1);
        }
    }
}

}  // namespace

extern "C" {

// The caller frees the array, which is allocated even when nothing matches. When the root cannot
// be opened the answer is NULL and count is left untouched, so callers set it to 0 beforehand.
int* find_pid_by_name(const char* name, int* count) {
    const char* root = dms_proc_root();
    DIR* dir = opendir(root);
    if (!dir) {
        printf("find_pid_by_name(): Cannot open /proc !!!\n");
        return nullptr;
    }
    int* pids = static_cast<int*>(calloc(kMaxPids, sizeof(int)));
    int n = 0;
    dirent* e;
    while (pids && (e = readdir(dir)) != nullptr) {
        // Only entries starting with a digit are processes; /proc also holds files such as
        // meminfo.
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string found = status_name(root, e->d_name);
        if (found.empty() || found != name) continue;
        pids[n++] = atoi(e->d_name);
        DMS_MSG("find_pid_by_name(): name(%s), pidName(%s)\n", name, found.c_str());
        if (n == kMaxPids) {
            printf("find_pid_by_name(): too many child process need to be killed!\n");
            break;
        }
    }
    closedir(dir);
    if (count) *count = n;
    return pids;
}

// Each round lists the processes anew and signals the others. A single match is taken to be this
// process and ends the rounds; after the last round it goes on to end itself too. With no match it
// returns and signals nothing, not even itself.
void eval_killall(void) {
    std::string name = watched_name();
    int* pids = nullptr;
    for (int round = 0; round < kRounds; round++) {
        free(pids);
        int n = 0;
        pids = find_pid_by_name(name.c_str(), &n);
        if (n == 0) {
            printf("eval_killall(%s): no process has been killed\n", name.c_str());
            free(pids);
            fflush(stdout);
            return;
        }
        if (n == 1) {
            printf("eval_killall(): to kill directly\n");
            break;
        }
        printf("eval_killall(%s): %d processes to be killed\n", name.c_str(), n);
        kill_others(pids, n);
    }
    free(pids);
    printf("eval_killall(): Bye!\n");
    // Flushed first, since a process ended by SIGTERM's default action does not write out its
    // stdio buffers.
    fflush(stdout);
    if (kill(getpid(), SIGTERM) != 0) printf("eval_killall():Could not kill pid %d with SIGTERM\n", getpid());
}

void dms_watchdog_arm(void) {
    // Joins an earlier thread first: assigning to a g_thread that is still joinable would call
    // std::terminate.
    dms_watchdog_cancel();
    std::lock_guard<std::mutex> lk(g_lock);
    g_cancelled = false;
    auto delay = std::chrono::milliseconds(g_delay_ms);
    try {
        // The delay is copied in, so a later dms_watchdog_set_delay_ms counts from the next
        // arming. The thread waits for g_lock until this function returns.
        g_thread = std::thread([delay] {
            std::unique_lock<std::mutex> wait_lock(g_lock);
            if (g_cv.wait_for(wait_lock, delay, [] { return g_cancelled; })) return;
            // eval_killall takes g_lock again through watched_name and would block on itself if it
            // were still held.
            wait_lock.unlock();
            eval_killall();
        });
    } catch (const std::system_error&) {
        printf("Dms_Stop(): Can't install the timer for cleaning!\n");
    }
}

void dms_watchdog_cancel(void) {
    {
        std::lock_guard<std::mutex> lk(g_lock);
        g_cancelled = true;
    }
    g_cv.notify_all();
    // Joined without g_lock, which the thread needs to wake and see the flag. If the delay has
    // already run out, this waits for eval_killall to finish.
    if (g_thread.joinable()) g_thread.join();
}

void dms_watchdog_set_process_name(const char* name) {
    std::lock_guard<std::mutex> lk(g_lock);
    g_name = name && *name ? name : "vlmmserver";
}

void dms_watchdog_set_delay_ms(uint32_t ms) {
    std::lock_guard<std::mutex> lk(g_lock);
    g_delay_ms = ms ? ms : 5000;
}

}  // extern "C"
