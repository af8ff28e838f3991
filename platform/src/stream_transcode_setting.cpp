/* Transcode setting texts ("TranscodeEnabled=Yes;OutVideoCodec=H264;...")
 * taken apart into a checked DlnaTranscodeSetting and written back in their
 * canonical form. Every value is bounded here, before any encoder sees it. */
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "stream_transcode.h"

namespace dlna {
namespace {

struct Rate {
    const char* text;
    uint32_t num, den;
};
const Rate kRates[] = {{"23.976", 24000, 1001}, {"24", 24, 1},        {"25", 25, 1},
                       {"29.97", 30000, 1001},  {"30", 30, 1},        {"50", 50, 1},
                       {"59.94", 60000, 1001},  {"60", 60, 1}};

constexpr size_t kValueMax = 16;

bool parse_number(std::string_view v, uint32_t lo, uint32_t hi, uint32_t* out)
{
    if (v.empty() || v.size() > 9) return false;
    uint32_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<uint32_t>(c - '0');
    }
    if (n < lo || n > hi) return false;
    *out = n;
    return true;
}

bool parse_size(std::string_view v, uint32_t* out)
{
    return parse_number(v, DLNA_XCODE_MIN_SIZE, DLNA_XCODE_MAX_SIZE, out) && (*out % 2) == 0;
}

const char* rate_text(uint32_t num, uint32_t den)
{
    for (const Rate& r : kRates)
        if (r.num == num && r.den == den) return r.text;
    return nullptr;
}

// Which key of the table a field names; -1 for none.
int key_index(std::string_view key)
{
    static constexpr std::string_view kKeys[] = {"TranscodeEnabled", "OutVideoCodec", "OutAudioCodec",
                                                 "OutWidth",         "OutHeight",     "TransportBitrate",
                                                 "OutFrameRate"};
    // Every key starts with 'O' or 'T': a stream source's other keys end here.
    if (key.empty() || (key[0] != 'O' && key[0] != 'T')) return -1;
    for (int i = 0; i < 7; i++)
        if (key == kKeys[i]) return i;
    return -1;
}

bool apply_value(int key, std::string_view v, DlnaTranscodeSetting* s)
{
    switch (key) {
    case 0:
        if (v != "Yes" && v != "No") return false;
        s->enabled = v == "Yes";
        return true;
    case 1:
        if (v == "H264") s->videoCodec = DLNA_XCODE_VIDEO_H264;
        else if (v == "MPEG") s->videoCodec = DLNA_XCODE_VIDEO_MPEG2;
        else return false;
        return true;
    case 2:
        if (v == "AAC") s->audioCodec = DLNA_XCODE_AUDIO_AAC;
        else if (v == "MPEG") s->audioCodec = DLNA_XCODE_AUDIO_MP2;
        else return false;
        return true;
    case 3: return parse_size(v, &s->width);
    case 4: return parse_size(v, &s->height);
    case 5: return parse_number(v, DLNA_XCODE_MIN_BITRATE, DLNA_XCODE_MAX_BITRATE, &s->transportBitrate);
    case 6:
        for (const Rate& r : kRates)
            if (v == r.text) {
                s->frameRateNum = r.num;
                s->frameRateDen = r.den;
                return true;
            }
        return false;
    }
    return false;
}

void set_why(char* why, size_t cap, const std::string& text)
{
    if (why && cap) snprintf(why, cap, "%s", text.c_str());
}

}  // namespace

int TranscodeFields::apply(std::string_view key, std::string_view value, std::string* why)
{
    int k = key_index(key);
    if (k < 0) return 0;
    if (seen & (1u << k)) {
        *why = "key " + std::string(key) + " given twice";
        return -1;
    }
    seen |= 1u << k;
    if (value.size() > kValueMax || !apply_value(k, value, &setting)) {
        *why = "value of " + std::string(key) + " is not allowed: " +
               std::string(value.substr(0, kValueMax)) + (value.size() > kValueMax ? "..." : "");
        return -1;
    }
    return 1;
}

