/* The variant part of HLS URLs read by its own grammar with bounded numbers,
 * the transcode keys of a stream source read and rewritten for a variant, the
 * server-address placeholder of a playlist template, and the HLS stream
 * source of a file item. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "Http_hls.h"
#include "dms_msg.h"
#include "stream_source.h"
#include "vupnp.h"

namespace {

// Turns variant text and stream source keys into HlsXcodeParams, letting a value in only after
// bounded, size_ok or frame_rate_ok accepts it; absent values keep their defaults.
// hls_playlist_variant and hls_segment_suffix find where the variant lies or ends in a URL, and
// hls_parse_variant reads it. On the source side, hls_stream_source builds a text that has all the
// rewritable keys, parseHlsParamsFromDmsUri reads them back, and the updateDmsUri functions
// replace single values through rewrite. No state is kept between calls.
const char* const kFrameRates[] = {"23.976", "24", "25", "29.97", "30", "50", "59.94", "60"};

bool frame_rate_ok(const std::string& v)
{
    // The match is on exact text, so "24.0" is refused although "24" is accepted. The longest
    // entry has 6 characters and fits the 10-byte field.
    for (const char* r : kFrameRates)
        if (v == r) return true;
    return false;
}

// Decimal digits only, no sign, no leading zero run beyond one digit, within [lo, hi].
bool bounded(const std::string& v, long lo, long hi, long* out)
{
    // Nine digits give at most 999999999, which fits even a 32-bit long, so strtol cannot overflow
    // below.
    if (v.empty() || v.size() > 9) return false;
    for (char c : v)
        if (c < '0' || c > '9') return false;
    long n = strtol(v.c_str(), nullptr, 10);
    if (n < lo || n > hi) return false;
    *out = n;
    return true;
}

bool size_ok(const std::string& v, long* out)
{
    // Odd sizes are refused, for example 641. By then *out is already written, so callers may use
    // it only when the result is true.
    return bounded(v, HLS_MIN_SIZE, HLS_MAX_SIZE, out) && *out % 2 == 0;
}

void defaults(HlsXcodeParams* p)
{
    memset(p, 0, sizeof *p);
    p->XcdWidth = HLS_DEFAULT_WIDTH;
    p->XcdHeight = HLS_DEFAULT_HEIGHT;
    p->BitRate = HLS_DEFAULT_BITRATE;
    snprintf(p->xcdFrameRate, sizeof p->xcdFrameRate, "%s", HLS_DEFAULT_FRAMERATE);
}

// One "_"-separated field of a variant; false when unknown, repeated or out of bounds.
bool apply_field(const std::string& f, HlsXcodeParams* p, uint32_t* id, unsigned* seen)
{
    struct Key {
        const char* name;
        unsigned bit;
    };
    // The bit serves both as the mark in *seen and as the switch case. No name is a prefix of
    // another, so the order of the table does not matter: "br3000000" matches only "br" and leaves
    // "3000000" as the value.
    static const Key keys[] = {{"id", 1}, {"br", 2}, {"fr", 4}, {"w", 8}, {"h", 16}};
    for (const Key& k : keys) {
        size_t n = strlen(k.name);
        if (f.compare(0, n, k.name) != 0) continue;
        // A repeated field is refused even when both values are equal, as in "w640_w640".
        if (*seen & k.bit) return false;
        *seen |= k.bit;
        std::string v = f.substr(n);
        long num = 0;
        switch (k.bit) {
            // The lower bound of 1 keeps 0 free to mean "no id field". The value is checked even
            // when the caller passes no id pointer.
            case 1: if (!bounded(v, 1, 999999999, &num)) return false; if (id) *id = (uint32_t)num; return true;
            case 2: if (!bounded(v, HLS_MIN_BITRATE, HLS_MAX_BITRATE, &num)) return false; p->BitRate = (int32_t)num; return true;
            case 4: if (!frame_rate_ok(v)) return false; snprintf(p->xcdFrameRate, sizeof p->xcdFrameRate, "%s", v.c_str()); return true;
            case 8: if (!size_ok(v, &num)) return false; p->XcdWidth = (int32_t)num; return true;
            default: if (!size_ok(v, &num)) return false; p->XcdHeight = (int32_t)num; return true;
        }
    }
    return false;
}

char* rewrite(const char* src, const char* key, int32_t value, const char* who, const char* missing)
{
    char old[64];
    // The old value is read only to prove that the key exists; an absent key is not added.
    if (!src || !stream_source_get_key(src, key, old, sizeof old)) {
        if (missing) printf("%s\n", missing);
        return nullptr;
    }
    char text[16];
    snprintf(text, sizeof text, "%d", value);
    char* r = stream_source_set_key(src, key, text);
    if (!r) printf("%s: memory allocation failure...\n", who);
    return r;
}

}  // namespace

extern "C" {

int hls_parse_variant(const char* text, size_t length, HlsXcodeParams* params, uint32_t* id)
{
    HlsXcodeParams p;
    defaults(&p);
    if (id) *id = 0;
    // Defaults go out before any check, so a failed parse leaves them in place and values read
    // into p up to then do not show. The id is different: it is stored as soon as its field is
    // read, so it counts only when the result is 0.
    if (params) *params = p;
    static const char kHead[] = "variant";
    if (!text || length < sizeof kHead - 1 || strncmp(text, kHead, sizeof kHead - 1) != 0) return -1;
    std::string rest(text + sizeof kHead - 1, length - (sizeof kHead - 1));
    if (rest.find('\0') != std::string::npos) return -1;
    unsigned seen = 0;
    size_t pos = 0;
    // "_id7_br3000000" yields the fields "id7" and "br3000000". A bare "variant" skips the loop
    // and is valid with all defaults, while "variant_" yields an empty field and fails.
    while (pos < rest.size()) {
        if (rest[pos] != '_') return -1;
        size_t next = rest.find('_', pos + 1);
        std::string field = rest.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
        if (!apply_field(field, &p, id, &seen)) return -1;
        pos = next == std::string::npos ? rest.size() : next;
    }
    if (params) *params = p;
    return 0;
}

int hls_playlist_variant(const char* path, size_t* offset, size_t* length)
{
    if (!path) return -1;
    std::string_view s(path);
    s = s.substr(0, s.find('?'));
    static const char kExt[] = ".m3u8";
    // sizeof includes the NUL, so at least one character must stand before the extension.
    if (s.size() < sizeof kExt || s.compare(s.size() - (sizeof kExt - 1), sizeof kExt - 1, kExt) != 0) return -1;
    size_t end = s.size() - (sizeof kExt - 1);
    size_t slash = s.rfind('/', end);
    // Only the last path component is searched; a directory called "variant" is not taken.
    size_t nameAt = slash == std::string_view::npos ? 0 : slash + 1;
    // The last "variant" that begins the name or follows "_": a title may hold the word.
    for (size_t at = s.rfind("variant", end); at != std::string_view::npos && at >= nameAt;
         at = at ? s.rfind("variant", at - 1) : std::string_view::npos) {
        // For "my_variant_id5.m3u8" the offset is 3 and the length 11. In "myvariant.m3u8" the
        // word follows a letter, so the search goes on to the left and finds nothing.
        if (at == nameAt || s[at - 1] == '_') {
            *offset = at;
            *length = end - at;
            return 0;
        }
        if (at == 0) break;
    }
    return -1;
}

int parseHlsParamsFromHlsUri(const char* hlsUri, HlsXcodeParams* params)
{
    // A NULL text is passed on with length 0 and is refused there, after params has received the
    // defaults.
    return hls_parse_variant(hlsUri, hlsUri ? strlen(hlsUri) : 0, params, nullptr);
}

int parseHlsParamsFromDmsUri(const char* dmsUri, HlsXcodeParams* params)
{
    HlsXcodeParams p;
    defaults(&p);
    // Each key is judged on its own: a bad value sets -1 and leaves that default, while the other
    // keys are still read and params is still filled.
    int rc = 0;
    char v[32];
    long n = 0;
    if (dmsUri && stream_source_get_key(dmsUri, "TransportBitrate", v, sizeof v)) {
        if (bounded(v, HLS_MIN_BITRATE, HLS_MAX_BITRATE, &n)) p.BitRate = (int32_t)n; else rc = -1;
    }
    if (dmsUri && stream_source_get_key(dmsUri, "OutFrameRate", v, sizeof v)) {
        if (frame_rate_ok(v)) snprintf(p.xcdFrameRate, sizeof p.xcdFrameRate, "%.9s", v); else rc = -1;
    }
    if (dmsUri && stream_source_get_key(dmsUri, "OutWidth", v, sizeof v)) {
        if (size_ok(v, &n)) p.XcdWidth = (int32_t)n; else rc = -1;
    }
    if (dmsUri && stream_source_get_key(dmsUri, "OutHeight", v, sizeof v)) {
        if (size_ok(v, &n)) p.XcdHeight = (int32_t)n; else rc = -1;
    }
    DMS_MSG("%s: bitRate %d, res: w%d x h%d, frameRate %s\n", "parseHlsParamsFromDmsUri", p.BitRate,
            p.XcdWidth, p.XcdHeight, p.xcdFrameRate);
    if (params) *params = p;
    return rc;
}

char* updateDmsUriXcodeParamsBitRate(const char* dmsUri, int32_t value)
{
    return rewrite(dmsUri, "TransportBitrate", value, "updateDmsUriXcodeParamsBitRate",
                   "updateDmsUriXcodeParamsBitRate(): no TransportBitrate!");
}

char* updateDmsUriXcodeParamsWidth(const char* dmsUri, int32_t value)
{
    return rewrite(dmsUri, "OutWidth", value, "updateDmsUriXcodeParamsWidth",
                   "updateDmsUriXcodeParamsWidth(): no OutWidth!");
}

char* updateDmsUriXcodeParamsHeight(const char* dmsUri, int32_t value)
{
    // The NULL message makes a missing OutHeight silent, unlike the other two keys; the result is
    // NULL all the same.
    return rewrite(dmsUri, "OutHeight", value, "updateDmsUriXcodeParamsHeight", nullptr);
}

void updateIpAddr(char* text, int length, int interfaceIndex)
{
    static const char kPlaceholder[] = "255.255.255.255";
    if (!text || length <= 0) return;
    char* at = strstr(text, kPlaceholder);
    const char* addr = VUPnP_GetIPAddress(interfaceIndex);
    if (!at || !addr) return;
    size_t alen = strlen(addr), plen = sizeof kPlaceholder - 1;
    // This keeps the replacement from growing the text, so it can be done in place without knowing
    // the buffer's size.
    if (alen > plen) return;  // a dotted IPv4 text is never longer
    memmove(at + alen, at + plen, strlen(at + plen) + 1);
    memcpy(at, addr, alen);
}

int hls_interface_of_socket(int socket)
{
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // For a connected socket this is the address the client reached, even if the listener is bound
    // to all interfaces. A socket that is not IPv4 falls back to index 0.
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) return 0;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    for (int i = 0, n = VUPnP_GetTotalInterfaces(); i < n; i++) {
        const char* a = VUPnP_GetIPAddress(i);
        if (a && strcmp(a, text) == 0) return i;
    }
    return 0;
}

long hls_segment_suffix(const char* target, uint32_t* number)
{
    if (!target) return -1;
    std::string t(target);
    t = t.substr(0, t.find('?'));
    // The last "_Seg" counts, so a title may contain the same text earlier.
    size_t at = t.rfind("_Seg");
    if (at == std::string::npos) return -1;
    static const char kExt[] = ".ts";
    std::string digits = t.substr(at + 4);
    // The length test demands at least one digit before ".ts". From "variant_id7_Seg12.ts?x=1" the
    // query is cut, number becomes 12 and the result is 11, the length of the variant.
    if (digits.size() <= sizeof kExt - 1 || digits.compare(digits.size() - 3, 3, kExt) != 0) return -1;
    digits.resize(digits.size() - 3);
    long n = 0;
    if (!bounded(digits, 0, HLS_SEGMENT_MAX, &n)) return -1;
    if (number) *number = (uint32_t)n;
    return (long)at;
}

int hls_stream_source(char* out, size_t cap, const char* fileSource, const char* xcodeSetting)
{
    if (!out || cap == 0 || !fileSource) return -1;
    std::string t(fileSource);
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    // The line end was stripped and a ";" is ensured so that further keys can be appended; one
    // line end is put back at the close.
    if (!t.empty() && t.back() != ';') t += ';';
    std::string x = xcodeSetting ? xcodeSetting : "";
    // A setting with a line break inside is dropped whole, so it cannot split the source text.
    if (strpbrk(x.c_str(), "\r\n")) x.clear();
    if (!x.empty() && x.back() != ';') x += ';';
    // rfind from position 0 is a "starts with" test. A setting that already begins with this key
    // keeps its own value, and an empty one becomes just "TranscodeEnabled=Yes;".
    if (x.rfind("TranscodeEnabled=", 0) != 0) x = "TranscodeEnabled=Yes;" + x;
    t += x;
    // Each key a variant can change must be there for its rewrite.
    char v[32];
    // The lookup covers the file source and the setting together, so a default is added only when
    // neither has the key. Without these additions, rewrite would return NULL for the missing key.
    if (!stream_source_get_key(t.c_str(), "TransportBitrate", v, sizeof v))
        t += "TransportBitrate=" + std::to_string(HLS_DEFAULT_BITRATE) + ";";
    if (!stream_source_get_key(t.c_str(), "OutWidth", v, sizeof v)) t += "OutWidth=" + std::to_string(HLS_DEFAULT_WIDTH) + ";";
    if (!stream_source_get_key(t.c_str(), "OutHeight", v, sizeof v)) t += "OutHeight=" + std::to_string(HLS_DEFAULT_HEIGHT) + ";";
    if (!stream_source_get_key(t.c_str(), "OutFrameRate", v, sizeof v)) t += std::string("OutFrameRate=") + HLS_DEFAULT_FRAMERATE + ";";
    t += "\r\n";
    // A size equal to cap is refused too, since the NUL needs one more byte.
    if (t.size() >= cap) {
        out[0] = '\0';
        return -1;
    }
    memcpy(out, t.c_str(), t.size() + 1);
    return (int)t.size();
}

}  // extern "C"
