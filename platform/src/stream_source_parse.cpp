/* Reads the stream source strings the server hands to the streaming service:
 * "/File=<path>;Key=value;..." for files (optionally ended by CR LF) and the
 * "/LiveChannel;Type=...;" texts with their fields (each key once). The values
 * of a file form are read back whole: "%XX" (as the writer escapes '%', ';', CR
 * and LF) stands for the byte XX; channel texts are taken as they are. */
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "stream_internal.h"
#include "stream_transcode.h"

namespace dlna {

void aal_log(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}

namespace {

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A '%' not followed by two hex digits stands for itself. Into *buf, whose
// storage is kept from field to field; a value without '%' is taken as it is.
std::string_view unescape(std::string_view v, std::string* buf)
{
    size_t pct = v.find('%');
    if (pct == std::string_view::npos) return v;
    buf->assign(v.data(), pct);
    for (size_t i = pct; i < v.size(); ++i) {
        int hi = v[i] == '%' && i + 2 < v.size() ? hex_digit(v[i + 1]) : -1;
        int lo = hi >= 0 ? hex_digit(v[i + 2]) : -1;
        if (lo < 0) {
            buf->push_back(v[i]);
            continue;
        }
        buf->push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return *buf;
}

bool parse_u64(std::string_view v, uint64_t* out)
{
    if (v.empty()) return false;
    uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return false;
        if (__builtin_mul_overflow(n, 10u, &n) || __builtin_add_overflow(n, unsigned(c - '0'), &n))
            return false;  // out of range
    }
    *out = n;
    return true;
}

bool parse_double(std::string_view v, double* out)
{
    if (v.empty()) return false;
    if (v == "0.000000") {  // how the server writes "no time": no strtod for it
        *out = 0.0;
        return true;
    }
    std::string text(v);
    char* end = nullptr;
    double d = strtod(text.c_str(), &end);
    if (*end || d != d) return false;
    *out = d;
    return true;
}

bool parse_speed(std::string_view v, int* out)
{
    if (v == "0" || v == "1") {  // what the server writes for normal play: no strtol for it
        *out = v[0] - '0';
        return true;
    }
    std::string text(v);
    char* end = nullptr;
    long n = strtol(text.c_str(), &end, 10);
    if (text.empty() || *end) return false;
    *out = static_cast<int>(n);
    return true;
}

bool apply_field(std::string_view key, std::string_view val, StreamSource* s)
{
    if (key == "ByteRangeBegin") { s->hasBegin = parse_u64(val, &s->byteBegin); return s->hasBegin; }
    else if (key == "ByteRangeEnd") { s->hasEnd = parse_u64(val, &s->byteEnd); return s->hasEnd; }
    else if (key == "PvrDecEnabled") s->pvrDec = (val == "Yes");
    else if (key == "EncEnabled") s->encrypt = (val == "Yes");
    else if (key == "PlaySpeed") return parse_speed(val, &s->playSpeed);
    else if (key == "TimeOffset") return parse_double(val, &s->timeOffset) && s->timeOffset >= 0;
    else if (key == "endTimeOffset") return parse_double(val, &s->endTimeOffset) && s->endTimeOffset >= 0;
    else if (key == "MediaInfoDir") s->mediaInfoDir = val;
    else if (key == "RecEnabled") s->record = s->record || val == "Yes";
    else if (key == "StreamingEnabled") s->record = s->record || val == "No";
    // Other keys (FileName) carry nothing this service reads.
    return true;
}

// The transcode keys go to their own checked reader; false for a bad value.
bool apply_transcode_field(std::string_view key, std::string_view val, TranscodeFields* f,
                           StreamSource* s)
{
    std::string why;
    int r = f->apply(key, val, &why);
    if (r < 0) aal_log("parse_stream_source(): %s\n", why.c_str());
    if (r > 0 && key == "TranscodeEnabled") s->transcode = f->setting.enabled;
    return r >= 0;
}

// Takes the key=value fields from pos on; false for a malformed one.
bool read_fields(std::string_view t, size_t pos, StreamSource* out)
{
    TranscodeFields xcode;
    std::string buf;
    const bool escaped = out->isFile && t.find('%', pos) != std::string_view::npos;
    while (pos < t.size()) {
        size_t next = t.find(';', pos);
        if (next == std::string_view::npos) next = t.size();
        std::string_view field = t.substr(pos, next - pos);
        pos = next + 1;
        if (field.empty()) continue;
        size_t eq = field.find('=');
        if (eq == std::string_view::npos || eq == 0) return false;
        std::string_view key = field.substr(0, eq), val = field.substr(eq + 1);
        if (escaped) val = unescape(val, &buf);
        if (out->isLive) {
            for (const auto& kv : out->fields)
                if (kv.first == key) return false;  // each key at most once
            out->fields.emplace_back(key, val);
        }
        if (!apply_transcode_field(key, val, &xcode, out)) return false;
        if (!apply_field(key, val, out)) return false;
    }
    out->xcode = xcode.setting;
    setting_defaults(&out->xcode);
    return true;
}

}  // namespace

bool parse_stream_source(const char* text, StreamSource* out)
{
    *out = StreamSource{};
    if (!text) return false;
    std::string_view t(text);
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
    // A line break inside ends the text early: refused (two memchr, not find_first_of's loop).
    if (t.find('\r') != std::string_view::npos || t.find('\n') != std::string_view::npos) return false;
    constexpr std::string_view kLive = "/LiveChannel;", kFile = "/File=";
    size_t pos;
    if (t.starts_with(kLive)) {
        out->isLive = true;
        pos = kLive.size();
    } else {
        if (!t.starts_with(kFile)) return false;
        size_t semi = t.find(';', kFile.size());
        std::string_view raw = t.substr(kFile.size(), semi == std::string_view::npos
                                                          ? std::string_view::npos
                                                          : semi - kFile.size());
        std::string buf;
        out->path = unescape(raw, &buf);
        if (out->path.empty() || out->path[0] != '/') return false;
        out->isFile = true;
        pos = semi == std::string_view::npos ? t.size() : semi + 1;
    }
    return read_fields(t, pos, out);
}

}  // namespace dlna
