/* Writers of the stream source strings handed to the streaming service, and
 * the key reader and rewriter used on them. Path values have '%', ';', CR and
 * LF written as %25, %3B, %0D and %0A (the service reads them back whole, and
 * no value can add a key); a text that does not fit its buffer is refused
 * rather than cut. */
#include "stream_source.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <charconv>
#include <cmath>
#include <string>

#include "dms_msg.h"

extern "C" int stream_source_value_ok(const char* text)
{
    return text && strpbrk(text, ";\r\n") == nullptr;
}

namespace {

// Where a stream source is written: the text goes straight into the caller's
// buffer while it fits; len counts on past cap, so a text too long is known whole.
struct Writer {
    char* out;
    size_t cap;
    size_t len = 0;

    void put(const char* text, size_t n)
    {
        if (len + n < cap) memcpy(out + len, text, n);
        len += n;
    }
    void put(const char* text) { put(text, strlen(text)); }
    void put_escaped(const char* text)
    {
        for (const char* p = text;; ++p) {
            size_t plain = strcspn(p, "%;\r\n");
            put(p, plain);
            p += plain;
            if (!*p) return;
            put(escape_of(*p), 3);
        }
    }
    void put_u64(uint64_t v)
    {
        char digits[24];
        put(digits, (size_t)(std::to_chars(digits, digits + sizeof digits, v).ptr - digits));
    }
    void put_int(int v)
    {
        char digits[16];
        put(digits, (size_t)(std::to_chars(digits, digits + sizeof digits, v).ptr - digits));
    }
    // Seconds as "%f" writes them; no start time (the common case) needs no printf.
    void put_seconds(double v)
    {
        if (v == 0.0 && !std::signbit(v)) return put("0.000000", 8);
        char text[64];
        int n = snprintf(text, sizeof text, "%f", v);
        put(text, n > 0 ? (size_t)n : 0);
    }
    void put_flag(int on) { on ? put("Yes", 3) : put("No", 2); }

    // The escape of one of the four characters strcspn stopped at.
    static const char* escape_of(char c)
    {
        switch (c) {
        case '%': return "%25";
        case ';': return "%3B";
        case '\r': return "%0D";
        default: return "%0A";
        }
    }

    // The length written, or -1 (logged, out emptied) when it did not fit.
    int finish(const char* who)
    {
        if (!out || cap == 0) return -1;
        if (len >= cap) {
            out[0] = '\0';
            printf("%s(): stream source of %zu characters does not fit %zu, refused\n", who, len,
                   cap - 1);
            return -1;
        }
        out[len] = '\0';
        return (int)len;
    }
};

Writer writer_for(char* out, size_t cap)
{
    return Writer{out, out ? cap : 0};
}

bool values_ok(const char* who, char* out, size_t cap, const char* a)
{
    if (a) return true;
    if (out && cap) out[0] = '\0';
    printf("%s(): no path given\n", who);
    return false;
}

}  // namespace

extern "C" char* stream_source_escape(const char* text)
{
    if (!text) return nullptr;
    Writer count{nullptr, 0};
    count.put_escaped(text);
    char* copy = static_cast<char*>(malloc(count.len + 1));
    if (!copy) return nullptr;
    Writer w{copy, count.len + 1};
    w.put_escaped(text);
    w.finish("stream_source_escape");
    return copy;
}

extern "C" int stream_source_media_file(char* out, size_t cap, const char* path, int pvr_dec,
                                        const char* media_info_dir, uint64_t begin, uint64_t end,
                                        int enc, int speed, double time_offset,
                                        double end_time_offset)
{
    const char* dir = media_info_dir && *media_info_dir ? media_info_dir : nullptr;
    if (!values_ok("stream_source_media_file", out, cap, path)) return -1;
    Writer w = writer_for(out, cap);
    w.put("/File=");
    w.put_escaped(path);
    w.put(";PvrDecEnabled=");
    w.put_flag(pvr_dec);
    w.put(";");
    if (dir) {
        w.put("MediaInfoDir=");
        w.put_escaped(dir);
        w.put(";");
    }
    w.put("ByteRangeBegin=");
    w.put_u64(begin);
    w.put(";ByteRangeEnd=");
    w.put_u64(end);
    w.put(";EncEnabled=");
    w.put_flag(enc);
    w.put(";PlaySpeed=");
    w.put_int(speed);
    w.put(";TimeOffset=");
    w.put_seconds(time_offset);
    w.put(";endTimeOffset=");
    w.put_seconds(end_time_offset);
    w.put(";\r\n");
    return w.finish("stream_source_media_file");
}

