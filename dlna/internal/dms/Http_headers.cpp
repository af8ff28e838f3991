/* Request-header parsers of the content port: byte ranges (also DTCP
 * ranges), DLNA time-seek ranges and play speeds, with the bare error
 * response, the peer address and a tolerant float comparison. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Http_streamer.h"
#include "dirdbase.h"
#include "dms_msg.h"

namespace {

constexpr uint32_t kLinkProtection = 0x00010000u;

const char* skip_blanks(const char* p)
{
    while (*p == ' ' || *p == '\t') p++;
    return p;
}

// Decimal digits at *p into *v, saturating at UINT64_MAX; false without digits.
bool read_u64(const char** p, uint64_t* v)
{
    const char* s = *p;
    uint64_t x = 0;
    bool any = false;
    for (; isdigit(static_cast<unsigned char>(*s)); s++) {
        any = true;
        unsigned d = static_cast<unsigned>(*s - '0');
        // The test runs before the multiplication, so nothing wraps. With x at
        // 1844674407370955161, a next digit 5 gives exactly UINT64_MAX, while 6 saturates. A
        // saturated value stays there for all further digits.
        x = (x > (UINT64_MAX - d) / 10) ? UINT64_MAX : x * 10 + d;
    }
    *p = s;
    *v = x;
    return any;
}

// A valid npt time: seconds[.fraction] or h:mm:ss[.fraction].
bool npt_time_ok(const std::string& t)
{
    // Fifteen characters are what the 16-byte time buffers hold beside their NUL.
    if (t.empty() || t.size() > 15) return false;
    int colons = 0, dots = 0;
    for (char c : t) {
        if (c == ':') {
            // At most two colons, and none after the fraction has begun: "1:02:03.5" passes,
            // "1.5:00" does not.
            if (dots || ++colons > 2) return false;
        } else if (c == '.') {
            if (++dots > 1) return false;
        } else if (!isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    // The first character must be a digit, which refuses ".5" and ":30".
    return isdigit(static_cast<unsigned char>(t.front()));
}

// Brings a fraction to lowest terms with the sign on the numerator: 4/-2 becomes -2/1 and 0/5
// becomes 0/1. A zero denominator is refused and left as it is.
bool gcd_reduce(int64_t* n, int64_t* d)
{
    if (*d == 0) return false;
    if (*d < 0) {
        *n = -*n;
        *d = -*d;
    }
    int64_t a = *n < 0 ? -*n : *n, b = *d;
    while (b) {
        int64_t t = a % b;
        a = b;
        b = t;
    }
    if (a > 1) {
        *n /= a;
        *d /= a;
    }
    return true;
}

}  // namespace

extern "C" {

int HttpSendErrorResponse(HttpContext* ctx, int status)
{
    int r = Http_SendResponse(ctx, status, nullptr, nullptr);
    if (r != 0) DMS_MSG("\n Sending HTTP Response failed with err:%d", r);
    return r;
}

// Turns a range header into inclusive offsets, written only with 200. For a size of 1000,
// "bytes=-200" gives 800 to 999, "bytes=900-" gives 900 to 999, and "bytes=0-5000" is cut to 0 to
// 999 with length 1000.
int HttpParseByteRange(const char* value, uint64_t size, uint64_t* start, uint64_t* end,
                       uint64_t* length)
{
    if (!value) return 400;
    const char* eq = strchr(value, '=');
    if (!eq) return 400;
    const char* p = skip_blanks(eq + 1);
    uint64_t s = 0, e = 0;
    bool suffix = *p == '-';
    if (suffix) {
        p++;
        if (!read_u64(&p, &e)) return 400;
    } else {
        if (!read_u64(&p, &s)) {
            DMS_MSG("HttpProcessRangeField(HTTP_BAD_REQUEST): Range Header without start byte offset\n");
            return 400;
        }
        p = skip_blanks(p);
        if (*p++ != '-') return 400;
    }
    p = skip_blanks(p);
    bool hasEnd = false;
    // A suffix range has already read its one number, so only the other form may have an end here.
    // An absent end is remembered, since 0 is also a valid end offset.
    if (!suffix && isdigit(static_cast<unsigned char>(*p))) {
        read_u64(&p, &e);
        hasEnd = true;
    }
    p = skip_blanks(p);
    if (*p && *p != ',') return 400;  // only the first range of a list counts
    if (suffix) {
        // Asking for the last 0 bytes, or for any bytes of an empty file, selects nothing. This
        // also keeps size - 1 from wrapping.
        if (e == 0 || size == 0) return 416;
        // A suffix longer than the file means the whole file, not an error.
        s = e >= size ? 0 : size - e;
        e = size - 1;
    } else {
        // Tested before the size, so a reversed range is malformed (400) even when it also starts
        // beyond the end of the file.
        if (hasEnd && e < s) return 400;
        // Catches size 0 as well, so the size - 1 in the next step cannot wrap.
        if (s >= size) return 416;
        if (!hasEnd || e >= size) e = size - 1;
    }
    *start = s;
    *end = e;
    *length = e - s + 1;
    return 200;
}

// Reads the range for an item. A result of 404 means only that there is no range header, and the
// outputs then describe the whole file. With 400, 406 or 416 the length is left untouched, so
// callers must look at the result first.
int HttpProcessRangeField(HttpContext* ctx, cds_object* item, uint64_t* start, uint64_t* end,
                          uint64_t* length)
{
    if (!item) return 412;
    *start = *end = 0;
    const uint64_t size = item->file_info.itemSize;
    const char* value = Http_GetHeaderValue(ctx, "Range");
    if (!value && (item->dlna_info.DlnaFlags & kLinkProtection)) {
        DMS_MSG("HttpProcessRangeField(): Range is not found, is it Range.dtcp.com?\n");
        value = Http_GetHeaderValue(ctx, "Range.dtcp.com");
    }
    if (!value) {
        DMS_MSG("HttpProcessRangeField(HTTP_NOT_FOUND): Can't find Range or Range.dtcp.com!\n");
        *length = size;
        *end = size ? size - 1 : 0;
        return 404;
    }
    // Bit 0x01 of Operations marks an item that supports byte ranges. It is tested after the
    // header lookup, so a request without a range is not refused here.
    if (!(item->dlna_info.Operations & 0x01)) {
        DMS_MSG("HttpProcessRangeField(HTTP_NOT_ACCEPTABLE):Object does not support Range Request\n");
        return 406;
    }
    int r = HttpParseByteRange(value, size, start, end, length);
    if (r == 416)
        DMS_MSG("HttpProcessRangeField(HTTP_REQUEST_RANGE_INVALID): RangeRequst Err StOff:%llx End:%llx "
                "ComputedXferSz:%llx\n", (unsigned long long)*start, (unsigned long long)*end,
                (unsigned long long)*length);
    return r;
}

// Reads a signed whole number or fraction, with or without a name and '=' before it, so it serves
// both headers and list entries. "speed=2/4" gives 1/2. Returns 1 on success; otherwise 0 with the
// outputs untouched.
int ParsePlaySpeed(const char* value, int32_t* num, int32_t* den)
{
    if (!value) return 0;
    const char* eq = strchr(value, '=');
    const char* p = skip_blanks(eq ? eq + 1 : value);
    bool neg = *p == '-';
    if (*p == '-' || *p == '+') p++;
    uint64_t n = 0, d = 1;
    if (!read_u64(&p, &n)) return 0;
    if (*p == '/') {
        p++;
        if (!read_u64(&p, &d) || d == 0) return 0;
    }
    p = skip_blanks(p);
    // Trailing text is an error. The bound of 1000000 keeps both parts within int32_t and also
    // refuses numbers that saturated while being read.
    if (*p || n > 1000000 || d > 1000000) return 0;
    int64_t sn = neg ? -static_cast<int64_t>(n) : static_cast<int64_t>(n);
    int64_t sd = static_cast<int64_t>(d);
    // Lowest terms let callers compare speeds by numerator and denominator alone. The denominator
    // cannot be 0 here.
    gcd_reduce(&sn, &sd);
    *num = static_cast<int32_t>(sn);
    *den = static_cast<int32_t>(sd);
    return 1;
}

// Gives the whole part, cut toward zero: 5/2 gives 2, and 1/2 gives 0, the same as a value that
// cannot be read. Unlike ParsePlaySpeed it insists on an '='.
int GetPlaySpeed(const char* value)
{
    int32_t n = 0, d = 1;
    if (!value || !strchr(value, '=') || !ParsePlaySpeed(value, &n, &d)) return 0;
    return n / d;
}

// Converts without checking the form; HttpProcessTimeRange validates first. "1:02:03.5" gives 3600
// + 120 + 3.5 = 3723.5, and text without a colon is taken as plain seconds.
double NptTimeToSeconds(const char* npt)
{
    if (!npt || !*npt) return 0.0;
    char text[16];
    snprintf(text, sizeof text, "%s", npt);
    if (!strchr(text, ':')) return strtod(text, nullptr);
    long h = 0, m = 0;
    double s = 0.0;
    char* p = text;
    h = strtol(p, &p, 10);
    if (*p == ':') m = strtol(p + 1, &p, 10);
    if (*p == ':') s = strtod(p + 1, nullptr);
    return static_cast<double>(h) * 3600.0 + static_cast<double>(m) * 60.0 + s;
}

// Splits "npt=10-20" into its two texts, each output holding 16 bytes. Only a negative start
// returns 0. A result of 1 can leave both outputs unwritten, so the caller must preset them to
// empty and check them afterwards.
int GetTimeSeekRange(cds_object* item, const char* value, char* start, char* end)
{
    if (!value) return 1;
    const char* eq = strchr(value, '=');
    if (!eq) return 1;
    std::string range(eq + 1);
    range = range.substr(0, range.find('='));
    size_t b = range.find_first_not_of(" \t");
    range = b == std::string::npos ? "" : range.substr(b);
    if (static_cast<float>(strtod(range.c_str(), nullptr)) < 0 || (!range.empty() && range[0] == '-'))
        return 0;
    // Without a dash the whole text is the start and the end counts as missing.
    size_t dash = range.find('-');
    std::string s = range.substr(0, dash);
    std::string e = dash == std::string::npos ? "" : range.substr(dash + 1);
    while (!e.empty() && (e.back() == ' ' || e.back() == '\t')) e.pop_back();
    if (s.empty()) {
        DMS_MSG("GetTimeSeekRange(): temp is null strtok for - failed\n");
        return 1;
    }
    snprintf(start, 16, "%s", s.c_str());
    // An open range such as "npt=30-" runs to the end of the item, so the item's stored duration
    // text becomes the end.
    if (e.empty()) {
        DMS_MSG("GetTimeSeekRange(): end_range missing\n");
        snprintf(end, 16, "%.15s", item ? item->file_info.itemDurationString : "");
        DMS_MSG("GetTimeSeekRange(): end_range = %s\n", end);
    } else {
        snprintf(end, 16, "%s", e.c_str());
    }
    return 1;
}

// Call HttpProcessPlaySpeed first: the direction of play in the record decides how the end is
// treated. The record's two times are written only with 200; 404 means that there is no time-seek
// header.
int HttpProcessTimeRange(HttpContext* ctx, cds_object* item, TimeRangeRecord* record)
{
    if (!item) {
        DMS_MSG("HttpProcessTimeRange(): NULL object!\n");
        return 412;
    }
    const char* value = Http_GetHeaderValue(ctx, "TimeSeekRange.dlna.org");
    if (!value) {
        DMS_MSG("HttpProcessTimeRange(): HTTP_NOT_FOUND!\n");
        return 404;
    }
    const uint64_t durationMs = static_cast<uint64_t>(item->file_info.itemDuration * 1000.0);
    // Bit 0x10 of Operations marks an item that supports time seek.
    if (!(item->dlna_info.Operations & 0x10)) {
        DMS_MSG("HttpProcessTimeRange(HTTP_NOT_ACCEPTABLE): time seek is not supported for this item\n");
        return 406;
    }
    char start[16] = "", end[16] = "";
    // The validity test also catches the cases where GetTimeSeekRange returned 1 without writing a
    // start, because an empty time is not valid.
    if (!GetTimeSeekRange(item, value, start, end) || !npt_time_ok(start)) {
        DMS_MSG("HttpProcessTimeRange(HTTP_BAD_REQUE): GetTimeSeekRange() failed\n");
        return 400;
    }
    // Reverse play runs back to the beginning, so its end is time 0 whatever the client sent, and
    // the client's end is not validated.
    if (record->playSpeed < 0) {
        snprintf(end, sizeof end, "00");
        DMS_MSG("HttpProcessTimeRange(): end ranfe set to 0 speed = %d\n", record->playSpeed);
    } else if (!npt_time_ok(end)) {
        return 400;
    }
    // Times are compared in whole milliseconds, like the duration: "0:01:30" becomes 90000.
    const uint64_t s = static_cast<uint64_t>(NptTimeToSeconds(start) * 1000.0);
    const uint64_t e = static_cast<uint64_t>(NptTimeToSeconds(end) * 1000.0);
    if (s > durationMs || e > durationMs) {
        DMS_MSG("HttpProcessTimeRange(1): HTTP_REQUEST_RANGE_INVALID!\n");
        return 416;
    }
    // The order matters for forward play only; in reverse the end is 0 and normally lies before
    // the start.
    if (record->playSpeed >= 0 && e < s) {
        DMS_MSG("HttpProcessTimeRange(2): HTTP_REQUEST_RANGE_INVALID!\n");
        return 416;
    }
    snprintf(record->startNpt, sizeof record->startNpt, "%s", start);
    snprintf(record->endNpt, sizeof record->endNpt, "%s", end);
    DMS_MSG("HttpProcessTimeRange(): HTTP_OK\n");
    return 200;
}

// Leaves the speed as a fraction in the record: 0 means no header was sent, 1 means normal play,
// and -1 over 2 is half speed backwards. A speed other than normal has to appear in the item's own
// list.
int HttpProcessPlaySpeed(HttpContext* ctx, cds_object* item, TimeRangeRecord* record)
{
    record->playSpeedDen = 1;
    const char* value = Http_GetHeaderValue(ctx, "PlaySpeed.dlna.org");
    if (!value) {
        record->playSpeed = 0;
        return 200;
    }
    DMS_MSG("HttpProcessPlaySpeed(): %s\n", value);
    int32_t num = 0, den = 1;
    if (!ParsePlaySpeed(value, &num, &den)) return 400;
    DMS_MSG("HttpProcessPlaySpeed(): request speed=%d\n", den == 1 ? num : 0);
    // Decided before the item is looked at, so normal play works without an item and without a
    // list of speeds.
    if (num == 1 && den == 1) {  // normal play is always served
        DMS_MSG("HttpProcessPlaySpeed(): normal play\n");
        record->playSpeed = 1;
        return 200;
    }
    if (num == 0) {
        DMS_MSG("HttpProcessPlaySpeed():play speed 0 is not allowed !!!\n");
        return 400;
    }
    // A list of just "1" offers no other speed, so the request is refused without a search.
    if (!item || strcmp(item->dlna_info.play_speed, "1") == 0) {
        DMS_MSG("HttpProcessPlaySpeed():play speed  is not supported for this item\n");
        return 406;
    }
    // The whole part is what is limited: 257/2 gives 128 and goes on to the list search, 129 does
    // not.
    if (num / den > 128 || num / den < -128) {
        DMS_MSG("HttpProcessPlaySpeed():play speed  %d is not ACCEPTABLE\n", num / den);
        return 406;
    }
    std::string list(item->dlna_info.play_speed, strnlen(item->dlna_info.play_speed, 126));
    size_t pos = 0;
    while (pos <= list.size()) {
        // Either a backslash or a comma separates entries, so the escaped form "1\,2\,1/2" yields
        // "1", "2" and "1/2" with empty pieces between them, which are skipped.
        size_t next = list.find_first_of("\\,", pos);
        std::string tok = list.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        // After the last entry the position is put past the size, which ends the loop.
        pos = next == std::string::npos ? list.size() + 1 : next + 1;
        if (tok.empty()) continue;
        DMS_MSG("HttpProcessPlaySpeed(): check speed(%s)\n", tok.c_str());
        int32_t tn = 0, td = 1;
        // Both sides are in lowest terms, so a listed "2/4" matches a requested "1/2".
        if (ParsePlaySpeed(tok.c_str(), &tn, &td) && tn == num && td == den) {
            DMS_MSG("HttpProcessPlaySpeed(): play speed is OK play_speed = %d, PlaySpeed = %d\n", tn, num);
            record->playSpeed = num;
            record->playSpeedDen = den;
            return 200;
        }
    }
    // An unlisted speed is answered 406 when the request also carries a time seek, and 400
    // otherwise.
    if (Http_GetHeaderValue(ctx, "TimeSeekRange.dlna.org")) {
        DMS_MSG("HttpProcessPlaySpeed():HTTP_NOT_ACCEPTABLE\n");
        return 406;
    }
    DMS_MSG("HttpProcessPlaySpeed(): HTTP_BAD_REQUEST\n");
    return 400;
}

// The tolerance is absolute, not relative: 1.0 and 1.000005 count as equal, 1.0 and 1.0001 do not.
int compare_float(float a, float b)
{
    const float eps = 0.00001f;
    return (b > a - eps && b < a + eps) ? 1 : 0;
}

// Gives the IPv4 peer with address and port in host byte order. Each output may be NULL; text
// needs room for 32 bytes. On failure it returns -1 and writes nothing.
int getPeerName(int socket, uint32_t* ip, char* text, uint16_t* port)
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    const bool known = http_connection_peer(socket, &addr) == 0;  // noted at the connection's accept
    // The socket is asked only when no peer was noted for it, and then any family but IPv4 is a
    // failure.
    if (!known && (getpeername(socket, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET)) {
        DMS_MSG("getpeername failed\n");
        return -1;
    }
    if (ip) *ip = ntohl(addr.sin_addr.s_addr);
    if (port) *port = ntohs(addr.sin_port);
    if (text) inet_ntop(AF_INET, &addr.sin_addr, text, 32);
    return 0;
}

}  // extern "C"
