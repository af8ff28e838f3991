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

// A '%' not followed by two hex digits stands for itself.
std::string unescape(const std::string& v)
{
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        int hi = v[i] == '%' && i + 2 < v.size() ? hex_digit(v[i + 1]) : -1;
        int lo = hi >= 0 ? hex_digit(v[i + 2]) : -1;
        if (lo < 0) {
            out += v[i];
            continue;
        }
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

bool parse_u64(const std::string& v, uint64_t* out)
{
    if (v.empty() || v[0] < '0' || v[0] > '9') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long n = strtoull(v.c_str(), &end, 10);
    if (errno || *end) return false;
    *out = n;
    return true;
}

bool parse_double(const std::string& v, double* out)
{
    if (v.empty()) return false;
    char* end = nullptr;
    double d = strtod(v.c_str(), &end);
    if (*end || d != d) return false;
    *out = d;
    return true;
}

bool apply_field(const std::string& key, const std::string& val, StreamSource* s)
{
    if (key == "PvrDecEnabled") s->pvrDec = (val == "Yes");
    else if (key == "MediaInfoDir") s->mediaInfoDir = val;
    else if (key == "ByteRangeBegin") { s->hasBegin = parse_u64(val, &s->byteBegin); return s->hasBegin; }
    else if (key == "ByteRangeEnd") { s->hasEnd = parse_u64(val, &s->byteEnd); return s->hasEnd; }
    else if (key == "EncEnabled") s->encrypt = (val == "Yes");
    else if (key == "PlaySpeed") {
        char* end = nullptr;
        long n = strtol(val.c_str(), &end, 10);
        if (val.empty() || *end) return false;
        s->playSpeed = static_cast<int>(n);
    }
    else if (key == "TimeOffset") return parse_double(val, &s->timeOffset) && s->timeOffset >= 0;
    else if (key == "endTimeOffset") return parse_double(val, &s->endTimeOffset) && s->endTimeOffset >= 0;
    else if (key == "RecEnabled") s->record = s->record || val == "Yes";
    else if (key == "StreamingEnabled") s->record = s->record || val == "No";
    // Other keys (FileName) carry nothing this service reads.
    return true;
}

// The transcode keys go to their own checked reader; false for a bad value.
bool apply_transcode_field(const std::string& key, const std::string& val, TranscodeFields* f,
                           StreamSource* s)
{
    std::string why;
    int r = f->apply(key, val, &why);
    if (r < 0) aal_log("parse_stream_source(): %s\n", why.c_str());
    if (r > 0 && key == "TranscodeEnabled") s->transcode = f->setting.enabled;
    return r >= 0;
}

}  // namespace

bool parse_stream_source(const char* text, StreamSource* out)
{
    *out = StreamSource{};
    if (!text) return false;
    std::string t(text);
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    if (t.find_first_of("\r\n") != std::string::npos) return false;
    static const char kLive[] = "/LiveChannel;";
    static const char kFile[] = "/File=";
    size_t pos;
    if (t.rfind(kLive, 0) == 0) {
        out->isLive = true;
        pos = sizeof(kLive) - 1;
    } else {
        if (t.rfind(kFile, 0) != 0) return false;
        size_t semi = t.find(';', sizeof(kFile) - 1);
        out->path = unescape(t.substr(sizeof(kFile) - 1, semi == std::string::npos
                                                             ? std::string::npos
                                                             : semi - (sizeof(kFile) - 1)));
        if (out->path.empty() || out->path[0] != '/') return false;
        out->isFile = true;
        pos = semi == std::string::npos ? t.size() : semi + 1;
    }
    TranscodeFields xcode;
    while (pos < t.size()) {
        size_t next = t.find(';', pos);
        if (next == std::string::npos) next = t.size();
        std::string field = t.substr(pos, next - pos);
        pos = next + 1;
        if (field.empty()) continue;
        size_t eq = field.find('=');
        if (eq == std::string::npos || eq == 0) return false;
        std::string key = field.substr(0, eq), val = field.substr(eq + 1);
        if (out->isFile) val = unescape(val);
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

}  // namespace dlna
