/* The channel list parser: the extended M3U form of IPTV channel lists
 * ("#EXTINF:-1 key="value" ...,Title" and a URL line), each attribute into
 * its LiveChannelInfo field. An entry that cannot be read whole is refused
 * with a message naming its line; the rest of the file is still read. */
#include <arpa/inet.h>
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "channel_list.h"
#include "psi_info.h"

namespace dlna::channels {
namespace {

// Thrown when an entry cannot be used and caught per entry in parse_list, which adds the line
// number and goes on. Setters and parsers can therefore stop at any depth without passing an error
// back, and a half-filled Entry is simply dropped.
struct Refused {
    std::string why;
};

[[noreturn]] void refuse(const std::string& why) { throw Refused{why}; }

// Base 10 only. An empty string, trailing characters and a value outside lo..hi, both ends
// included, are refused with the attribute's name in the message.
int to_int(const std::string& name, const std::string& v, long lo, long hi)
{
    char* end = nullptr;
    // strtol reports overflow only through errno and never clears it, so a stale value would
    // refuse a good number.
    errno = 0;
    long n = strtol(v.c_str(), &end, 10);
    if (v.empty() || *end || errno || n < lo || n > hi)
        refuse(name + " \"" + v + "\" is not a number in " + std::to_string(lo) + ".." + std::to_string(hi));
    return static_cast<int>(n);
}

// N is deduced from the destination array, so the limit follows the record's field sizes. A longer
// value is refused rather than cut; the copy includes the terminating zero.
template <size_t N>
void set_text(char (&field)[N], const std::string& name, const std::string& v)
{
    if (v.size() >= N) refuse(name + " is longer than " + std::to_string(N - 1) + " bytes");
    memcpy(field, v.c_str(), v.size() + 1);
}

bool valid_utf8(const std::string& s)
{
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte's high bits give the sequence length: 0xC3 >> 5 is 6, so two bytes. A
        // stray continuation byte gives 0 and is refused, as are 0xC0 and 0xC1, which could only
        // start overlong forms.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size() || (n == 2 && c < 0xC2)) return false;
        for (size_t k = 1; k < n; k++)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// Cut to at most cap-1 bytes, never inside a UTF-8 sequence.
std::string cut_utf8(const std::string& s, size_t cap)
{
    if (s.size() < cap) return s;
    // s[n] is the first byte dropped. While it is a continuation byte the cut moves back to its
    // lead byte, which is dropped too: with cap 4, "ab" plus a two-byte letter goes from n = 3 to
    // n = 2 and leaves "ab".
    size_t n = cap - 1;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
    return s.substr(0, n);
}

int type_number(const std::string& v)
{
    // The position in this table is the type number stored in the record, and parse_url's tuner
    // table uses the same positions; keep both in step.
    static const char* const names[] = {"IP", "QAM", "SAT", "STREAMER", "OFDM"};
    for (int i = 0; i < 5; i++)
        if (strcasecmp(v.c_str(), names[i]) == 0) return i;
    if (!v.empty() && v.find_first_not_of("0123456789") == std::string::npos)
        return to_int("type", v, 0, 1000);  // a number the server does not publish is passed on
    refuse("unknown type \"" + v + "\"");
}

using Setter = void (*)(Entry&, const std::string&);
#define INT_FIELD(f, label, lo, hi) [](Entry& e, const std::string& v) { e.info.f = to_int(label, v, lo, hi); }
#define TEXT_FIELD(f, label) [](Entry& e, const std::string& v) { set_text(e.info.f, label, v); }

// Maps each attribute name to the function that checks and stores its value. The lambdas capture
// nothing, so they convert to plain function pointers. To support another attribute, add a row
// here; parse_attributes needs no change.
const std::map<std::string, Setter>& setters()
{
    static const std::map<std::string, Setter> table = {
        {"group-title", [](Entry& e, const std::string& v) { e.group = v; }},
        {"tvg-chno", INT_FIELD(channel_no, "tvg-chno", 0, INT_MAX)},
        {"net", TEXT_FIELD(netType, "net")},
        {"interface", TEXT_FIELD(wanInterface, "interface")},
        {"dtcp", [](Entry& e, const std::string& v) { e.info.dtcp_protected = static_cast<uint8_t>(to_int("dtcp", v, 0, 1)); }},
        {"freq", INT_FIELD(freq, "freq", 0, INT_MAX)},
        {"symbol-rate", [](Entry& e, const std::string& v) {
             // The record holds this value in two fields, which must stay equal; the video and
             // audio PIDs below are doubled the same way.
             e.info.symbol_rate = e.info.symbolRate = to_int("symbol-rate", v, 0, INT_MAX);
         }},
        {"sat-mode", TEXT_FIELD(sat_mode, "sat-mode")},
        {"voltage", INT_FIELD(voltage, "voltage", 0, 100)},
        {"tone", TEXT_FIELD(tone_enabled, "tone")},
        {"qam-mode", TEXT_FIELD(qam_mode, "qam-mode")},
        {"qam-annex", TEXT_FIELD(qam_annex, "qam-annex")},
        {"source-id", INT_FIELD(SourceID, "source-id", 0, INT_MAX)},
        {"ofdm-mode", TEXT_FIELD(ofdm_mode, "ofdm-mode")},
        {"bandwidth", INT_FIELD(bandwidth, "bandwidth", 0, INT_MAX)},
        {"priority", TEXT_FIELD(priority, "priority")},
        {"cci", TEXT_FIELD(cciMode, "cci")},
        {"video-pid", [](Entry& e, const std::string& v) {
             // 8191 is the largest 13-bit transport stream PID. Of the PID attributes, this one
             // alone also sets psiValid.
             e.info.videoPid = e.info.video_pid = to_int("video-pid", v, 0, 8191);
             e.info.psiValid = 1;
         }},
        {"audio-pid", [](Entry& e, const std::string& v) { e.info.audioPid = e.info.audio_pid = to_int("audio-pid", v, 0, 8191); }},
        {"pcr-pid", [](Entry& e, const std::string& v) { e.info.pcrPid = to_int("pcr-pid", v, 0, 8191); }},
        {"video-codec", [](Entry& e, const std::string& v) {
             if ((e.info.videoCodec = video_codec_number(v)) < 0) refuse("unknown video-codec \"" + v + "\"");
         }},
        {"audio-codec", [](Entry& e, const std::string& v) {
             if ((e.info.audioCodec = audio_codec_number(v)) < 0) refuse("unknown audio-codec \"" + v + "\"");
         }},
        {"type", [](Entry& e, const std::string& v) { e.info.type = type_number(v); }},
        {"pol", [](Entry& e, const std::string& v) {
             if (strcasecmp(v.c_str(), "h") && strcasecmp(v.c_str(), "v")) refuse("pol \"" + v + "\" is not h or v");
             // Stored in lower case so that identity() sees "H" and "h" as the same tuning.
             e.pol = v == "H" ? "h" : v == "V" ? "v" : v;
         }},
        {"source", [](Entry& e, const std::string& v) { e.source = v; }},
    };
    return table;
}

// key="value" pairs of the attribute part; an attribute not listed is ignored.
void parse_attributes(const std::string& text, Entry& e, bool* has_type)
{
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ' || text[i] == '\t') {
            i++;
            continue;
        }
        // The name runs up to the next equals sign. For net="WAN" starting at 0, eq is 3, the
        // closing quote is at 8 and the value is the 3 characters from 5; i then moves to 9.
        size_t eq = text.find('=', i);
        if (eq == std::string::npos) refuse("attribute without value near \"" + text.substr(i) + "\"");
        std::string name = text.substr(i, eq - i);
        std::string value;
        if (eq + 1 < text.size() && text[eq + 1] == '"') {
            size_t close = text.find('"', eq + 2);
            if (close == std::string::npos) refuse("unterminated value of " + name);
            value = text.substr(eq + 2, close - eq - 2);
            i = close + 1;
        } else {
            size_t sp = text.find_first_of(" \t", eq + 1);
            value = text.substr(eq + 1, sp == std::string::npos ? std::string::npos : sp - eq - 1);
            i = sp == std::string::npos ? text.size() : sp;
        }
        // i is already past the value here, so skipping an unknown name cannot stall the loop. A
        // repeated attribute runs its setter again, and the later value replaces the earlier one.
        auto it = setters().find(name);
        if (it == setters().end()) continue;
        // Recorded apart from the value because info.type starts at 0, which is also the number
        // for "IP"; the field alone cannot tell whether a type was given.
        if (name == "type") *has_type = true;
        it->second(e, value);
    }
}

// The line must start with "#EXTINF:", as parse_list has checked; the fixed offset 8 depends on
// it.
void parse_extinf(const std::string& line, Entry& e, bool* has_type)
{
    // The last comma starts the title, so a comma inside a quoted value, as in group-title="News,
    // Sport", stays with the attributes.
    size_t comma = line.rfind(',');
    if (comma == std::string::npos) refuse("#EXTINF without a title");
    std::string head = line.substr(8, comma - 8);  // after "#EXTINF:"
    size_t sp = head.find_first_of(" \t");
    // Without a blank, sp is npos and the whole head is the duration. Its characters are checked,
    // but the value is not kept.
    std::string duration = head.substr(0, sp);
    if (duration.empty() || duration.find_first_not_of("-0123456789.") != std::string::npos)
        refuse("#EXTINF duration \"" + duration + "\" is not a number");
    if (sp != std::string::npos) parse_attributes(head.substr(sp), e, has_type);
    std::string title = line.substr(comma + 1);
    while (!title.empty() && (title.front() == ' ' || title.front() == '\t')) title.erase(0, 1);
    if (title.empty()) refuse("the channel has no title");
    if (!valid_utf8(title)) refuse("the title is not UTF-8 text");
    std::string kept = cut_utf8(title, sizeof e.info.title);
    memcpy(e.info.title, kept.c_str(), kept.size() + 1);
    // The cut is measured against title only, so channel_name must be at least as large as title.
    memcpy(e.info.channel_name, kept.c_str(), kept.size() + 1);
}

// "udp://@[GROUP]:PORT", "rtp://@[GROUP]:PORT" or "tuner://KIND".
void parse_url(const std::string& url, Entry& e, bool has_type)
{
    // Slot 0 is empty because IP is not a tuner kind; the search starts at 1.
    static const char* const tuners[] = {"", "qam", "sat", "streamer", "ofdm"};
    if (url.rfind("tuner://", 0) == 0) {
        std::string kind = url.substr(8);
        for (int t = 1; t < 5; t++)
            if (strcasecmp(kind.c_str(), tuners[t]) == 0) {
                if (has_type && e.info.type != t) refuse("type and the tuner:// line differ");
                e.info.type = t;
                return;
            }
        refuse("unknown tuner \"" + kind + "\"");
    }
    bool udp = url.rfind("udp://", 0) == 0, rtp = url.rfind("rtp://", 0) == 0;
    if (!udp && !rtp) refuse("URL \"" + url + "\" is neither udp://, rtp:// nor tuner://");
    if (has_type && e.info.type != LIVE_CHANNEL_IP) refuse("a tuner channel with a udp:// or rtp:// line");
    std::string rest = url.substr(6);
    // The "@" is optional and the group may be missing: "@:5000" after the scheme gives port 5000
    // and an empty mcastGroup, leaving ipaddr empty.
    if (!rest.empty() && rest[0] == '@') rest.erase(0, 1);
    size_t colon = rest.rfind(':');
    if (colon == std::string::npos) refuse("URL \"" + url + "\" has no port");
    std::string group = rest.substr(0, colon);
    e.info.port_no = to_int("port", rest.substr(colon + 1), 1, 65535);
    if (!group.empty()) {
        in_addr a{};
        if (inet_pton(AF_INET, group.c_str(), &a) != 1) refuse("\"" + group + "\" is not an IPv4 address");
        // In host byte order the top four bits of a multicast address are 1110, so the first octet
        // must be 224 to 239.
        if ((ntohl(a.s_addr) >> 28) != 0xE) refuse("\"" + group + "\" is not a multicast group");
        set_text(e.info.ipaddr, "group", group);
    }
    e.mcastGroup = group;
    e.rtp = rtp;
    e.info.type = LIVE_CHANNEL_IP;
}

// What makes two entries the same channel: the port of an IP channel, the
// tuning of a tuner channel.
std::string identity(const Entry& e)
{
    // IP channels on the same port count as duplicates even when their groups differ. A tuner
    // channel of type 2 with freq 11000, number 5, pol h and no source-id gives "t2:11000:5:h:0";
    // title and source play no part.
    const LiveChannelInfo& i = e.info;
    if (i.type == LIVE_CHANNEL_IP) return "ip:" + std::to_string(i.port_no);
    std::ostringstream key;
    key << "t" << i.type << ":" << i.freq << ":" << i.channel_no << ":" << e.pol << ":" << i.SourceID;
    return key.str();
}

bool is_url_line(const std::string& s)
{
    return s.rfind("udp://", 0) == 0 || s.rfind("rtp://", 0) == 0 || s.rfind("tuner://", 0) == 0;
}

// Runs after the attributes, since it checks the URL against the type they gave. A tuner channel
// with an explicit type may do without a URL line. The defaults fill only what is still empty, so
// the group is never empty when parse_list files it.
void finish_entry(Entry& e, bool has_type, const std::string* url)
{
    if (url) parse_url(*url, e, has_type);
    else if (!has_type) refuse("no URL line follows");
    else if (e.info.type == LIVE_CHANNEL_IP) refuse("an IP channel needs a udp:// or rtp:// line");
    if (e.group.empty()) e.group = "Channels";
    if (!e.info.netType[0]) strcpy(e.info.netType, "LAN");
}

}  // namespace

