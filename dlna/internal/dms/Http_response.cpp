/* The response header block of a media item: MIME type, length or range,
 * the DLNA transfer fields, the stream-information extension lines, content
 * features and the date, each line kept whole within the 4096-byte block. */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "Http_block.h"
#include "Http_internal.h"
#include "dms_msg.h"
#include "dms_profiles.h"
#include "dlna_stream.h"
#include "vupnp.h"

namespace {

// Builds the header block sent ahead of a media item's body. build_media_headers drives it: type
// and server first, then the length lines for a file item, the DLNA transfer lines, the stream and
// feature lines, and last the date with the empty line. Both append routes, the printf-style one
// and BlockAppend, share one running count of used bytes, so a step starts where the one before it
// stopped. The length step must come before the transfer step, because it fills in the byte
// offsets that the time-seek line prints. A result other than 200 leaves the block unfinished.
constexpr uint32_t kLinkProtection = 0x00010000u;
// Room kept at the end of a block for the date line and the empty line.
constexpr int kDateRoom = 64;

// One transfer mode: its spelling in the answer, the bit an item must carry in DlnaFlags to offer
// it, and the QoS class put on the socket once it is accepted.
struct Mode {
    const char* name;
    uint32_t flag;
    int qos;
};
const Mode kModes[] = {{"Streaming", 0x01000000u, DLNA_QOS_STREAMING},
                       {"Interactive", 0x00800000u, DLNA_QOS_INTERACTIVE},
                       {"Background", 0x00400000u, DLNA_QOS_BACKGROUND}};

// Formats at the end of the block and moves the count on only when the text and its terminator
// both fit. With 10 bytes of room, 9 characters go in; a text of 10 makes n equal room and is
// refused with -1.
int vappend(char* block, int cap, int* used, const char* fmt, va_list ap)
{
    int room = cap - *used;
    // One byte of room holds just the terminator, so there is nothing to gain from formatting.
    if (room <= 1) return -1;
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(block + *used, static_cast<size_t>(room), fmt, copy);
    va_end(copy);
    if (n < 0 || n >= room) {
        // vsnprintf has already written a cut-off piece here; putting the terminator back at the
        // old end removes it, and the count still matches the text.
        block[*used] = '\0';  // a line that does not fit is left out whole
        return -1;
    }
    *used += n;
    return 0;
}

int append(char* block, int cap, int* used, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
int append(char* block, int cap, int* used, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = vappend(block, cap, used, fmt, ap);
    va_end(ap);
    return r;
}

// Writes a fraction such as "1/2" when the denominator is above 1, otherwise the plain number; a
// denominator of 0 or 1 therefore gives "2", not "2/1". The result points into the caller's buffer
// and lives no longer than that.
const char* speed_text(const TimeRangeRecord* tr, char* out, size_t cap)
{
    if (tr->playSpeedDen > 1)
        snprintf(out, cap, "%d/%d", tr->playSpeed, tr->playSpeedDen);
    else
        snprintf(out, cap, "%d", tr->playSpeed);
    return out;
}

// Checks the requested mode against the item, echoes it and sets the socket's QoS. No header means
// 200 with no line written and the QoS left alone; a known mode the item lacks gives 406, an
// unknown one 400.
int transfer_mode(HttpContext* ctx, cds_object* item, char* buf, int cap, int* used)
{
    const char* mode = Http_GetHeaderValue(ctx, "transferMode.dlna.org");
    if (!mode) return 200;
    for (const Mode& m : kModes) {
        if (strcasecmp(mode, m.name) != 0) continue;
        if (!(item->dlna_info.DlnaFlags & m.flag)) {
            DMS_MSG("HttpProcessDLNAFileds():%s Transfer Mode Not Supported", m.name);
            return 406;
        }
        // The name comes from the table, not from the request, so "streaming" in any letter case
        // is answered as "Streaming".
        append(buf, cap, used, "transferMode.dlna.org: %s\r\n", m.name);
        set_dlna_qos(ctx->socket, m.qos);
        return 200;
    }
    DMS_MSG("HttpProcessDLNAFileds():Invalid Transfer Mode In Request");
    return 400;
}

}  // namespace

extern "C" {

// Appends one formatted piece while holding back the room for the date. The block must be
// HTTP_HEADER_BLOCK bytes long; at 4096 bytes the text stops at 4031 characters plus the
// terminator. The caller then ends the block itself with the full size, as SendHtmlFile does.
int http_block_append(char* block, int* used, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = vappend(block, HTTP_HEADER_BLOCK - kDateRoom, used, fmt, ap);
    va_end(ap);
    return r;
}

// Writes the DLNA transfer lines into the buffer and reports their length through written. On a
// refusal the buffer may already hold some lines, but written stays 0, so a caller must go by the
// return value. The record has to be valid whenever byteRangeServed is not 1, since the speed and
// time-seek lines read it.
int HttpProcessDLNAFileds(HttpContext* ctx, cds_object* item, char* buf, int capacity, int* written,
                          TimeRangeRecord* record, int byteRangeServed)
{
    int used = 0;
    if (written) *written = 0;
    if (!item || !buf || capacity <= 0) return 400;
    buf[0] = '\0';
    DMS_MSG("HttpProcessDLNAFileds():\n");
    if (Http_GetHeaderValue(ctx, "Background")) DMS_MSG("HttpProcessDLNAFileds(): Background\n");
    if (Http_GetHeaderValue(ctx, "Interactive")) DMS_MSG("HttpProcessDLNAFileds(): Interactive\n");
    // A header actually named "Streaming" is refused, whereas "Background" and "Interactive" as
    // header names are just logged. The mode proper is read from transferMode.dlna.org further
    // down.
    if (Http_GetHeaderValue(ctx, "Streaming")) {
        printf("HttpProcessDLNAFileds(): UnKnown Header Requests\n");
        return 400;
    }
    if (Http_GetHeaderValue(ctx, "realTimeInfo.dlna.org")) {
        const char* mode = Http_GetHeaderValue(ctx, "transferMode.dlna.org");
        // Real-time information does not go together with an interactive transfer, so the pair is
        // refused before a line is written.
        if (mode && strcasecmp(mode, "Interactive") == 0) return 400;
        DMS_MSG("HttpProcessDLNAFileds():realTimeInfo.dlna.org Header Requests\n");
        append(buf, capacity, &used, "realTimeInfo.dlna.org: DLNA.ORG_TLAG=*\r\n");
    }
    // Once a byte range is being served, the speed and time-seek headers are passed over: the
    // answer then describes its extent by Content-Range alone.
    if (byteRangeServed != 1) {
        DMS_MSG("HttpProcessDLNAFileds(): To process Range field...\n");
        if (Http_GetHeaderValue(ctx, "PlaySpeed.dlna.org")) {
            if (record->playSpeed == 0) return 400;
            char sp[32];
            append(buf, capacity, &used, "PlaySpeed.dlna.org: speed=%s\r\n", speed_text(record, sp, sizeof sp));
        }
        if (Http_GetHeaderValue(ctx, "TimeSeekRange.dlna.org")) {
            DMS_MSG("HttpProcessDLNAFileds(): To support TimeSeekRange.dlna.org field...\n");
            // The offsets come from the record, which length_lines has brought up to date for a
            // file item with valid stream information; the total after the slash is the size of
            // the whole item.
            append(buf, capacity, &used, "TimeSeekRange.dlna.org: npt=%s-%s/%s bytes=%llu-%llu/%llu\r\n",
                   record->startNpt, record->endNpt, item->file_info.itemDurationString,
                   (unsigned long long)record->beginOffset, (unsigned long long)record->endOffset,
                   (unsigned long long)item->file_info.itemSize);
        }
    }
    int r = transfer_mode(ctx, item, buf, capacity, &used);
    if (r != 200) return r;
    if (Http_GetHeaderValue(ctx, "pragma")) DMS_MSG("HttpProcessDLNAFileds(): pragma received\n");
    if (item->dlna_info.DlnaFlags & kLinkProtection) {
        if (Http_GetHeaderValue(ctx, "Range.dtcp.com"))
            DMS_MSG("HttpProcessDLNAFileds():cleartextbyte-range received\n");
        append(buf, capacity, &used, "Pragma: no-cache\r\n");
        append(buf, capacity, &used, "Cache-control: no-cache\r\n");
    }
    if (written) *written = used;
    return 200;
}

}  // extern "C"

namespace dmshttp {
namespace {

// One append to a media block, within the room the date line leaves.
BlockAppend line(char* block, int* used)
{
    return BlockAppend(block, HTTP_HEADER_BLOCK - kDateRoom, used);
}

// Writes the length lines for one of three cases, tested in this order: byte range, whole item,
// time range. It also changes the request: for a time range it sets the offsets in r.tr and the
// length that later steps read.
void length_lines(MediaRequest& r, char* block, int* used)
{
    cds_object* it = r.item;
    if (r.transcoded) return;  // the length is not known ahead
    // The stream prefix goes ahead of the body of every answer: it is counted.
    const uint64_t prefix = r.prefixLength;
    // With a length of 500, a prefix of 12 and a range of 0 to 499 in 1000 bytes, this gives
    // "Content-Length: 512" and "bytes 0-499/1000": the prefix counts as body but not as part of
    // the file's range.
    if (r.rangeServed) {
        line(block, used) << "Content-Length: " << r.length + prefix << "\r\nContent-Range: bytes " << r.begin << '-'
                          << r.end << '/' << it->file_info.itemSize << "\r\n";
        return;
    }
    if (!r.timeRange) {
        line(block, used) << "Content-Length: " << it->file_info.itemSize + prefix << "\r\n";
        return;
    }
    if (r.psi.psiValid) {
        r.tr.beginOffset = static_cast<uint64_t>(r.psi.beginFileOffset);
        r.tr.endOffset = static_cast<uint64_t>(r.psi.endFileOffset);
        float endTime = static_cast<float>(NptTimeToSeconds(r.tr.endNpt));
        float duration = static_cast<float>(it->file_info.itemDuration);
        // A range running to the end of the item takes in its last byte, size - 1, in place of the
        // offset found for the end time. Both r.tr and r.psi get the new end so that they agree. A
        // size of 0 is kept out because the subtraction would wrap round.
        if (compare_float(endTime, duration) && it->file_info.itemSize > 0) {
            DMS_MSG("HttpTxProcessHeadOrGet(file): end_time is same as duration - end_time = %f, duration = %f\n",
                    endTime, duration);
            r.tr.endOffset = it->file_info.itemSize - 1;
            r.psi.endFileOffset = static_cast<int64_t>(it->file_info.itemSize - 1);
        } else {
            DMS_MSG("HttpTxProcessHeadOrGet(file): end_time is NOT same as duration - end_time = %f, duration = %f\n",
                    endTime, duration);
        }
        uint64_t b = r.tr.beginOffset, e = r.tr.endOffset;
        // The distance is taken whichever way the offsets lie, as unsigned subtraction the wrong
        // way round would wrap. Both ends count: 100 to 199 gives 100 bytes, 199 to 100 gives 100
        // as well, and equal offsets give 1.
        r.tr.byteLength = b < e ? e - b + 1 : b - e + 1;
        r.length = r.tr.byteLength;
    } else {
        // Without valid stream information r.length keeps the value it came in with, and that
        // value is what gets announced.
        DMS_MSG("HttpTxProcessHeadOrGet(file):psi invalid for TimeRange\n");
    }
    line(block, used) << "Content-Length: " << r.length + prefix << "\r\n";
}

// Lines 4 and 5: stream information and content features; 200 or 400.
int feature_lines(MediaRequest& r, char* block, int* used)
{
    cds_object* it = r.item;
    const psi_info& p = r.psi;
    const char* want = Http_GetHeaderValue(r.http, "getcontentFeatures.dlna.org");
    const bool fileItem = it->dlna_info.itemType == DMS_ITEM_FILE;
    uint32_t speeds = psi_speed_count(&p);
    if (p.psiValid) {
        // Signed, as these lines have always been written.
        auto d = [](uint32_t v) { return static_cast<int32_t>(v); };
        // The live-channel line is 0 for a file item and 1 for other item types.
        line(block, used) << "VLM-Video-Pid: " << d(p.videoPid) << "\r\nVLM-Video-Type: " << d(p.videoCodec)
                          << "\r\nVLM-Pcr-Pid: " << d(p.pcrPid) << "\r\nVLM-Audio-Pid: " << d(p.audioPid)
                          << "\r\nVLM-Audio-Type: " << d(p.audioCodec) << "\r\nTTS: " << int{p.tstampEnabled}
                          << "\r\nVLM-Transport-Type: " << d(p.mpegType) << "\r\nVLM-Video-Width: "
                          << int{p.videoWidth} << "\r\nVLM-Video-Height: " << int{p.videoHeight}
                          << "\r\nVLM-LiveChannel: " << (fileItem ? 0 : 1) << "\r\n";
        if (p.extraVideoCodec && p.extraVideoPid)
            line(block, used) << "VLM-Extra-Video-Pid: " << d(p.extraVideoPid) << "\r\nVLM-Extra-Video-Type: "
                              << d(p.extraVideoCodec) << "\r\n";
    }
    // Stream information with play speeds takes this branch and returns from it; the other cases
    // fall through to the stored feature text below.
    if (p.psiValid && speeds) {
        // The feature header may be absent here, but if present its value must read as 1; text
        // that is no number reads as 0 and is refused.
        if (want && atoi(want) != 1) return 400;
        // Integer division drops the remainder, so a duration of 125999 is written as 125.
        line(block, used) << "x-intel-MediaDuration: " << p.duration / 1000 << "\r\nVLM-Frame-Repeat: " << p.frameRepeat
                          << "\r\nVLM-Min-Iframe-Speed: " << p.minIFrameSpeed
                          << "\r\nFrameRateInTrickMode.dlna.org: rate = " << p.frameRateInTrickMode
                          << "\r\nVLM-First-PTS: " << p.firstPts << "\r\n";
        const dlna_profile* prof = it->dlna_info.profile;
        if (prof && prof->profile_id && prof->profile_id[0]) {
            // One append object is held across the whole feature line because the speed list has a
            // variable length. The first speed stands without a comma and the rest follow with
            // one, so 1, 2 and 4 become "1,2,4"; the branch guarantees at least one speed.
            BlockAppend features = line(block, used);
            features << "ContentFeatures.dlna.org: DLNA.ORG_PN=" << prof->profile_id << ";DLNA.ORG_OP=11;DLNA.ORG_PS="
                     << p.playSpeeds[0];
            for (uint32_t i = 1; i < speeds; i++) features << ',' << p.playSpeeds[i];
            features << ";DLNA.ORG_CI=" << it->dlna_info.ConvIndicator << ";DLNA.ORG_FLAGS=";
            // The flags field has 32 hexadecimal digits: 8 for the flags and 24 zeros after them,
            // so 0x01700000 starts with 01700000.
            features.hex(it->dlna_info.DlnaFlags, 8).hex(0, 24) << "\r\n";
        }
        // Players seek a file by bytes only when it says so.
        if (fileItem && (it->dlna_info.Operations & 0x01)) line(block, used) << "Accept-Ranges: bytes\r\n";
        return 200;
    }
    if (!want) {
        if (!r.transcoded) line(block, used) << "Accept-Ranges: bytes\r\n";
    } else if (atoi(want) == 1) {
        // A transcoded answer has its own feature text, since the stored one describes the item
        // before conversion. If the chosen text is null or empty, "*" takes its place.
        const char* f = r.transcoded ? r.xcodeFeatures.c_str() : it->dlna_info.DlnaFeatures;
        line(block, used) << "contentFeatures.dlna.org: " << (f && f[0] ? f : "*") << "\r\n";
    } else {
        return 400;
    }
    return 200;
}

}  // namespace

// Fills the block, which must hold HTTP_HEADER_BLOCK bytes, and returns 200 or the status to
// answer with. Only a block returned with 200 has its closing empty line and may be sent.
int build_media_headers(MediaRequest& r, char* block)
{
    int used = 0;
    block[0] = '\0';
    line(block, &used) << "Content-Type: " << r.mime << "\r\nServer: " << VUPnP_GetDescription() << "\r\n";
    // Must run ahead of the DLNA lines, which print the offsets set here. Items of other types get
    // no Content-Length.
    if (r.item->dlna_info.itemType == DMS_ITEM_FILE) length_lines(r, block, &used);
    int written = 0;
    // The capacity is what remains after the lines so far and the date room; the callee counts
    // from 0 in its part, so its count is added to ours afterwards.
    int res = HttpProcessDLNAFileds(r.http, r.item, block + used, HTTP_HEADER_BLOCK - used - kDateRoom, &written,
                                    &r.tr, r.rangeServed ? 1 : 0);
    if (res != 200) {
        DMS_MSG("HttpTxProcessHeadOrGet(): HttpProcessDLNAFileds() failed\n");
        printf("HttpTxProcessHeadOrGet(): HttpProcessDLNAFileds() failed!\n");
        return res;
    }
    used += written;
    if (feature_lines(r, block, &used) != 200) {
        DMS_MSG("HttpTxProcessHeadOrGet(): Error In Field getcontentFeatures.dlna.org\n");
        return 400;
    }
    if (r.prefixLength)
        line(block, &used) << "VLM-App-Header-Inserted: length=" << static_cast<int>(r.prefixLength) << "\r\n";
    char date[128];
    VUPnP_GetRfc1123Date(date, sizeof date);
    // The date line and the empty line are kept room for, so the block always ends.
    BlockAppend(block, HTTP_HEADER_BLOCK, &used) << "Date:  " << date << "\r\n\r\n";
    return 200;
}

int send_range_not_satisfiable(HttpContext* ctx, uint64_t size)
{
    char block[160];
    snprintf(block, sizeof block, "Content-Range: bytes */%llu\r\nContent-Length: 0\r\n\r\n",
             (unsigned long long)size);
    return Http_SendResponse(ctx, 416, block, nullptr);
}

}  // namespace dmshttp
