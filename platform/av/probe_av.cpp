/* The stream probe: opens a media file with libavformat and fills the psi_info
 * record (transport, codec numbers, picture size, rates, duration, play speeds)
 * with a bounded probe, so that one file costs milliseconds and never hangs. */
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <sys/stat.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

#include "dlna_stream.h"
#include "av_entry.h"
#include "stream_internal.h"

namespace dlna {
namespace {

using Clock = std::chrono::steady_clock;

// Past this the probe gives up: libavformat is asked to stop at its next read.
constexpr auto kProbeDeadline = std::chrono::seconds(5);
// The MPEG-1/2 video header's "variable rate" marker read as a rate.
constexpr int64_t kBogusMpegRate = 0x3FFFF * 400LL;

struct FormatCloser {
    void operator()(AVFormatContext* ic) const { avformat_close_input(&ic); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;

int deadline_passed(void* opaque)
{
    return Clock::now() > *static_cast<Clock::time_point*>(opaque) ? 1 : 0;
}

struct TransportName {
    const char* name;
    uint32_t type;
};

const TransportName kTransports[] = {
    {"mpegts", DlnaTransportType_eTs},        {"mpeg", DlnaTransportType_eVob},
    {"asf", DlnaTransportType_eAsf},          {"avi", DlnaTransportType_eAvi},
    {"mov,mp4,m4a,3gp,3g2,mj2", DlnaTransportType_eMp4},
    {"matroska,webm", DlnaTransportType_emkv}, {"wav", DlnaTransportType_eWav},
    {"mp3", DlnaTransportType_eEs},           {"aac", DlnaTransportType_eEs},
    {"ac3", DlnaTransportType_eEs},           {"eac3", DlnaTransportType_eEs},
    {"mpegvideo", DlnaTransportType_eEs},
    {"h264", DlnaTransportType_eEs},          {"m4v", DlnaTransportType_eEs},
    {"amr", DlnaTransportType_eEs},           {"flac", DlnaTransportType_eEs},
    {"dts", DlnaTransportType_eEs},           {"mp2", DlnaTransportType_eEs},
};

uint32_t transport_of(const char* name)
{
    for (const auto& t : kTransports)
        if (strcmp(t.name, name) == 0) return t.type;
    return DlnaTransportType_eUnknown;
}

struct CodecNumber {
    AVCodecID id;
    uint32_t number;
};

const CodecNumber kVideoCodecs[] = {
    {AV_CODEC_ID_MPEG1VIDEO, DlnaVideoCodec_eMpeg2}, {AV_CODEC_ID_MPEG2VIDEO, DlnaVideoCodec_eMpeg2},
    {AV_CODEC_ID_MPEG4, DlnaVideoCodec_eMpeg4Part2}, {AV_CODEC_ID_H263, DlnaVideoCodec_eH263},
    {AV_CODEC_ID_H264, DlnaVideoCodec_eH264},        {AV_CODEC_ID_WMV1, DLNA_VIDEO_CODEC_WMV},
    {AV_CODEC_ID_WMV2, DLNA_VIDEO_CODEC_WMV},        {AV_CODEC_ID_WMV3, DLNA_VIDEO_CODEC_WMV},
    {AV_CODEC_ID_VC1, DLNA_VIDEO_CODEC_VC1},         {AV_CODEC_ID_HEVC, DLNA_VIDEO_CODEC_HEVC},
    {AV_CODEC_ID_MJPEG, DLNA_VIDEO_CODEC_MJPEG},
};

const CodecNumber kAudioCodecs[] = {
    {AV_CODEC_ID_MP1, DlnaAudioCodec_eMpeg},   {AV_CODEC_ID_MP2, DlnaAudioCodec_eMpeg},
    {AV_CODEC_ID_MP3, DlnaAudioCodec_eMp3},    {AV_CODEC_ID_AAC, DlnaAudioCodec_eAac},
    {AV_CODEC_ID_AAC_LATM, DlnaAudioCodec_eAacVariant4}, {AV_CODEC_ID_AC3, DlnaAudioCodec_eAc3},
    {AV_CODEC_ID_EAC3, DlnaAudioCodec_eAc3Plus}, {AV_CODEC_ID_PCM_DVD, DlnaAudioCodec_eLpcmDvd},
    {AV_CODEC_ID_WMAV1, DlnaAudioCodec_eWma},  {AV_CODEC_ID_WMAV2, DlnaAudioCodec_eWma},
    {AV_CODEC_ID_WMAPRO, DlnaAudioCodec_eWmaPro}, {AV_CODEC_ID_PCM_S16LE, DlnaAudioCodec_ePcm},
    {AV_CODEC_ID_PCM_S16BE, DlnaAudioCodec_ePcm}, {AV_CODEC_ID_PCM_S24LE, DlnaAudioCodec_ePcm},
    {AV_CODEC_ID_PCM_U8, DlnaAudioCodec_ePcm}, {AV_CODEC_ID_AMR_NB, DlnaAudioCodec_eAmr},
    {AV_CODEC_ID_AMR_WB, DlnaAudioCodec_eAmr}, {AV_CODEC_ID_DTS, DLNA_AUDIO_CODEC_DTS},
    {AV_CODEC_ID_VORBIS, DLNA_AUDIO_CODEC_VORBIS}, {AV_CODEC_ID_FLAC, DLNA_AUDIO_CODEC_FLAC},
    {AV_CODEC_ID_OPUS, DLNA_AUDIO_CODEC_OPUS},
};

uint32_t codec_number(const CodecNumber* table, size_t n, AVCodecID id, uint32_t other)
{
    for (size_t i = 0; i < n; ++i)
        if (table[i].id == id) return table[i].number;
    return id == AV_CODEC_ID_NONE ? 0 : other;
}

uint32_t stream_rate(int64_t rate)
{
    if (rate <= 0 || rate >= kBogusMpegRate || rate > UINT32_MAX) return 0;
    return static_cast<uint32_t>(rate);
}

// First bytes say whether a transport stream has 192-byte time-stamped packets.
bool is_timestamped_ts(const std::string& path)
{
    unsigned char b[392];
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    size_t n = fread(b, 1, sizeof b, f);
    fclose(f);
    return n == sizeof b && b[4] == 0x47 && b[196] == 0x47 && b[388] == 0x47 && b[0] != 0x47;
}

// Play time in AV_TIME_BASE units from the container or its longest stream.
int64_t header_duration(const AVFormatContext* ic)
{
    if (ic->duration > 0) return ic->duration;
    int64_t best = 0;
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
        const AVStream* st = ic->streams[i];
        if (st->duration > 0 && st->duration != AV_NOPTS_VALUE)
            best = std::max(best, av_rescale_q(st->duration, st->time_base, AV_TIME_BASE_Q));
    }
    return best;
}

// Every stream has what the record needs, so no frames must be read.
bool header_is_enough(const AVFormatContext* ic)
{
    if (header_duration(ic) <= 0) return false;
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
        const AVCodecParameters* p = ic->streams[i]->codecpar;
        if (p->codec_id == AV_CODEC_ID_NONE) return false;
        const AVStream* st = ic->streams[i];
        bool rate = st->avg_frame_rate.num > 0 || st->r_frame_rate.num > 0;
        if (p->codec_type == AVMEDIA_TYPE_VIDEO && (p->width == 0 || p->height == 0 || !rate))
            return false;
        if (p->codec_type == AVMEDIA_TYPE_AUDIO && (p->sample_rate == 0 || p->ch_layout.nb_channels == 0))
            return false;
    }
    return ic->nb_streams > 0;
}

FormatPtr open_media(const std::string& path, Clock::time_point* deadline)
{
    quiet_libav();
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) return nullptr;
    raw->interrupt_callback.callback = deadline_passed;
    raw->interrupt_callback.opaque = deadline;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "probesize", "262144", 0);
    av_dict_set(&opts, "analyzeduration", "1000000", 0);
    int rc = avformat_open_input(&raw, path.c_str(), nullptr, &opts);
    av_dict_free(&opts);
    if (rc < 0) return nullptr;  // raw was freed by avformat_open_input
    return FormatPtr(raw);
}

