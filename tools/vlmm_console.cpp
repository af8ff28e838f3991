// The operator console of vlmmserver and its command table. A command whose
// component is not in this build has no handler and answers "not available".
// Rescans (requested at start, by SIGHUP or by "rescan") report progress here.
#include "vlmm_console.h"
#include "vlmm_artwork.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cctype>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include "dirdbase.h"
#include "dirdbase_scan.h"
#include "vlmm_protect.h"

namespace {

// Values outside the four known states read as "unknown", so the status line has a word for
// whatever number comes back.
const char* scan_state_name(int32_t state) {
    switch (state) {
    case SCAN_STATE_STOP: return "stopped";
    case SCAN_STATE_PREPARING: return "preparing";
    case SCAN_STATE_RESCAN: return "scanning";
    case SCAN_STATE_READY: return "ready";
    default: return "unknown";
    }
}

// The length test asks for more than five characters, so " wait" counts as the option only when
// something stands before it; "rescan wait" therefore scans a directory named "wait".
bool cmd_rescan(vlmm_host& host, const std::string& args, std::string& answer) {
    std::string rest = args;
    bool wait = false;
    // "DIR wait": the path is everything before a final "wait" word.
    if (rest.size() > 5 && rest.compare(rest.size() - 5, 5, " wait") == 0) {
        wait = true;
        rest.erase(rest.size() - 5);
        // Several blanks may stand before the option: "/media  wait" leaves "/media " after the
        // first erase and "/media" after this one.
        rest.erase(rest.find_last_not_of(' ') + 1);
    }
    if (rest.empty()) {
        answer = "usage: rescan DIR [wait]";
        return false;
    }
    // Decoding comes after the test for the option, so "/my%20wait" stays one path and does not
    // turn into "/my" with a wait.
    std::string dir = vlmm_percent_decode(rest);
    if (!vlmm_rescan(host.settings, dir.c_str(), wait)) {
        answer = "rescan of " + dir + " not started (content not ready)";
        return false;
    }
    answer = wait ? "scanned " + dir : "rescan of " + dir + " requested";
    return true;
}

// The counters come from one progress snapshot and the state from a separate call, so during a
// scan the two can be from slightly different moments.
bool cmd_status(vlmm_host&, const std::string&, std::string& answer) {
    dms_scan_progress p;
    dms_scan_get_progress(&p);
    char text[256];
    snprintf(text, sizeof text, "state=%s running=%u rescans=%u files=%u items=%u last_ms=%u",
             scan_state_name(VDlna_Dms_GetScanState()), p.running, p.rescans_done,
             p.files_seen, p.items_added, p.elapsed_ms);
    answer = text;
    return true;
}

// The whole argument text is the name, so plain blanks work as well as %20 escapes.
bool cmd_rename(vlmm_host& host, const std::string& args, std::string& answer) {
    std::string name = vlmm_percent_decode(args);
    if (name.empty()) {
        answer = "usage: rename NAME";
        return false;
    }
    if (VDlna_Dms_SetFriendlyName(host.dev, name.c_str()) != 0) {
        answer = "the friendly name could not be changed";
        return false;
    }
    answer = "renamed to " + name;
    return true;
}

// main blocks SIGTERM before the console thread exists and that thread inherits the mask, so kill
// leaves the signal pending for sigwait and this handler still returns its answer.
bool cmd_quit(vlmm_host&, const std::string&, std::string& answer) {
    // The main thread waits for SIGTERM and stops the server cleanly.
    kill(getpid(), SIGTERM);
    answer = "stopping";
    return true;
}

// One row per console command; a component adds its handler to its row.
const vlmm_command commands[] = {
    {"rescan", cmd_rescan},
    {"status", cmd_status},
    {"perm", vlmm_cmd_perm},
    {"prefix", vlmm_cmd_prefix},
    {"res", vlmm_cmd_res},
    {"channels", vlmm_cmd_channels},
    {"tuner-rescan", vlmm_cmd_tuner_rescan},
    {"autoart", vlmm_cmd_autoart},
    {"postscan", vlmm_cmd_postscan},
    {"hls", vlmm_cmd_hls},
    {"hls-add", vlmm_cmd_hls_add},
    {"rename", cmd_rename},
    {"quit", cmd_quit},
};

// Splits off the first blank-separated word; the rest, blanks trimmed, stays.
std::string split_word(std::string& text) {
    // Only the space character separates words, and only blanks in front of the rest are dropped:
    // " perm  /a 1 " gives "perm" and leaves "/a 1 ".
    size_t start = text.find_first_not_of(' ');
    if (start == std::string::npos) {
        text.clear();
        return "";
    }
    size_t end = text.find(' ', start);
    std::string word = text.substr(start, end == std::string::npos ? end : end - start);
    size_t rest = end == std::string::npos ? end : text.find_first_not_of(' ', end);
    text = rest == std::string::npos ? "" : text.substr(rest);
    return word;
}

// The console thread and the rescan threads both print through say; holding this lock over text,
// newline and flush keeps their lines from mixing.
std::mutex print_mutex;

void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(print_mutex);
    fputs(line.c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

}  // namespace

std::string vlmm_percent_decode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        // An escape needs both hexadecimal digits. Anything else, such as "%2" at the end or
        // "%zz", is copied unchanged. The text is decoded once, so "%2520" becomes "%20" and not a
        // blank.
        if (text[i] == '%' && i + 2 < text.size() && isxdigit((unsigned char)text[i + 1]) &&
            isxdigit((unsigned char)text[i + 2])) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The split comes before the decoding, so "/a%20b 1" yields the single word "/a b" and leaves "1".
std::string vlmm_next_word(std::string& text) { return vlmm_percent_decode(split_word(text)); }

bool vlmm_rescan(DmsOpenSettings* settings, const char* dir, bool wait) {
    dms_scan_progress p;
    dms_scan_get_progress(&p);
    // The count is taken before the request, so a scan that ends before the first poll still shows
    // up as a change.
    uint32_t done = p.rescans_done;
    say(std::string("vlmmserver: scanning ") + dir);
    if (VDlna_Dms_ReScan(settings, dir, 0) != 0) return false;
    if (!wait) return true;
    // Polls every 200 ms and prints progress on each tenth tick, about every two seconds. The
    // stopped state also ends the loop, since the count might then never change; the function
    // answers true in that case too.
    for (int tick = 1;; tick++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        dms_scan_get_progress(&p);
        if (p.rescans_done != done || VDlna_Dms_GetScanState() == SCAN_STATE_STOP) break;
        if (tick % 10 == 0) {
            char line[1200];
            snprintf(line, sizeof line, "vlmmserver: scanning %s: %u files seen, %u items added",
                     dir, p.files_seen, p.items_added);
            say(line);
        }
    }
    char line[1200];
    snprintf(line, sizeof line, "vlmmserver: scan of %s done: %u files seen, %u items added, %.1f s",
             dir, p.files_seen, p.items_added, p.elapsed_ms / 1000.0);
    say(line);
    return true;
}

// Trailing blanks and a carriage return are cut first, so input with CRLF line ends works. Names
// must match a table row exactly, including case.
std::string vlmm_console_run(vlmm_host& host, const std::string& line) {
    std::string args = line;
    while (!args.empty() && (args.back() == '\r' || args.back() == ' ')) args.pop_back();
    std::string name = split_word(args);
    if (name.empty()) return "error: empty command";
    for (const vlmm_command& c : commands) {
        if (name != c.name) continue;
        // A row with a null handler is still a known command, so it gets its own answer instead of
        // "unknown command".
        if (!c.run) return "error: not available";
        std::string answer;
        bool ok = c.run(host, args, answer);
        if (ok) return answer.empty() ? "ok" : "ok " + answer;
        return "error: " + answer;
    }
    return "error: unknown command " + name;
}

// The host is taken by value because main passes a temporary, but the device and settings it
// points to must outlive the detached thread. Commands run one at a time on this thread, so
// "rescan DIR wait" holds up later lines until it returns. End of input ends only the thread, not
// the server.
void vlmm_console_start(vlmm_host host) {
    std::thread([host]() mutable {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.find_first_not_of(" \r") == std::string::npos) continue;
            say(vlmm_console_run(host, line));
        }
    }).detach();
}
