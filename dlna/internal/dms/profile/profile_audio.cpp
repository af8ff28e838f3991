// Audio-only profiles: MP3, AAC (LC by channel count; ADTS framing read from
// files that are not MP4), AC-3, WMA and AMR, chosen by codec and the
// sample-rate / bit-rate pair.
#include <algorithm>
#include <stdio.h>
#include <string.h>
#include "dms_msg.h"
#include "profile_common.h"

namespace {

// Callers get the address of one of these records, so each is a single shared object that lives as
// long as the program: it must not be freed, and a write to it shows up in later results.
dlna_profile MP3 = {"MP3", "audio/mpeg", "2-ch", 0};
dlna_profile MP3X = {"MP3X", "audio/mpeg", "2-ch", 0};
dlna_profile AAC_ADTS_320 = {"AAC_ADTS_320", "audio/vnd.dlna.adts", "2-ch", 0};
dlna_profile AAC_ISO_320 = {"AAC_ISO_320", "audio/mp4", "2-ch", 0};
dlna_profile AAC_MULT5_ADTS = {"AAC_MULT5_ADTS", "audio/vnd.dlna.adts", "2-ch multi", 0};
dlna_profile AAC_MULT5_ISO = {"AAC_MULT5_ISO", "audio/mp4", "2-ch multi", 0};
dlna_profile AC3 = {"AC3", "audio/vnd.dolby.dd-raw", "2-ch multi", 0};
dlna_profile AMR_3GPP = {"AMR_3GPP", "audio/mp4", "mono", 0};
[[maybe_unused]] dlna_profile AMR_3GPP_3GPP = {"AMR_3GPP", "audio/3gpp", "mono", 0};
dlna_profile AMR_WBplus = {"AMR_WBplus", "audio/3gpp", "2-ch", 0};
dlna_profile WMABASE = {"WMABASE", "audio/x-ms-wma", "2-ch", 0};
dlna_profile WMAFULL = {"WMAFULL", "audio/x-ms-wma", "2-ch", 0};
dlna_profile WMAPRO = {"WMAPRO", "audio/x-ms-wma", "2-ch multi", 0};

const uint32_t kMp3Rates[] = {32000, 44100, 48000};
const uint32_t kMp3Bitrates[] = {32000,  40000,  48000,  56000,  64000,  80000,  96000,
                                 112000, 128000, 160000, 192000, 224000, 256000, 320000};
// No rate here is also in kMp3Rates, so a stream can match the MP3X pair or the MP3 pair but not
// both.
const uint32_t kMp3xRates[] = {16000, 22050, 24000};
const uint32_t kMp3xBitrates[] = {8000,   16000,  24000,  32000,  40000,  48000,
                                  56000,  64000,  80000,  96000,  112000, 128000,
                                  160000, 192000, 224000, 256000, 320000};
const uint32_t kAmrBitrates[] = {4750, 5150, 5900, 6700, 7400, 7950, 10200, 12200};
const uint32_t kAmrWbRates[] = {8000, 16000, 24000, 32000, 48000};

template <size_t N>
bool one_of(const uint32_t (&set)[N], uint32_t value)
{
    return std::find(std::begin(set), std::end(set), value) != std::end(set);
}

bool is_mp3_rate_pair(const psi_info* p)
{
    return one_of(kMp3Rates, p->samplerate) && one_of(kMp3Bitrates, p->abitrate);
}
bool is_mp3x_rate_pair(const psi_info* p)
{
    return one_of(kMp3xRates, p->samplerate) && one_of(kMp3xBitrates, p->abitrate);
}
bool is_amr_rate_pair(const psi_info* p)
{
    return p->samplerate == 8000 && one_of(kAmrBitrates, p->abitrate);
}
bool is_amr_wbplus_rate_pair(const psi_info* p)
{
    // The bit rate is a range here, not a list. 8000 Hz is in kAmrWbRates too, so is_amr_rate_pair
    // has to be asked first: 8000 Hz at 12200 bit/s is AMR_3GPP, while 8000 Hz at 6000 bit/s falls
    // through to AMR_WBplus.
    return one_of(kAmrWbRates, p->samplerate) && p->abitrate >= 5200 && p->abitrate <= 48000;
}

constexpr size_t kAdtsProbeBytes = 512;

// ADTS framing: a file whose container is MP4 never is ADTS, whatever its
// data holds; other AAC files are read for an ADTS header.
bool aac_is_adts(const psi_info* psi, const char* path)
{
    if (psi->mpegType == DlnaTransportType_eMp4) return false;
    uint8_t packed = 0;
    // Just the found flag counts; the packed value is dropped. A file that can't be opened, or
    // shows no header in the probed bytes, counts as not ADTS and gets an ISO name in profile_aac.
    return file_has_adts(path, &packed) != 0;
}

// AAC LC only: stereo up to 320 kbit/s and 48 kHz, or up to 5.1 channels
// (MULT5, up to 1440 kbit/s and 48 kHz); HE-AAC, LTP and more channels fit
// no name here.
dlna_profile* profile_aac(const psi_info* psi, const char* path)
{
    DMS_MSG("get_profile_audio(): AAC\n");
    const bool adts = aac_is_adts(psi, path);
    DMS_MSG(adts ? "get_profile_aac(): AAC_ADTS\n" : "get_profile_aac(): AAC_ISO\n");
    // The narrow limit goes first because stereo also passes the wider one: stereo LC at 256000
    // bit/s gets the 320 name, while at 400000 bit/s it moves on to MULT5.
    if (dmsprofile::is_aac_lc_within(psi, 2) && psi->samplerate <= 48000 &&
        psi->abitrate <= 320000)
        return adts ? &AAC_ADTS_320 : &AAC_ISO_320;
    if (dmsprofile::is_aac_lc_within(psi, 6) && psi->samplerate <= 48000 &&
        psi->abitrate <= 1440000)
        return adts ? &AAC_MULT5_ADTS : &AAC_MULT5_ISO;
    DMS_MSG("get_profile_aac(): no AAC profile fits (%u channels, %u bit/s)\n", psi->numchan,
            psi->abitrate);
    return nullptr;
}

dlna_profile* profile_wma(psi_info* psi)
{
    // This changes the caller's psi before get_wma_profile is given it, and the new audio rate
    // stays even when the container is not ASF and the result is null.
    psi->abitrate = psi->avgBitrate;
    if (psi->mpegType != DlnaTransportType_eAsf) return nullptr;
    switch (get_wma_profile(psi)) {
    case 28: return &WMABASE;
    case 29: return &WMAFULL;
    case 30: return &WMAPRO;
    default: return nullptr;
    }
}

// The index is a two-bit header field, so all four entries are needed.
const char* const kAdtsProfiles[] = {"AAC main", "AAC LC", "AAC SSR", "AAC LTP"};

}  // namespace