extern "C" int stream_source_probe_file(char* out, size_t cap, const char* path,
                                        const char* media_info_dir, uint64_t size, int enc)
{
    const char* dir = media_info_dir && *media_info_dir ? media_info_dir : nullptr;
    if (!values_ok("stream_source_probe_file", out, cap, path)) return -1;
    Writer w = writer_for(out, cap);
    w.put("/File=");
    w.put_escaped(path);
    w.put(";");
    if (dir) {
        w.put("MediaInfoDir=");
        w.put_escaped(dir);
        w.put(";");
    }
    w.put("ByteRangeBegin=0;ByteRangeEnd=");
    w.put_u64(size);
    w.put(";EncEnabled=");
    w.put_flag(enc);
    w.put(";PlaySpeed=1;\r\n");
    return w.finish("stream_source_probe_file");
}

extern "C" int stream_source_static_file(char* out, size_t cap, const char* path, uint64_t begin,
                                         uint64_t end, int enc)
{
    if (!values_ok("stream_source_static_file", out, cap, path)) return -1;
    Writer w = writer_for(out, cap);
    w.put("/File=");
    w.put_escaped(path);
    w.put(";ByteRangeBegin=");
    w.put_u64(begin);
    w.put(";ByteRangeEnd=");
    w.put_u64(end);
    w.put(";EncEnabled=");
    w.put_flag(enc);
    w.put(";\r\n");
    return w.finish("stream_source_static_file");
}

extern "C" int stream_source_recording(char* out, size_t cap, const char* xferurl,
                                       const char* file_name)
{
    if (!xferurl || strpbrk(xferurl, "\r\n")) {
        if (out && cap) out[0] = '\0';
        printf("stream_source_recording(): channel text missing or holds a line break\n");
        return -1;
    }
    if (!values_ok("stream_source_recording", out, cap, file_name)) return -1;
    Writer w = writer_for(out, cap);
    w.put(xferurl);
    w.put("StreamingEnabled=No;RecEnabled=Yes;FileName=");
    w.put_escaped(file_name);
    w.put(";");
    return w.finish("stream_source_recording");
}

/* Offset of the value of the first "key=" that starts a field, or npos. */
static size_t value_at(const std::string& text, const std::string& key)
{
    std::string k = key + "=";
    for (size_t at = text.find(k); at != std::string::npos; at = text.find(k, at + 1)) {
        if (at == 0 || text[at - 1] == ';' || text[at - 1] == '/') return at + k.size();
    }
    return std::string::npos;
}

extern "C" int stream_source_get_key(const char* text, const char* key, char* out, size_t cap)
{
    if (!text || !key || !out || cap == 0) return 0;
    std::string t(text);
    size_t v = value_at(t, key);
    if (v == std::string::npos) return 0;
    size_t end = t.find(';', v);
    std::string value = t.substr(v, end == std::string::npos ? std::string::npos : end - v);
    if (value.size() >= cap) return 0;
    memcpy(out, value.c_str(), value.size() + 1);
    return 1;
}

extern "C" char* stream_source_set_key(const char* text, const char* key, const char* value)
{
    if (!text || !key || !stream_source_value_ok(value)) return nullptr;
    std::string t(text);
    size_t v = value_at(t, key);
    if (v == std::string::npos) return nullptr;
    size_t end = t.find(';', v);
    std::string result = t.substr(0, v) + value + (end == std::string::npos ? "" : t.substr(end));
    return strdup(result.c_str());
}
