/* The growable text buffer that DIDL-Lite results are built in, the
 * replacement of the server's IP text by the receiving interface's address,
 * and the XML escaping of texts (two levels for DIDL-Lite in a SOAP body,
 * one level for attributes and descriptions). */
#include "buffer.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr uint32_t kFirstCapacity = 32768;

/* Makes room for extra more bytes plus the terminator; false (and the error
 * flag) when the text would exceed 32 bits or memory is short. */
bool reserve(buffer* b, uint64_t extra) {
    if (b->error) return false;
    if (!b->data) {
        b->data = static_cast<char*>(calloc(kFirstCapacity, 1));
        if (!b->data) {
            b->error = 1;
            return false;
        }
        b->capacity = kFirstCapacity;
        b->len = 0;
    }
    uint64_t need = uint64_t(b->len) + extra;
    if (need < b->capacity) return true;
    uint64_t cap = uint64_t(b->capacity) * 2;
    if (cap < need + 1) cap = need + 1;
    if (cap > UINT32_MAX) {
        b->error = 1;
        return false;
    }
    char* grown = static_cast<char*>(realloc(b->data, cap));
    if (!grown) {
        b->error = 1;
        return false;
    }
    b->data = grown;
    b->capacity = static_cast<uint32_t>(cap);
    return true;
}

bool is_addr_char(char c) { return (c >= '0' && c <= '9') || c == '.'; }

/* Length of the well-formed UTF-8 sequence at p (1..4), or 0 when the bytes
 * there are not one (overlong forms, surrogates and values past U+10FFFF
 * included). cp receives the code point. */
int utf8_sequence(const unsigned char* p, uint32_t* cp) {
    unsigned char c = p[0];
    int n;
    uint32_t v, min;
    if (c < 0x80) {
        *cp = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        n = 2, v = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, v = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, v = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    for (int i = 1; i < n; i++) {
        if ((p[i] & 0xC0) != 0x80) return 0;  // also stops at the terminator
        v = (v << 6) | (p[i] & 0x3F);
    }
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *cp = v;
    return n;
}

/* Characters XML cannot carry (or that are control characters) become U+FFFD. */
bool xml_unfit(uint32_t cp) {
    if (cp < 0x20) return cp != '\t' && cp != '\n' && cp != '\r';
    if (cp >= 0x7F && cp <= 0x9F) return true;
    return cp == 0xFFFE || cp == 0xFFFF;
}

char* escape(const char* text, bool soap_level) {
    if (!text) return nullptr;
    std::string out;
    out.reserve(strlen(text) + 16);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        uint32_t cp = 0;
        int n = utf8_sequence(p, &cp);
        if (n == 0 || xml_unfit(cp)) {
            out += "\xEF\xBF\xBD";
            p += n ? n : 1;
            continue;
        }
        switch (cp) {
        case '&': out += soap_level ? "&amp;amp;" : "&amp;"; break;
        case '<': out += soap_level ? "&amp;lt;" : "&lt;"; break;
        case '>': out += soap_level ? "&amp;gt;" : "&gt;"; break;  // "]]>" ends no content
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        case '\r': out += soap_level ? "&amp;#13;" : "&#13;"; break;  // a parser keeps it so
        default: out.append(reinterpret_cast<const char*>(p), n);
        }
        p += n;
    }
    char* result = static_cast<char*>(malloc(out.size() + 1));
    if (result) memcpy(result, out.c_str(), out.size() + 1);
    return result;
}

}  // namespace

extern "C" {

buffer* buffer_new(void) { return static_cast<buffer*>(calloc(1, sizeof(buffer))); }

void buffer_append_len(buffer* b, const char* text, uint32_t n) {
    if (!b || !text || !reserve(b, n)) return;
    memcpy(b->data + b->len, text, n);
    b->len += n;
    b->data[b->len] = '\0';
}

void buffer_append(buffer* b, const char* text) {
    if (!b || !text) return;
    size_t n = strlen(text);
    if (n > UINT32_MAX) {
        b->error = 1;
        return;
    }
    buffer_append_len(b, text, static_cast<uint32_t>(n));
}

void buffer_appendf_new(buffer* b, const char* fmt, ...) {
    if (!b || !fmt || !reserve(b, 0)) return;
    va_list ap, again;
    va_start(ap, fmt);
    va_copy(again, ap);
    size_t room = b->capacity - b->len;
    int n = vsnprintf(b->data + b->len, room, fmt, ap);
    if (n < 0) {
        b->error = 1;
        b->data[b->len] = '\0';
    } else if (size_t(n) < room) {
        b->len += n;
    } else if (reserve(b, uint64_t(n))) {
        vsnprintf(b->data + b->len, b->capacity - b->len, fmt, again);
        b->len += n;
    } else {
        b->data[b->len] = '\0';  // drop the cut text: the error flag tells
    }
    va_end(again);
    va_end(ap);
}

void buffer_free(buffer* b) {
    if (!b) return;
    free(b->data);
    free(b);
}

void buffer_replaceMasterIP(buffer* b, const char* old_ip, const char* new_ip) {
    if (!b || !b->data || !old_ip || !*old_ip || !new_ip || strcmp(old_ip, new_ip) == 0) return;
    const size_t olen = strlen(old_ip);
    const std::string_view text(b->data, b->len);
    std::string out;
    size_t from = 0, at;
    bool changed = false;
    for (size_t pos = 0; (at = text.find(old_ip, pos)) != std::string_view::npos;) {
        bool whole = (at == 0 || !is_addr_char(text[at - 1])) &&
                     (at + olen == text.size() || !is_addr_char(text[at + olen]));
        if (!whole) {
            pos = at + 1;
            continue;
        }
        out.append(text.substr(from, at - from));
        out += new_ip;
        from = pos = at + olen;
        changed = true;
    }
    if (!changed) return;
    out.append(text.substr(from));
    if (out.size() > b->len && !reserve(b, out.size() - b->len)) return;
    memcpy(b->data, out.c_str(), out.size() + 1);
    b->len = static_cast<uint32_t>(out.size());
}

char* xml_encode(const char* text) { return escape(text, true); }

char* xml_escape(const char* text) { return escape(text, false); }

}  // extern "C"