extern "C" int next_syncword_pos(const uint8_t* bytes, size_t length)
{
    if (!bytes) return -1;
    // Written as i + 1 < length so that a length of 0 does not wrap. A match needs twelve set bits
    // and two zero layer bits: FF F1 passes, while FF FB, an MP3 layer III header, fails because
    // FB & 06 is 02.
    for (size_t i = 0; i + 1 < length; ++i)
        if (bytes[i] == 0xFF && (bytes[i + 1] & 0xF0) == 0xF0 && (bytes[i + 1] & 0x06) == 0)
            return static_cast<int>(i);
    return -1;
}

// Found is told apart from the packed value: a real ADTS header may pack to 0.
extern "C" int adts_info_from_bytes(const uint8_t* bytes, size_t length, uint8_t* packed)
{
    int pos = next_syncword_pos(bytes, length);
    // The third byte is read below, so a syncword in the last two bytes of the buffer counts as
    // not found.
    if (pos < 0 || static_cast<size_t>(pos) + 2 >= length) {
        DMS_MSG("getAdtsInfo(): no syncword is found\n");
        return 0;
    }
    const uint8_t second = bytes[pos + 1];
    const uint8_t third = bytes[pos + 2];
    DMS_MSG("getAdtsInfo(): To sync boundary, offset=%d\n", pos);
    DMS_MSG("getAdtsInfo(): The 2nd byte(%x)\n", second);
    // Bit 6 holds the MPEG-2 flag, bits 5-4 the profile and bits 3-0 the sampling index. FF F1 50
    // gives profile 1 and index 4, packed as 0x14; with F9 as second byte it is 0x54.
    uint8_t value = 0;
    if (second & 0x08) {
        DMS_MSG("getAdtsInfo(): ID: MPEG-2\n");
        value |= 0x40;
    } else {
        DMS_MSG("getAdtsInfo(): ID: MPEG-4\n");
    }
    DMS_MSG("getAdtsInfo(): The 3rd byte(%x)\n", third);
    const int profile = third >> 6;
    DMS_MSG("getAdtsInfo(): profile: %s\n", kAdtsProfiles[profile]);
    const int index = (third >> 2) & 0x0F;
    DMS_MSG("getAdtsInfo(): samplingFreqIndex=%d\n", index);
    value |= static_cast<uint8_t>((profile << 4) | index);
    if (packed) *packed = value;
    return 1;
}