// H.264 profile_idc and level_idc from the decoder configuration: an avcC
// record (MP4, Matroska) or the first sequence parameter set of an Annex B
// stream (transport streams); false when neither is there.
bool h264_profile_from_extradata(const AVCodecParameters* p, uint8_t* profile, uint8_t* level)
{
    const uint8_t* d = p->extradata;
    int n = p->extradata_size;
    if (!d || n < 4) return false;
    if (d[0] == 1) {
        *profile = d[1];
        *level = d[3];
        return true;
    }
    for (int i = 0; i + 6 < n; ++i)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && (d[i + 3] & 0x1F) == 7) {
            *profile = d[i + 4];
            *level = d[i + 6];
            return true;
        }
    return false;
}

// Profile and level as the codec numbers them, and the codec's own kind
// where one psi_info number covers several (MPEG-1 under MPEG-2, WMV 7/8).
void fill_video_profile(const AVCodecParameters* p, psi_info* psi)
{
    uint8_t profile = 0, level = 0;
    bool known = false;
    if (p->codec_id == AV_CODEC_ID_H264) known = h264_profile_from_extradata(p, &profile, &level);
    if (!known && p->profile != FF_PROFILE_UNKNOWN && p->profile >= 0) {
        profile = static_cast<uint8_t>(p->profile & 0xFF);  // drops the H.264 constraint bits
        level = static_cast<uint8_t>(p->level > 0 ? p->level : 0);
        known = true;
    }
    psi->videoProfile = profile;
    psi->videoLevel = level;
    if (known) psi->videoFlags |= PSI_VIDEO_PROFILE_READ;
    if (p->codec_id == AV_CODEC_ID_MPEG1VIDEO) psi->videoFlags |= PSI_VIDEO_MPEG1;
    if (p->codec_id == AV_CODEC_ID_WMV1 || p->codec_id == AV_CODEC_ID_WMV2)
        psi->videoFlags |= PSI_VIDEO_WMV_PRE9;
}

