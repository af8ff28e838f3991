/* Picture stream information built by the streaming service from the file
 * itself, and the parse of a transcode setting text into the service's
 * codec, transport and picture-size numbers. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "dirdbase_scan.h"
#include "dms_msg.h"

// Has the streaming service build a picture's stream information from its file, and turns a
// transcode setting text into the numbers that service works with. The picture result is built in
// a local record and copied to psi on success, so a failure leaves the caller's record as it was.
// For the text, get_xcodePsi sets default codecs, lets split_words cut the text into words, then
// passes each key that is_known_key accepts, with the word after it, to apply_pair, which writes
// through the output pointers.
extern "C" int get_photo_psi_info(const char* dir, cds_object* item, psi_info* psi)
{
    if (!item || !psi) return 0;
    psi_info built;
    memset(&built, 0, sizeof built);
    if (DlnaSessionBuildInvalidPsiInfo(dir, item->file_info.fullpath, &built) != 0) {
        printf("get_photo_psi_info():Internal Error: Failed to build PSI info for a file\n");
        return 0;
    }
    *psi = built;
    return 1;
}

// Splits on tab, newline, carriage return, '=' and ';' alike, so keys and values come out in one
// flat list: "OutWidth=1280;OutHeight=720" gives four words. A space does not separate. NULL gives
// an empty list.
static std::vector<std::string> split_words(const char* text)
{
    std::string copy(text ? text : "");
    if (copy.size() > 255) copy.resize(255);
    std::vector<std::string> words;
    size_t at = 0;
    while (at < copy.size()) {
        size_t end = copy.find_first_of("\t\n\r=;", at);
        if (end == std::string::npos) end = copy.size();
        // Neighbouring separators make end equal to at, and nothing is stored, so the list holds
        // no empty words.
        if (end > at) words.push_back(copy.substr(at, end - at));
        at = end + 1;
    }
    return words;
}

// Reads the leading decimal digits and ignores what follows, so "720p" gives 720; text without
// leading digits gives 0.
static uint32_t leading_number(const std::string& s) { return (uint32_t)strtoul(s.c_str(), nullptr, 10); }

/* One key and its value; false when the key takes no value (unknown key). */
static bool apply_pair(const std::string& key, const std::string& value, uint32_t* ac,
                       uint32_t* vc, uint32_t* w, uint32_t* h)
{
    if (key == "OutVideoCodec") {
        // A value that is not supported is logged and leaves the default that get_xcodePsi stored
        // before the walk; the pair still counts as handled.
        if (value == "H264") *vc = DlnaToTavrinVideoCodec(5);
        else if (value == "MPEG") *vc = DlnaToTavrinVideoCodec(2);
        else DMS_MSG("get_xcodePsi(): Video encoding(%s) is not supported!\n", value.c_str());
    } else if (key == "OutWidth") {
        *w = leading_number(value);
    } else if (key == "OutHeight") {
        *h = leading_number(value);
    } else if (key == "OutAudioCodec") {
        if (value == "AAC") *ac = DlnaToTavrinAudioCodec(3);
        else if (value == "MPEG") *ac = DlnaToTavrinAudioCodec(1);
        else DMS_MSG("get_xcodePsi(): Audio encoding(%s) is not supported!\n", value.c_str());
    } else if (key == "TransportBitrate") {
        DMS_MSG("get_xcodePsi(): No need to translate TransportBitrate(%s)\n", value.c_str());
    } else if (key == "OutFrameRate") {
        DMS_MSG("get_xcodePsi(): No need to translate OutFrameRate(%s)\n", value.c_str());
    } else {
        return false;
    }
    return true;
}

// Must list the same keys as apply_pair: a key missing here does not reach it, and its value would
// be tested as a key in turn.
static bool is_known_key(const std::string& key)
{
    return key == "OutVideoCodec" || key == "OutWidth" || key == "OutHeight" ||
           key == "OutAudioCodec" || key == "TransportBitrate" || key == "OutFrameRate";
}

extern "C" void get_xcodePsi(const char* text, uint32_t* audio_codec, uint32_t* video_codec,
                             uint32_t* mpeg_type, uint32_t* width, uint32_t* height)
{
    // Stands in for the output pointers a caller leaves NULL, so the code below can write without
    // testing each one.
    uint32_t scratch[5] = {0, 0, 0, 0, 0};
    uint32_t* ac = audio_codec ? audio_codec : &scratch[0];
    uint32_t* vc = video_codec ? video_codec : &scratch[1];
    uint32_t* mt = mpeg_type ? mpeg_type : &scratch[2];
    uint32_t* w = width ? width : &scratch[3];
    uint32_t* h = height ? height : &scratch[4];
    *vc = DlnaToTavrinVideoCodec(5);
    *ac = DlnaToTavrinAudioCodec(3);
    DMS_MSG("get_xcodePsi(): %s\n", text ? text : "");
    std::vector<std::string> words = split_words(text);
    // Without the leading marker the two codecs keep their defaults, while the transport type and
    // the sizes stay as the caller passed them.
    if (words.empty() || words[0].rfind("TranscodeEnabled", 0) != 0) {
        DMS_MSG("get_xcodePsi(): The first word(%s) must begin with TranscodeEnabled!\n",
                words.empty() ? "" : words[0].c_str());
    } else {
        size_t i = 1;
        if (i < words.size()) DMS_MSG("get_xcodePsi(): To parse %s params\n", words[i++].c_str());
        while (i < words.size()) {
            const std::string& key = words[i];
            if (!is_known_key(key)) {
                printf("get_xcodePsi(): This(%s) is not supported!!!\n", key.c_str());
                // Steps over the key alone, so its value is the next word to be tested as a key.
                ++i;
                continue;
            }
            // A known key at the very end has no value; the walk stops there and the transport
            // type is still set.
            if (i + 1 >= words.size()) break;
            apply_pair(key, words[i + 1], ac, vc, w, h);
            i += 2;
        }
        *mt = DlnaToTavrinTransportType(2);
    }
    DMS_MSG("get_xcodePsi(): audioCodec(%d),  videoCodec(%d),  mpegType(%d),  videoWidth(%d),  "
            "videoHeight(%d)\n", *ac, *vc, *mt, *w, *h);
}
