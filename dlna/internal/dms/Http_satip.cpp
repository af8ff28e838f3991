/* SAT>IP over HTTP: a request "/?src=1&freq=11494&pol=h&msys=dvbs2&...&pids=0,101"
 * is checked against the SAT>IP query syntax and streams the satellite
 * channel of the channel list with that tuning, only the requested PIDs. The
 * stream source is built from the parsed parameters alone: nothing of the
 * request is passed on as it came. */
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "Http_satip.h"
#include "dms_msg.h"

namespace {

// Turns a SAT>IP query into a live session on the client's socket. satip_stream_source splits the
// query, looks up each parameter in one table that holds its name, its key in the source and its
// check, and joins the accepted values into a source string. ProcessSatIPClientRequest opens a
// session on that string, sends the header, acquires the stream information and starts the
// session, in that order. The connection's thread then stays in a polling loop until the session
// ends or the server shuts down, and the session is closed on the way out.
constexpr int kPollMs = 50;
constexpr size_t kMaxPids = 8192;

// The comparison is exact, letter case included: "dvbs2" passes where "DVBS2" does not.
bool one_of(const std::string& v, std::initializer_list<const char*> words)
{
    for (const char* w : words)
        if (v == w) return true;
    return false;
}

// Accepts plain decimal digits within the two bounds, both included. Signs, blanks and empty text
// fail, and the limit of 9 digits keeps strtol from overflowing even a 32-bit long. Leading zeros
// pass, so "007" counts as 7.
bool int_in(const std::string& v, long lo, long hi)
{
    if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos) return false;
    long n = strtol(v.c_str(), nullptr, 10);
    return n >= lo && n <= hi;
}

// Frequency in MHz with at most three decimals.
bool frequency(const std::string& v)
{
    // Without a dot, find gives npos and substr then takes the whole text as the integer part.
    size_t dot = v.find('.');
    std::string whole = v.substr(0, dot);
    if (!int_in(whole, 1, 99999)) return false;
    if (dot == std::string::npos) return true;
    std::string frac = v.substr(dot + 1);
    // A dot must be followed by one to three digits: "11493.75" passes, "11493." and "11493.7500"
    // do not.
    return !frac.empty() && frac.size() <= 3 && frac.find_first_not_of("0123456789") == std::string::npos;
}

// "all", "none" or up to 8192 PIDs 0..8191, each once.
bool pid_list(const std::string& v)
{
    if (v == "all" || v == "none") return true;
    // Repeats are found by number, not by spelling, so "0,00" is refused as the same PID twice.
    std::set<long> seen;
    size_t at = 0;
    while (true) {
        size_t comma = v.find(',', at);
        // Two commas in a row or one at the end produce an empty piece, which int_in refuses.
        std::string one = v.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (!int_in(one, 0, 8191) || !seen.insert(strtol(one.c_str(), nullptr, 10)).second) return false;
        if (seen.size() > kMaxPids) return false;
        if (comma == std::string::npos) return true;
        at = comma + 1;
    }
}

// Ties a request parameter to its key in the stream source and to the check its value must pass
// before it is copied there.
struct Param {
    const char* name;   // in the request
    const char* key;    // in the stream source
    bool (*valid)(const std::string&);
};