// A leading ID3v2 tag is skipped: the ADTS frames start after it.
extern "C" int file_has_adts(const char* path, uint8_t* packed)
{
    dmsprofile::FileReader file(path);
    if (!file.ok()) {
        DMS_MSG("getAdtsInfo(): Can't open filename(%s)\n", path ? path : "");
        return 0;
    }
    DMS_MSG("getAdtsInfo(): To parse the stream(%s)\n", path);
    std::string head = file.read(0, kAdtsProbeBytes);
    if (head.empty()) {
        DMS_MSG("getAdtsInfo(): Can't read filename(%s)\n", path);
        return 0;
    }
    const auto* b = reinterpret_cast<const uint8_t*>(head.data());
    if (head.size() >= 10 && memcmp(b, "ID3", 3) == 0 && ((b[6] | b[7] | b[8] | b[9]) & 0x80) == 0) {
        // The tag size is four 7-bit groups and leaves out the 10-byte tag header: size bytes 00
        // 00 02 01 mean 257, so reading resumes at 267. A size byte with its top bit set is not a
        // valid tag size, and the search then stays at the file start.
        uint64_t skip = 10 + ((uint64_t)b[6] << 21 | (uint64_t)b[7] << 14 | (uint64_t)b[8] << 7 | b[9]);
        if (b[5] & 0x10) skip += 10;  // footer
        head = file.read(skip, kAdtsProbeBytes);
        // The new read replaced the string's contents, so the old pointer may dangle and is taken
        // again. A tag that reaches past the end of the file leaves head empty, which ends as not
        // found.
        b = reinterpret_cast<const uint8_t*>(head.data());
    }
    return adts_info_from_bytes(b, head.size(), packed);
}

extern "C" int getAdtsInfo(const char* path)
{
    uint8_t packed = 0;
    // 0 stands for no header as well as for a header that packs to 0, such as FF F1 00; call
    // file_has_adts to tell them apart.
    return file_has_adts(path, &packed) ? packed : 0;
}

extern "C" dlna_profile* get_profile_audio(psi_info* psi, const char* path)
{
    switch (psi->audioCodec) {
    case DlnaAudioCodec_eMp3:
        // MP3 never ends without a profile: 22050 Hz at 64000 bit/s is MP3X, and a pair in neither
        // list, such as 44100 Hz at 187000 bit/s, is logged and still named MP3.
        if (is_mp3x_rate_pair(psi)) return &MP3X;
        if (!is_mp3_rate_pair(psi))
            DMS_MSG("get_profile_mp3(): It's not a valid MP3 file, give it a default profile-->remove this if CTT fails\n");
        return &MP3;
    case DlnaAudioCodec_eAac:
    case DlnaAudioCodec_eAacVariant4:
    case DlnaAudioCodec_eAacHe:
    case DlnaAudioCodec_eAacVariant6: return profile_aac(psi, path);
    case DlnaAudioCodec_eAc3:
        if ((psi->samplerate == 32000 || psi->samplerate == 44100 || psi->samplerate == 48000) &&
            psi->abitrate >= 32000 && psi->abitrate <= 640000)
            return &AC3;
        return nullptr;
    case DlnaAudioCodec_eWma:
    case DlnaAudioCodec_eWmaPro: return profile_wma(psi);
    case DlnaAudioCodec_eAmr:
        if (is_amr_rate_pair(psi)) return &AMR_3GPP;
        if (is_amr_wbplus_rate_pair(psi)) return &AMR_WBplus;
        return nullptr;
    default:
        DMS_MSG("get_profile_audio(): not supported codec(%d)\n", psi->audioCodec);
        return nullptr;
    }
}
