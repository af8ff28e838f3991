/* The server's codec and transport numbers turned into the media platform's
 * numbers: MPEG stream_type codes for codecs (private codes where MPEG has
 * none) and the platform's own container list. Unknown numbers give 0. */
#include <cstddef>

#include "dlna_stream.h"

namespace {

// Each table pairs a number from the server's side with the platform's, and the three exported
// functions at the end each hand their own table to the shared lookup. The tables are constant, so
// calls share no changing state and may come in any order. No table has 0 as a target, so a result
// of 0 can only mean that the number is not listed.
struct Pair {
    uint32_t from, to;
};

const Pair kVideo[] = {
    {DlnaVideoCodec_eMpeg2, 0x02}, {DlnaVideoCodec_eMpeg4Part2, 0x10}, {DlnaVideoCodec_eH263, 0xA0},
    {DlnaVideoCodec_eH264, 0x1B},  {DLNA_VIDEO_CODEC_WMV, 0xA1},       {DLNA_VIDEO_CODEC_VC1, 0xEA},
    {DLNA_VIDEO_CODEC_HEVC, 0x24}, {DLNA_VIDEO_CODEC_MJPEG, 0xA2},
};

// Several sources may share one target: plain AAC, HE-AAC and variant 6 all give 0x0F, while
// variant 4 gives 0x11, so the mapping cannot be reversed.
const Pair kAudio[] = {
    {DlnaAudioCodec_eMpeg, 0x03},     {DlnaAudioCodec_eMp3, 0x04},        {DlnaAudioCodec_eAac, 0x0F},
    {DlnaAudioCodec_eAacVariant4, 0x11}, {DlnaAudioCodec_eAacHe, 0x0F},  {DlnaAudioCodec_eAacVariant6, 0x0F},
    {DlnaAudioCodec_eAc3, 0x81},      {DlnaAudioCodec_eAc3Plus, 0x87},    {DlnaAudioCodec_eLpcmDvd, 0x83},
    {DlnaAudioCodec_eWma, 0xA3},      {DlnaAudioCodec_eWmaPro, 0xA4},     {DlnaAudioCodec_ePcm, 0x80},
    {DlnaAudioCodec_eAmr, 0xA5},      {DLNA_AUDIO_CODEC_DTS, 0x82},
};

const Pair kTransport[] = {
    {DlnaTransportType_eEs, 1},   {DlnaTransportType_eTs, 2},    {DlnaTransportType_eVob, 3},
    {DlnaTransportType_eMpeg2Pes, 3}, {DlnaTransportType_eAsf, 4}, {DlnaTransportType_eAvi, 5},
    {DlnaTransportType_eMp4, 6},  {DlnaTransportType_emkv, 7},   {DlnaTransportType_eWav, 8},
    {DlnaTransportType_PNG, 9},   {DlnaTransportType_JPEG, 10},  {DlnaTransportType_eTsTimestamped, 2},
};

template <size_t N>
uint32_t lookup(const Pair (&table)[N], uint32_t n)
{
    // The first match wins, so a second row for the same source number would have no effect.
    for (const Pair& p : table)
        if (p.from == n) return p.to;
    return 0;
}

}  // namespace

extern "C" uint32_t DlnaToTavrinVideoCodec(uint32_t codec) { return lookup(kVideo, codec); }
extern "C" uint32_t DlnaToTavrinAudioCodec(uint32_t codec) { return lookup(kAudio, codec); }
extern "C" uint32_t DlnaToTavrinTransportType(uint32_t type) { return lookup(kTransport, type); }
