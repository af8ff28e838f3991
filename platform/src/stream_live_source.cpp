/* What a live stream source names: an IP channel's port (and the multicast
 * group the channel list gives it), or the tuner channel of the channel list
 * with that tuning and the virtual source that stands in for its tuner. The
 * input always comes from the channel list or the IP fields, never from a
 * path in the request. */
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "channel_list.h"
#include "stream_live.h"

namespace dlna::live {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The first entry with this key wins when a key is repeated. The pointer leads into f, so it holds
// only while f is left unchanged.
const std::string* get(const Fields& f, const char* key)
{
    for (const auto& kv : f)
        if (kv.first == key) return &kv.second;
    return nullptr;
}

// Takes a value only if the whole text is a decimal number: "12" gives 12, while "12a", an empty
// value or a missing key gives false and leaves *out as it was.
bool number(const Fields& f, const char* key, long* out)
{
    const std::string* v = get(f, key);
    if (!v || v->empty()) return false;
    char* end = nullptr;
    long n = strtol(v->c_str(), &end, 10);
    if (*end) return false;
    *out = n;
    return true;
}

// A missing or malformed key counts as a mismatch, so a request that omits a compared field cannot
// match by accident.
bool same_number(const Fields& f, const char* key, long have)
{
    long n = 0;
    return number(f, key, &n) && n == have;
}

// "DVB-S2", "dvbs2" and "dvb_s2" are one delivery system.
std::string system_name(const std::string& s)
{
    std::string out;
    for (char c : s)
        if (c != '-' && c != '_' && c != ' ') out += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
}

// The index is compared directly with the LIVE_CHANNEL_ constants and the channel list's type, so
// the order of names must follow those values. The comparison is case-sensitive.
int type_of(const std::string& t)
{
    static const char* const names[] = {"IP", "QAM", "SAT", "STREAMER", "OFDM"};
    for (int i = 0; i < 5; i++)
        if (t == names[i]) return i;
    return -1;
}

bool tuning_matches(const Fields& f, int type, const channels::Entry& e)
{
    const LiveChannelInfo& c = e.info;
    if (c.type != type) return false;
    switch (type) {
    case LIVE_CHANNEL_SAT:
        // The presence of Msys selects this form of request, and the unchecked dereference of
        // get(f, "Msys") below relies on it.
        if (get(f, "Msys")) {  // a SAT>IP request: frequency, polarisation, delivery system
            const std::string* pol = get(f, "Pol");
            // Frequency must always agree, but a channel list entry with no polarisation or no
            // delivery system accepts whatever the request says there.
            return same_number(f, "Freq", c.freq) && (e.pol.empty() || (pol && *pol == e.pol)) &&
                   (!c.sat_mode[0] || system_name(c.sat_mode) == system_name(*get(f, "Msys")));
        }
        return same_number(f, "Freq", c.freq) && same_number(f, "SubChannel", c.channel_no) &&
               get(f, "SatMode") && *get(f, "SatMode") == c.sat_mode;
    case LIVE_CHANNEL_QAM:
        return same_number(f, "Freq", c.freq) && same_number(f, "SourceID", c.SourceID) &&
               same_number(f, "SubChannel", c.channel_no);
    case LIVE_CHANNEL_OFDM:
        return same_number(f, "Freq", c.freq) && same_number(f, "SubChannel", c.channel_no);
    // Types without a case of their own are matched by SubChannel alone.
    default:
        return same_number(f, "SubChannel", c.channel_no);
    }
}

// "udp://@[GROUP]:PORT" or "rtp://..." into a UDP input.
bool udp_spec(const std::string& url, InputSpec* spec)
{
    // Both prefixes are six characters long. The caller has already checked for one of them, which
    // also keeps substr within the text.
    std::string rest = url.substr(6);
    if (!rest.empty() && rest[0] == '@') rest.erase(0, 1);
    size_t colon = rest.rfind(':');
    if (colon == std::string::npos) return false;
    long port = strtol(rest.c_str() + colon + 1, nullptr, 10);
    if (port < 1 || port > 65535) return false;
    spec->kind = InputSpec::Kind::Udp;
    spec->group = rest.substr(0, colon);
    spec->port = static_cast<uint16_t>(port);
    return true;
}

bool virtual_source(const channels::Entry& e, InputSpec* spec, std::string* why)
{
    const std::string& src = e.source;
    if (src.empty()) {
        *why = std::string("tuner channel \"") + e.info.title + "\" has no source on this machine";
        return false;
    }
    if (src.rfind("udp://", 0) == 0 || src.rfind("rtp://", 0) == 0) {
        if (!udp_spec(src, spec)) {
            *why = "bad source " + src;
            return false;
        }
        spec->ifname = e.info.wanInterface;
        return true;
    }
    // Any source without a network prefix is taken as a file path.
    spec->kind = InputSpec::Kind::File;
    spec->file = src;
    return true;
}

bool plan_ip(const Fields& f, LivePlan* plan, std::string* why)
{
    long port = 0;
    const std::string* addr = get(f, "Address");
    if (!addr || !number(f, "Port", &port) || port < 1 || port > 65535) {
        *why = "IP channel without Address and Port";
        return false;
    }
    plan->spec.kind = InputSpec::Kind::Udp;
    plan->spec.bindAddr = *addr;
    plan->spec.port = static_cast<uint16_t>(port);
    if (const std::string* ifn = get(f, "InterfaceName")) plan->spec.ifname = *ifn;
    // The lookup is optional: a port the channel list lacks still succeeds, with an empty group
    // and no title. The first IP entry with the port wins.
    for (const channels::Entry& e : channels::snapshot().entries)
        if (e.info.type == LIVE_CHANNEL_IP && e.info.port_no == port) {
            plan->spec.group = e.mcastGroup;
            plan->channel = e.info.title;
            break;
        }
    return true;
}

// Leaves filtered false when every PID is wanted; otherwise pids holds one flag per PID.
bool plan_pids(const Fields& f, LivePlan* plan, std::string* why)
{
    const std::string* p = get(f, "Pids");
    if (!p || *p == "all") return true;
    plan->filtered = true;
    // Transport stream PIDs have 13 bits, so 0 to 8191 are valid indexes. "none" keeps every flag
    // false.
    plan->pids.assign(8192, false);
    if (*p == "none") return true;
    size_t at = 0;
    // The bound includes the end of the text so that an empty last item is seen and refused:
    // "0,17," fails after 17, and an empty list fails at once.
    while (at <= p->size()) {
        size_t comma = p->find(',', at);
        std::string one = p->substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        char* end = nullptr;
        long pid = strtol(one.c_str(), &end, 10);
        if (one.empty() || *end || pid < 0 || pid > 8191) {
            *why = "bad PID list " + *p;
            return false;
        }
        plan->pids[static_cast<size_t>(pid)] = true;
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return true;
}

}  // namespace

// Fills the plan from the request fields. On false, why holds the reason and the plan may be
// partly filled, so it must not be used.
bool plan_live_source(const Fields& f, LivePlan* plan, std::string* why)
{
    *plan = LivePlan{};
    const std::string* t = get(f, "Type");
    int type = t ? type_of(*t) : -1;
    if (type < 0) {
        *why = "unknown channel type";
        return false;
    }
    if (!plan_pids(f, plan, why)) return false;
    if (type == LIVE_CHANNEL_IP) return plan_ip(f, plan, why);
    // The first entry that matches decides the result. If its source is missing or bad the request
    // fails, and later entries with the same tuning are not tried.
    for (const channels::Entry& e : channels::snapshot().entries)
        if (tuning_matches(f, type, e)) {
            plan->channel = e.info.title;
            return virtual_source(e, &plan->spec, why);
        }
    *why = "no channel of the channel list has that tuning";
    return false;
}

}  // namespace dlna::live
