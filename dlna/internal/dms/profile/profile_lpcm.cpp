// LPCM and WAV profiles. Their MIME text depends on the file (rate and
// channels), so each (record, MIME) pair is made once, under a lock, and kept
// for the life of the process: a pointer held by an item never changes.
#include <stdio.h>
#include <string.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include "dms_msg.h"
#include "profile_common.h"

namespace {

const dlna_profile LPCM_2CH = {"LPCM", nullptr, "2-ch", 0};
const dlna_profile LPCM_MONO = {"LPCM", nullptr, "mono", 0};
const dlna_profile WAV_2CH = {"", nullptr, "2-ch", 0};
const dlna_profile WAV_MONO = {"", nullptr, "mono", 0};

struct Interned {
    std::string mime;
    dlna_profile profile;
};

std::mutex g_intern_lock;
std::map<std::pair<const dlna_profile*, std::string>, std::unique_ptr<Interned>>* g_interned;

// The record like base, with mime as its MIME text; never freed.
dlna_profile* intern(const dlna_profile* base, const std::string& mime)
{
    std::lock_guard<std::mutex> hold(g_intern_lock);
    if (!g_interned)  // left allocated at exit: handed-out records stay valid
        g_interned = new std::map<std::pair<const dlna_profile*, std::string>,
                                  std::unique_ptr<Interned>>();
    auto& slot = (*g_interned)[{base, mime}];
    if (!slot) {
        slot = std::make_unique<Interned>();
        slot->mime = mime;
        slot->profile = *base;
        slot->profile.mime = slot->mime.c_str();
    }
    return &slot->profile;
}

dlna_profile* lpcm_record(uint32_t rate, uint32_t channels)
{
    char mime[128];
    snprintf(mime, sizeof mime, "%s;rate=%d;channels=%d", "audio/L16", static_cast<int>(rate),
             static_cast<int>(channels));
    return intern(channels == 1 ? &LPCM_MONO : &LPCM_2CH, mime);
}

struct LpcmName {
    const char* short_name;
    const char* long_name;
    uint32_t rate;
    uint32_t channels;
};

const LpcmName kLpcmNames[] = {{"B-LPCM-1", "B-LPCM-L-01", 44100, 1},
                               {"B-LPCM-2", "B-LPCM-L-02", 44100, 2},
                               {"B-LPCM-3", "B-LPCM-L-03", 48000, 1},
                               {"B-LPCM-4", "B-LPCM-L-04", 48000, 2}};

}  // namespace

extern "C" dlna_profile* get_profile_lpcm(const char* path)
{
    uint32_t rate = 44100, channels = 2;
    for (const LpcmName& name : kLpcmNames)
        if (path && (strstr(path, name.short_name) || strstr(path, name.long_name))) {
            rate = name.rate;
            channels = name.channels;
            break;
        }
    DMS_MSG("get_profile_lpcm(CTT_TEST): uses PCM MIME\n");
    return lpcm_record(rate, channels);
}

extern "C" dlna_profile* get_profile_wave(psi_info* psi)
{
    if (psi->audioCodec != DlnaAudioCodec_ePcm) return nullptr;
    if (!dmsprofile::ctt_test_mode()) {
        DMS_MSG("get_profile_wave(!CTT_TEST): use WAV MIME\n");
        return intern(psi->numchan == 1 ? &WAV_MONO : &WAV_2CH, "audio/wav");
    }
    DMS_MSG("get_profile_wave(CTT_TEST): WAV uses PCM MIME\n");
    return lpcm_record(psi->samplerate, psi->numchan);
}