bool TranscodeFields::complete(std::string* why) const
{
    if (!(seen & 1u)) {
        *why = "TranscodeEnabled is missing";
        return false;
    }
    return true;
}

void setting_defaults(DlnaTranscodeSetting* s)
{
    if (!s->videoCodec) s->videoCodec = DLNA_XCODE_VIDEO_H264;
    if (!s->audioCodec) s->audioCodec = DLNA_XCODE_AUDIO_AAC;
}

bool setting_in_bounds(const DlnaTranscodeSetting& s)
{
    auto size_ok = [](uint32_t v) {
        return v == 0 || (v >= DLNA_XCODE_MIN_SIZE && v <= DLNA_XCODE_MAX_SIZE && v % 2 == 0);
    };
    bool rate_ok = (s.frameRateNum == 0 && s.frameRateDen == 0) || rate_text(s.frameRateNum, s.frameRateDen);
    bool bits_ok = s.transportBitrate == 0 ||
                   (s.transportBitrate >= DLNA_XCODE_MIN_BITRATE && s.transportBitrate <= DLNA_XCODE_MAX_BITRATE);
    return s.videoCodec <= DLNA_XCODE_VIDEO_MPEG2 && s.audioCodec <= DLNA_XCODE_AUDIO_MP2 && size_ok(s.width) &&
           size_ok(s.height) && rate_ok && bits_ok;
}

}  // namespace dlna

extern "C" int DlnaParseTranscodeSetting(const char* text, DlnaTranscodeSetting* out, char* why, size_t cap)
{
    if (!out) return -1;
    *out = DlnaTranscodeSetting{};
    if (!text) {
        dlna::set_why(why, cap, "no text");
        return -1;
    }
    dlna::TranscodeFields f;
    std::string reason;
    const char* p = text;
    bool first = true;
    while (*p) {
        size_t len = strcspn(p, ";\t\r\n");
        std::string field(p, len);
        p += len;
        if (*p) p++;
        if (field.empty()) continue;
        size_t eq = field.find('=');
        std::string key = field.substr(0, eq);
        if (eq == std::string::npos) {
            reason = "field without a value: " + key.substr(0, 32);
        } else if (first && key != "TranscodeEnabled") {
            reason = "the first key must be TranscodeEnabled";
        } else if (f.apply(key, field.substr(eq + 1), &reason) == 0) {
            reason = "unknown key: " + key.substr(0, 32);
        }
        if (!reason.empty()) break;
        first = false;
    }
    if (reason.empty()) f.complete(&reason);
    if (!reason.empty()) {
        dlna::set_why(why, cap, reason);
        return -1;
    }
    *out = f.setting;
    dlna::setting_defaults(out);
    return 0;
}

extern "C" int DlnaFormatTranscodeSetting(const DlnaTranscodeSetting* s, char* out, size_t cap)
{
    if (!s || !out || !dlna::setting_in_bounds(*s)) return -1;
    std::string t = std::string("TranscodeEnabled=") + (s->enabled ? "Yes;" : "No;");
    if (s->videoCodec) t += s->videoCodec == DLNA_XCODE_VIDEO_MPEG2 ? "OutVideoCodec=MPEG;" : "OutVideoCodec=H264;";
    if (s->frameRateNum) t += std::string("OutFrameRate=") + dlna::rate_text(s->frameRateNum, s->frameRateDen) + ";";
    if (s->width) t += "OutWidth=" + std::to_string(s->width) + ";";
    if (s->height) t += "OutHeight=" + std::to_string(s->height) + ";";
    if (s->audioCodec) t += s->audioCodec == DLNA_XCODE_AUDIO_MP2 ? "OutAudioCodec=MPEG;" : "OutAudioCodec=AAC;";
    if (s->transportBitrate) t += "TransportBitrate=" + std::to_string(s->transportBitrate) + ";";
    if (t.size() + 1 > cap) return -1;
    memcpy(out, t.c_str(), t.size() + 1);
    return static_cast<int>(t.size());
}
