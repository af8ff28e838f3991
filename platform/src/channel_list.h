/* Internal side of the channel service: the parsed channel list with what the
 * LiveChannelInfo record does not carry (multicast group, RTP, polarisation,
 * virtual source), shared by the parser, the C interface and the live inputs. */
#pragma once
#include <string>
#include <vector>

#include "vchannel.h"

namespace dlna::channels {

struct Entry {
    LiveChannelInfo info{};   // channel_no..title as the list gives them
    std::string group;        // group title
    std::string mcastGroup;   // IP channels: the multicast group to join, or ""
    bool rtp = false;         // IP channels: rtp:// (the input also recognises RTP by itself)
    std::string pol;          // satellite polarisation "h" or "v", or ""
    std::string source;       // tuner channels: TS file path or udp:// / rtp:// input, or ""
    int line = 0;             // line of its #EXTINF
};

struct List {
    std::vector<std::string> groups;  // in order of first appearance
    std::vector<Entry> entries;       // file order
};

// Parses the text of a channel list; refused entries are reported through
// warn (one message per entry, naming its line) and left out.
List parse_list(const std::string& text, void (*warn)(const std::string&));

// A copy of the list read last.
List snapshot();

// Codec numbers of the names the list uses (h264, mpeg2, aac, mp2, ac3); -1
// for an unknown name.
int video_codec_number(const std::string& name);
int audio_codec_number(const std::string& name);

}  // namespace dlna::channels