int video_codec_number(const std::string& n)
{
    if (strcasecmp(n.c_str(), "h264") == 0) return DlnaVideoCodec_eH264;
    if (strcasecmp(n.c_str(), "mpeg2") == 0) return DlnaVideoCodec_eMpeg2;
    return -1;
}

int audio_codec_number(const std::string& n)
{
    if (strcasecmp(n.c_str(), "aac") == 0) return DlnaAudioCodec_eAac;
    if (strcasecmp(n.c_str(), "mp2") == 0) return DlnaAudioCodec_eMpeg;
    if (strcasecmp(n.c_str(), "ac3") == 0) return DlnaAudioCodec_eAc3;
    return -1;
}

List parse_list(const std::string& text, void (*warn)(const std::string&))
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        while (!l.empty() && (l.back() == '\r' || l.back() == ' ' || l.back() == '\t')) l.pop_back();
        // Blank lines are kept so that index + 1 remains the line number used in messages.
        lines.push_back(l);
    }
    // A byte order mark would keep an #EXTINF on the first line from being recognised.
    if (!lines.empty() && lines[0].rfind("\xEF\xBB\xBF", 0) == 0) lines[0].erase(0, 3);
    List out;
    std::map<std::string, int> seen;  // identity -> line
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].rfind("#EXTINF:", 0) != 0) {
            if (is_url_line(lines[i]) && warn) warn("line " + std::to_string(i + 1) + ": URL without #EXTINF, ignored");
            continue;
        }
        Entry e;
        e.line = static_cast<int>(i + 1);
        size_t next = i + 1;
        // Blank lines and other # lines may stand between an #EXTINF and its URL, but the next
        // #EXTINF ends the search, so an entry cannot take its neighbour's URL. The loop stops
        // only at a non-empty line or the end, which makes the [0] below valid.
        while (next < lines.size() && (lines[next].empty() || (lines[next][0] == '#' && lines[next].rfind("#EXTINF:", 0) != 0)))
            next++;
        const std::string* url = next < lines.size() && lines[next][0] != '#' ? &lines[next] : nullptr;
        try {
            bool has_type = false;
            parse_extinf(lines[i], e, &has_type);
            finish_entry(e, has_type, url);
            std::string id = identity(e);
            auto dup = seen.find(id);
            if (dup != seen.end()) refuse("the same channel as line " + std::to_string(dup->second));
            // Recorded only once every check has passed: a refused entry does not block a later
            // good one, and among duplicates the first wins.
            seen[id] = e.line;
        } catch (const Refused& r) {
            if (warn) warn("line " + std::to_string(e.line) + ": " + r.why + "; channel refused");
            // The URL belongs to the refused entry; stepping over it avoids a second warning about
            // a URL without #EXTINF.
            if (url) i = next;
            continue;
        }
        if (url) i = next;
        // Only a warning: the entry is still added to the list.
        if (e.info.type == LIVE_CHANNEL_IP && strcmp(e.info.netType, "LAN") && strcmp(e.info.netType, "WAN") && warn)
            warn("line " + std::to_string(e.line) + ": net \"" + e.info.netType +
                 "\" is neither LAN nor WAN; the channel builder stops there");
        // Groups are collected from accepted entries alone, so each has at least one channel. This
        // must come before the move below, which empties e.
        bool known = false;
        for (const auto& g : out.groups) known = known || g == e.group;
        if (!known) out.groups.push_back(e.group);
        out.entries.push_back(std::move(e));
    }
    return out;
}

}  // namespace dlna::channels
