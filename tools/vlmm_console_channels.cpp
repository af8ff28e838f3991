// The live channel commands of the vlmmserver console ("channels FILE
// [FIRST_ID]", "tuner-rescan") and the publication of the channel list that
// the dms.conf key liveChannelInfoPath names after the first scan.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dirdbase.h"
#include "dirdbase_channel.h"
#include "vlmm_console.h"

namespace {

// Channel items under TV Channels and its groups.
uint32_t published_channels() {
    // Without a directory context the count is 0. The read guard stays in force until the return,
    // covering both the container lookups and the reading of their counts.
    virdir_context* ctx = get_pdirdbase_context();
    if (!ctx) return 0;
    dirdb_read_guard hold;
    uint32_t n = 0;
    // The range includes both ends, and ids without a container are skipped.
    for (uint32_t id = TV_CHANNELS_CONTAINER_ID; id <= LAST_CHANNEL_GROUP_ID; id++)
        if (cds_object* c = get_container(ctx->DirRoot, id)) n += c->container.item_count;
    return n;
}

bool all_digits(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

bool vlmm_publish_channels(const char* path, uint32_t first_id, std::string* answer) {
    // With no path there is nothing to publish: no message is printed and answer stays untouched.
    // The call after the first scan relies on this when no list is configured.
    if (!path || !path[0]) return false;
    int ok = create_broadcast_database(get_pdirdbase_context(), nullptr, first_id, path);
    // Counted after the publication attempt over all channel containers, so the number includes
    // channels that were there before, and a failure also reports what is present.
    std::string text = std::to_string(published_channels()) + " channels published from " + path;
    if (!ok) text = "channel list " + std::string(path) + " not (all) published: " + text;
    printf("vlmmserver: %s\n", text.c_str());
    if (answer) *answer = text;
    return ok != 0;
}

bool vlmm_cmd_channels(vlmm_host&, const std::string& args, std::string& answer) {
    std::string file = args;
    uint32_t first = 0;
    // A last word made only of digits is the first id: "/tv/my list.txt 500" gives "/tv/my
    // list.txt" and 500. A file name that itself ends that way needs an escape, as in "list%202",
    // because decoding follows the split.
    size_t blank = file.find_last_of(' ');
    if (blank != std::string::npos && all_digits(file.substr(blank + 1))) {
        first = static_cast<uint32_t>(strtoul(file.c_str() + blank + 1, nullptr, 10));
        file.erase(blank);
        file.erase(file.find_last_not_of(' ') + 1);
    }
    file = vlmm_percent_decode(file);
    if (file.empty()) {
        answer = "usage: channels FILE [FIRST_ID]";
        return false;
    }
    return vlmm_publish_channels(file.c_str(), first, &answer);
}

// Passes "tuner" in place of a directory and waits, so the channels are counted after the scan has
// ended.
bool vlmm_cmd_tuner_rescan(vlmm_host& host, const std::string&, std::string& answer) {
    if (!vlmm_rescan(host.settings, "tuner", true)) {
        answer = "tuner rescan not started (content not ready)";
        return false;
    }
    answer = "channels removed, " + std::to_string(published_channels()) + " left";
    return true;
}
