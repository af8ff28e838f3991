/* Writers of the stream source strings handed to the streaming service, and
 * the key reader and rewriter used on them. Path values have '%', ';', CR and
 * LF written as %25, %3B, %0D and %0A (the service reads them back whole, and
 * no value can add a key); a text that does not fit its buffer is refused
 * rather than cut. */
#include "stream_source.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "dms_msg.h"

extern "C" int stream_source_value_ok(const char* text)
{
    return text && strpbrk(text, ";\r\n") == nullptr;
}

extern "C" char* stream_source_escape(const char* text)
{
    if (!text) return nullptr;
    std::string out;
    for (const char* p = text; *p; ++p) {
        switch (*p) {
        case '%': out += "%25"; break;
        case ';': out += "%3B"; break;
        case '\r': out += "%0D"; break;
        case '\n': out += "%0A"; break;
        default: out += *p;
        }
    }
    return strdup(out.c_str());
}

static std::string escaped(const char* text)
{
    char* e = stream_source_escape(text);
    std::string out = e ? e : "";
    free(e);
    return out;
}

static const char* flag(int on) { return on ? "Yes" : "No"; }

/* Copies text into out when it fits; logs and empties out otherwise. */
static int emit(const char* who, char* out, size_t cap, const std::string& text)
{
    if (!out || cap == 0) return -1;
    if (text.size() >= cap) {
        out[0] = '\0';
        printf("%s(): stream source of %zu characters does not fit %zu, refused\n", who,
               text.size(), cap - 1);
        return -1;
    }
    memcpy(out, text.c_str(), text.size() + 1);
    return (int)text.size();
}

static bool values_ok(const char* who, char* out, size_t cap, const char* a)
{
    if (a) return true;
    if (out && cap) out[0] = '\0';
    printf("%s(): no path given\n", who);
    return false;
}

static std::string u64(uint64_t v) { return std::to_string((unsigned long long)v); }

static std::string seconds(double v)
{
    char text[64];
    snprintf(text, sizeof text, "%f", v);
    return text;
}

extern "C" int stream_source_media_file(char* out, size_t cap, const char* path, int pvr_dec,
                                        const char* media_info_dir, uint64_t begin, uint64_t end,
                                        int enc, int speed, double time_offset,
                                        double end_time_offset)
{
    const char* dir = media_info_dir && *media_info_dir ? media_info_dir : nullptr;
    if (!values_ok("stream_source_media_file", out, cap, path)) return -1;
    std::string t = "/File=" + escaped(path) + ";PvrDecEnabled=" + flag(pvr_dec) + ";";
    if (dir) t += "MediaInfoDir=" + escaped(dir) + ";";
    t += "ByteRangeBegin=" + u64(begin) + ";ByteRangeEnd=" + u64(end) + ";EncEnabled=" +
         flag(enc) + ";PlaySpeed=" + std::to_string(speed) + ";TimeOffset=" +
         seconds(time_offset) + ";endTimeOffset=" + seconds(end_time_offset) + ";\r\n";
    return emit("stream_source_media_file", out, cap, t);
}

extern "C" int stream_source_probe_file(char* out, size_t cap, const char* path,
                                        const char* media_info_dir, uint64_t size, int enc)
{
    const char* dir = media_info_dir && *media_info_dir ? media_info_dir : nullptr;
    if (!values_ok("stream_source_probe_file", out, cap, path)) return -1;
    std::string t = "/File=" + escaped(path) + ";";
    if (dir) t += "MediaInfoDir=" + escaped(dir) + ";";
    t += "ByteRangeBegin=0;ByteRangeEnd=" + u64(size) + ";EncEnabled=" + flag(enc) +
         ";PlaySpeed=1;\r\n";
    return emit("stream_source_probe_file", out, cap, t);
}

extern "C" int stream_source_static_file(char* out, size_t cap, const char* path, uint64_t begin,
                                         uint64_t end, int enc)
{
    if (!values_ok("stream_source_static_file", out, cap, path)) return -1;
    std::string t = "/File=" + escaped(path) + ";ByteRangeBegin=" + u64(begin) +
                    ";ByteRangeEnd=" + u64(end) + ";EncEnabled=" + flag(enc) + ";\r\n";
    return emit("stream_source_static_file", out, cap, t);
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
    std::string t = std::string(xferurl) + "StreamingEnabled=No;RecEnabled=Yes;FileName=" +
                    escaped(file_name) + ";";
    return emit("stream_source_recording", out, cap, t);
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
