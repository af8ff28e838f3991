/* The channel service's C interface: the list read from the file the host
 * names, its groups in order of first appearance and each channel's
 * LiveChannelInfo record. The list is replaced whole under one mutex. */
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "channel_list.h"

namespace dlna::channels {
namespace {

std::mutex g_mutex;
List g_list;

void warn(const std::string& msg) { fprintf(stderr, "channel list: %s\n", msg.c_str()); }

// The entries of group g (1-based), in file order; nullptr group name when absent.
std::vector<const Entry*> members(const List& l, int g)
{
    std::vector<const Entry*> out;
    if (g < 1 || g > static_cast<int>(l.groups.size())) return out;
    const std::string& name = l.groups[static_cast<size_t>(g - 1)];
    for (const Entry& e : l.entries)
        if (e.group == name) out.push_back(&e);
    return out;
}

}  // namespace

List snapshot()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_list;
}

}  // namespace dlna::channels

using namespace dlna::channels;

extern "C" int setLiveChannelInfoPath(const char* path)
{
    List fresh;
    int rc = 0;
    if (path && path[0]) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            fprintf(stderr, "channel list: cannot read %s\n", path);
            rc = -1;
        } else {
            std::ostringstream text;
            text << in.rdbuf();
            fresh = parse_list(text.str(), warn);
            fprintf(stderr, "channel list: %s: %zu channels in %zu groups\n", path, fresh.entries.size(),
                    fresh.groups.size());
        }
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    g_list = std::move(fresh);
    return rc;
}

extern "C" int getNumChannelGroups(void)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return static_cast<int>(g_list.groups.size());
}

extern "C" int getGroupName(int group, char* text, int len)
{
    if (!text || len <= 0) return -1;
    text[0] = '\0';
    std::lock_guard<std::mutex> lock(g_mutex);
    if (group < 1 || group > static_cast<int>(g_list.groups.size())) return -1;
    snprintf(text, static_cast<size_t>(len), "%s", g_list.groups[static_cast<size_t>(group - 1)].c_str());
    return 0;
}

extern "C" int getNumChannels(int group)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return static_cast<int>(members(g_list, group).size());
}

extern "C" int getChannelInfo(int group, int channel, int id, LiveChannelInfo* info)
{
    (void)id;
    if (!info) return -1;
    memset(info, 0, sizeof *info);
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<const Entry*> m = members(g_list, group);
    if (channel < 1 || channel > static_cast<int>(m.size())) return -1;
    *info = m[static_cast<size_t>(channel - 1)]->info;
    return 0;
}