// AAC object type (from the stream's profile, else its AudioSpecificConfig)
// or the MPEG audio layer; 0 when not known.
uint8_t audio_profile(const AVCodecParameters* p)
{
    switch (p->codec_id) {
    case AV_CODEC_ID_MP1: return 1;
    case AV_CODEC_ID_MP2: return 2;
    case AV_CODEC_ID_MP3: return 3;
    case AV_CODEC_ID_AAC:
        if (p->profile != FF_PROFILE_UNKNOWN && p->profile >= 0 && p->profile < 64)
            return static_cast<uint8_t>(p->profile + 1);
        if (p->extradata && p->extradata_size >= 1 && (p->extradata[0] >> 3) != 31)
            return static_cast<uint8_t>(p->extradata[0] >> 3);
        return 0;
    default: return 0;
    }
}

// 3GPP and 3GPP2 files share the MP4 demuxer: their major brand tells them apart.
uint8_t container_brand(const AVFormatContext* ic)
{
    const AVDictionaryEntry* e = av_dict_get(ic->metadata, "major_brand", nullptr, 0);
    if (!e || !e->value) return PSI_BRAND_NONE;
    if (strncmp(e->value, "3gp", 3) == 0) return PSI_BRAND_3GPP;
    if (strncmp(e->value, "3g2", 3) == 0) return PSI_BRAND_3GPP2;
    return PSI_BRAND_NONE;
}

void fill_video(const AVStream* st, psi_info* psi)
{
    const AVCodecParameters* p = st->codecpar;
    psi->videoCodec = codec_number(kVideoCodecs, std::size(kVideoCodecs), p->codec_id,
                                   DLNA_VIDEO_CODEC_OTHER);
    psi->videoPid = static_cast<uint32_t>(st->id);
    psi->videoWidth = static_cast<uint16_t>(p->width);
    psi->videoHeight = static_cast<uint16_t>(p->height);
    AVRational fr = st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0 ? st->avg_frame_rate
                                                                             : st->r_frame_rate;
    if (fr.num > 0 && fr.den > 0) psi->framerate = static_cast<float>(av_q2d(fr));
    // 0 when the container states no video rate (transport streams): the
    // profile rules then derive it from the total and the audio rate.
    psi->vbitrate = stream_rate(p->bit_rate);
    if (st->start_time != AV_NOPTS_VALUE)
        psi->firstPts = static_cast<uint32_t>(av_rescale_q(st->start_time, st->time_base, {1, 90000}));
    fill_video_profile(p, psi);
}