// A parameter is accepted by having a row here, and a new one needs nothing but a row. The checks
// are stored as plain function pointers, so the lambdas must not capture. Row order does not
// matter to the result, which follows the order of the request.
const Param kParams[] = {
    {"src", "Src", [](const std::string& v) { return int_in(v, 1, 255); }},
    {"fe", "Fe", [](const std::string& v) { return int_in(v, 1, 65535); }},
    {"freq", "Freq", frequency},
    {"pol", "Pol", [](const std::string& v) { return one_of(v, {"h", "v", "l", "r"}); }},
    {"ro", "Ro", [](const std::string& v) { return one_of(v, {"0.35", "0.25", "0.20"}); }},
    {"msys", "Msys", [](const std::string& v) { return one_of(v, {"dvbs", "dvbs2", "dvbt", "dvbt2", "dvbc", "dvbc2"}); }},
    {"mtype", "Mtype",
     [](const std::string& v) { return one_of(v, {"qpsk", "8psk", "16qam", "32qam", "64qam", "128qam", "256qam"}); }},
    {"plts", "Plts", [](const std::string& v) { return one_of(v, {"on", "off"}); }},
    {"sr", "SymbolRate", [](const std::string& v) { return int_in(v, 1, 100000); }},
    {"fec", "Fec", [](const std::string& v) { return one_of(v, {"12", "23", "34", "56", "78", "35", "45", "910"}); }},
    {"bw", "Bandwidth", [](const std::string& v) { return one_of(v, {"1.712", "5", "6", "7", "8", "10"}); }},
    {"tmode", "Tmode", [](const std::string& v) { return one_of(v, {"1k", "2k", "4k", "8k", "16k", "32k"}); }},
    {"gi", "Gi", [](const std::string& v) { return one_of(v, {"14", "18", "116", "132", "1128", "19128", "19256"}); }},
    {"plp", "Plp", [](const std::string& v) { return int_in(v, 0, 255); }},
    {"t2id", "T2id", [](const std::string& v) { return int_in(v, 0, 65535); }},
    {"sm", "Sm", [](const std::string& v) { return one_of(v, {"0", "1"}); }},
    {"specinv", "Specinv", [](const std::string& v) { return one_of(v, {"0", "1"}); }},
    {"c2tft", "C2tft", [](const std::string& v) { return int_in(v, 0, 2); }},
    {"ds", "Ds", [](const std::string& v) { return int_in(v, 0, 255); }},
    {"pids", "Pids", pid_list},
};

// Returns a pointer into the static table, or null for an unknown name. A name has one row, so
// comparing two such pointers tells whether they mean the same parameter.
const Param* find_param(const std::string& name)
{
    for (const Param& p : kParams)
        if (name == p.name) return &p;
    return nullptr;
}

// Whole MHz of a checked frequency text (the channel list holds MHz).
std::string whole_mhz(const std::string& v) { return std::to_string(lround(strtod(v.c_str(), nullptr))); }

// Stores the reason and returns false, which lets a check refuse in a single return statement.
bool fail(std::string* why, const std::string& text)
{
    *why = text;
    return false;
}

// Holds the calling thread while the session runs, looking every 50 ms. It returns when the status
// cannot be read, the session is not active, or shutdown has begun; stopping and closing are left
// to the caller.
void poll_session(DlnaSessionHandle ses)
{
    for (;;) {
        usleep(kPollMs * 1000);
        SessionStatus st{};
        if (DlnaGetSessionStatus(ses, &st) != 0 || st.active != 1) {
            DMS_MSG("%s: IP Streaming Session is no longer active, stop & clean up the session!!\n",
                    "ProcessSatIPClientRequest");
            return;
        }
        if (dms_shutting_down()) {
            DMS_MSG("\n shutdown: exit streaming session\n");
            return;
        }
    }
}

}  // namespace