void fill_audio(const AVStream* st, psi_info* psi)
{
    const AVCodecParameters* p = st->codecpar;
    psi->audioCodec = codec_number(kAudioCodecs, std::size(kAudioCodecs), p->codec_id,
                                   DLNA_AUDIO_CODEC_OTHER);
    if (p->codec_id == AV_CODEC_ID_AAC &&
        (p->profile == FF_PROFILE_AAC_HE || p->profile == FF_PROFILE_AAC_HE_V2))
        psi->audioCodec = DlnaAudioCodec_eAacHe;
    psi->audioProfile = audio_profile(p);
    psi->audioPid = static_cast<uint32_t>(st->id);
    psi->samplerate = static_cast<uint32_t>(p->sample_rate > 0 ? p->sample_rate : 0);
    psi->numchan = static_cast<uint32_t>(p->ch_layout.nb_channels > 0 ? p->ch_layout.nb_channels : 0);
    psi->abitrate = stream_rate(p->bit_rate);
    // Only uncompressed samples have a rate that follows from their format; a
    // compressed stream whose header gives no rate stays 0 (unknown).
    if (int bits = av_get_bits_per_sample(p->codec_id); !psi->abitrate && bits > 0)
        psi->abitrate = stream_rate(int64_t(p->sample_rate) * p->ch_layout.nb_channels * bits);
}

void fill_streams(const AVFormatContext* ic, psi_info* psi)
{
    int v = av_find_best_stream(const_cast<AVFormatContext*>(ic), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    int a = av_find_best_stream(const_cast<AVFormatContext*>(ic), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (v >= 0 && (ic->streams[v]->disposition & AV_DISPOSITION_ATTACHED_PIC)) v = -1;
    if (v >= 0) fill_video(ic->streams[v], psi);
    if (a >= 0) fill_audio(ic->streams[a], psi);
    if (ic->nb_programs > 0) {
        psi->pmtPid = static_cast<uint32_t>(ic->programs[0]->pmt_pid > 0 ? ic->programs[0]->pmt_pid : 0);
        psi->pcrPid = static_cast<uint32_t>(ic->programs[0]->pcr_pid > 0 ? ic->programs[0]->pcr_pid : 0);
    }
}

void fill_timing(const AVFormatContext* ic, uint64_t size, psi_info* psi)
{
    if (int64_t d = header_duration(ic); d > 0) {
        int64_t ms = d / 1000;
        psi->duration = ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
    }
    psi->avgBitrate = stream_rate(ic->bit_rate);
    if (!psi->avgBitrate && psi->duration)
        psi->avgBitrate = stream_rate(static_cast<int64_t>(size * 8000 / psi->duration));
}

}  // namespace

void quiet_libav()
{
    // Scans meet many files that are not media: the library's messages about
    // them would only flood standard error.
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_FATAL); });
}

// The streams of the file at path; psi holds its size and is known to be no
// picture (the platform layer's probe front).
bool av_probe_streams(const std::string& path, psi_info* psi)
{
    auto deadline = Clock::now() + kProbeDeadline;
    FormatPtr ic = open_media(path, &deadline);
    if (!ic) return false;
    if (!header_is_enough(ic.get())) {
        AVDictionary** none = nullptr;
        if (avformat_find_stream_info(ic.get(), none) < 0) return false;
    }
    fill_streams(ic.get(), psi);
    if (!psi->videoCodec && !psi->audioCodec) {
        uint64_t len = psi->contentLength;
        memset(psi, 0, sizeof *psi);
        psi->contentLength = len;
        return false;
    }
    psi->mpegType = transport_of(ic->iformat->name);
    if (psi->mpegType == DlnaTransportType_eMp4) psi->containerBrand = container_brand(ic.get());
    if (psi->mpegType == DlnaTransportType_eTs) psi->tstampEnabled = is_timestamped_ts(path) ? 1 : 0;
    fill_timing(ic.get(), psi->contentLength, psi);
    // No trick play: normal speed is offered where a time maps to a byte.
    if (psi->duration > 0 && psi->mpegType != DlnaTransportType_eUnknown) {
        psi->numSpeeds = 1;
        psi->playSpeeds[0] = 1;
    }
    psi->endFileOffset = static_cast<int64_t>(psi->contentLength) - 1;
    psi->psiValid = 1;
    return true;
}

}  // namespace dlna