// Writes to out just on success; on a refusal why is set instead and out stays as it was. For
// example "/?freq=11494&msys=dvbs2&pol=h" gives
// "/LiveChannel;Type=SAT;Freq=11494;Msys=dvbs2;Pol=h;EncEnabled=No;".
bool satip_stream_source(const char* url, std::string* out, std::string* why)
{
    std::string u = url ? url : "";
    size_t q = u.find('?');
    if (q == std::string::npos || u.substr(0, q) != "/") return fail(why, "not a SAT>IP request path");
    std::vector<std::pair<const Param*, std::string>> got;
    std::string query = u.substr(q + 1);
    size_t at = 0;
    // The test allows at to equal the size, so an empty query or a trailing "&" yields one more,
    // empty pair and is refused for having no "=". After the last pair at is set one past the size
    // to end the loop.
    while (at <= query.size()) {
        size_t amp = query.find('&', at);
        std::string pair = query.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
        at = amp == std::string::npos ? query.size() + 1 : amp + 1;
        size_t eq = pair.find('=');
        // Request text quoted in a reason is cut to 32 characters, which keeps the log line short.
        if (eq == std::string::npos) return fail(why, "parameter without value: " + pair.substr(0, 32));
        const Param* p = find_param(pair.substr(0, eq));
        if (!p) return fail(why, "unknown parameter " + pair.substr(0, eq).substr(0, 32));
        std::string value = pair.substr(eq + 1);
        // A repeat is refused even when the value is the same, so the source cannot hold a key
        // twice.
        for (const auto& g : got)
            if (g.first == p) return fail(why, std::string("repeated parameter ") + p->name);
        if (!p->valid(value)) return fail(why, std::string("bad value of ") + p->name);
        // The frequency is rounded to whole MHz once its check has passed: "11493.75" becomes
        // "11494". Other values are kept as they were checked.
        got.emplace_back(p, p == find_param("freq") ? whole_mhz(value) : value);
    }
    auto has = [&](const char* name) {
        for (const auto& g : got)
            if (!strcmp(g.first->name, name)) return &g.second;
        return static_cast<const std::string*>(nullptr);
    };
    const std::string* msys = has("msys");
    // These tests wait until the whole query has been read, because the parameters may come in any
    // order.
    if (!has("freq") || !msys) return fail(why, "freq and msys are required");
    if ((*msys == "dvbs" || *msys == "dvbs2") && !has("pol")) return fail(why, "a satellite request needs pol");
    std::string src = "/LiveChannel;Type=SAT;";
    for (const auto& g : got) src += std::string(g.first->key) + "=" + g.second + ";";
    *out = src + "EncEnabled=No;";
    return true;
}

// Serves one SAT>IP request from check to session end and so occupies its thread for the length of
// the stream. The reason for a refusal goes to the log; the client just gets 400.
extern "C" int ProcessSatIPClientRequest(HttpContext* ctx, const char* url)
{
    std::string source, why;
    if (!satip_stream_source(url, &source, &why)) {
        DMS_MSG("ProcessSatIPClientRequest(): refused: %s\n", why.c_str());
        return HttpSendErrorResponse(ctx, 400);
    }
    SessionOpenSettings open{};
    open.clientSocket = ctx->socket;
    open.streamSource = source.c_str();
    open.liveChannel = 1;
    // The session is opened before the header goes out, while a failure can still be answered with
    // 500. The acquire load pairs with the release store made when a connection is accepted.
    DlnaSessionHandle ses = DlnaSessionOpen(__atomic_load_n(&httpAalHandle, __ATOMIC_ACQUIRE), &open);
    if (!ses) {
        DMS_MSG("\n Internal Error: Failed to open IP Streaming Session _HTML file case");
        return HttpSendErrorResponse(ctx, 500);
    }
    char date[128];
    VUPnP_GetRfc1123Date(date, sizeof date);
    char block[HTTP_HEADER_BLOCK];
    // No Content-Length is given, as a live channel has no length to announce.
    snprintf(block, sizeof block, "Content-Type: %s\r\nSERVER: %s\r\nDate:  %s\r\n\r\n", "text/html",
             VUPnP_GetDescription(), date);
    // From here on the client has its 200, so later failures are reported through the return value
    // and no second answer is sent.
    int result = Http_SendResponse(ctx, 200, block, nullptr);
    psi_info psi{};
    if (result != 0) {
        result = 0;
    } else if (DlnaSessionAcquirePsiInfo(ses, &psi) != 0) {
        DMS_MSG("\n Internal Error: Failed to obtain PSI info for a Streaming Session");
        result = 500;
    } else if (DlnaSessionStart(ses, &psi) != 0) {
        printf("\n Internal Error: Failed to start streaming session\n");
        result = HTTP_SESSION_START_FAILED;
    } else {
        poll_session(ses);
        DlnaSessionStop(ses);
    }
    // Reached on the failing paths as well as after a finished stream, so an opened session does
    // not outlive the request.
    DlnaSessionClose(ses);
    return result;
}
