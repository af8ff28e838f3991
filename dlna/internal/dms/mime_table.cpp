/* Extension table of UPnP classes and MIME types, the MIME type of a
 * transport stream without a profile, DLNA flags words, the fourth
 * protocolInfo field for items without a profile and the DTCP-IP
 * content-format MIME form. */
#include "mime_table.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "dms_msg.h"

// Turns file extensions into UPnP classes and protocolInfo text, and builds or takes apart the
// parts of that text. An extension from get_file_extension is looked up by GetMimeFromTable, whose
// row holds the first three protocolInfo fields and a closing colon. append_dlna_4th_field writes
// directly after that colon in a caller's copy, and extract_DlnaFeatures can later find the field
// again. The table is constant and the functions keep no state between calls. Extracted texts are
// allocated for the caller to free, while rows and protocol literals are static and must not be
// freed.
#define V "object.item.videoItem"
#define A "object.item.audioItem.musicTrack"
#define I "object.item.imageItem.photo"
#define P "object.item.playlistItem"
#define T "object.item.textItem"
// Joins neighbouring string literals at compile time, so m must be a literal and not a variable.
// ROW("avi", V, "video/avi") gives the protocol "http-get:*:video/avi:", with the last colon ready
// for a fourth field.
#define ROW(e, c, m) {e, c, "http-get:*:" m ":"}

// Row order is part of the behaviour, because a lookup takes the first row that fits. "mp4"
// without a media type gives video/mp4, since the video rows stand before the audio ones, and
// "pcm" gives audio/l16 before audio/lpcm. The row of NULLs ends the scan and must stay last.
extern "C" const mime_type_entry MIME_Type_List[] = {
    ROW("3gp2", V, "video/3gpp2"), ROW("3g2", V, "video/3gpp2"),
    ROW("asf", V, "video/x-ms-asf"),
    ROW("avc", V, "video/avi"), ROW("avi", V, "video/avi"),
    ROW("dv", V, "video/x-dv"),
    ROW("divx", V, "video/avi"),
    ROW("wmv", V, "video/x-ms-wmv"),
    ROW("mjpg", V, "video/x-motion-jpeg"), ROW("mjpeg", V, "video/x-motion-jpeg"),
    ROW("mpeg", V, "video/mpeg"), ROW("mpg", V, "video/mpeg"), ROW("mpe", V, "video/mpeg"),
    ROW("mp2p", V, "video/mp2p"), ROW("vob", V, "video/mp2p"),
    ROW("mp2t", V, "video/mp2t"), ROW("m2ts", V, "video/mp2t"),
    ROW("m1v", V, "video/mpeg"),
    ROW("m2v", V, "video/mpeg2"), ROW("mp2v", V, "video/mpeg2"), ROW("m2t", V, "video/mpeg"),
    ROW("mpg2", V, "video/mpeg2"), ROW("mpeg2", V, "video/mpeg2"),
    ROW("m4v", V, "video/mp4"), ROW("m4p", V, "video/mp4"), ROW("mp4", V, "video/mp4"),
    ROW("mpeg4", V, "video/mp4"), ROW("mpg4", V, "video/mp4"),
    ROW("mp4ps", V, "video/x-nerodigital-ps"),
    ROW("ts", V, "video/mpeg"), ROW("tts", V, "video/vnd.dlna.mpeg-tts"),
    ROW("ogm", V, "video/mpeg"),
    ROW("mkv", V, "video/x-matroska"),
    ROW("rmvb", V, "video/mpeg"), ROW("rmv", V, "video/mpeg"), ROW("rv", V, "video/mpeg"),
    ROW("mov", V, "video/quicktime"), ROW("hdmov", V, "video/quicktime"), ROW("qt", V, "video/quicktime"),
    ROW("bin", V, "video/mpeg2"), ROW("iso", V, "video/mpeg2"),
    ROW("flv", V, "video/x-flv"),
    ROW("3gp", V, "video/3gpp"),
    ROW("webm", V, "video/webm"),
    ROW("f4v", V, "video/x-f4v"),
    ROW("3gp", A, "audio/3gpp"),
    ROW("aac", A, "audio/x-aac"),
    ROW("ac3", A, "audio/x-ac3"),
    ROW("aif", A, "audio/aiff"), ROW("aiff", A, "audio/aiff"),
    ROW("at3p", A, "audio/x-atrac3"),
    ROW("au", A, "audio/basic"), ROW("snd", A, "audio/basic"),
    ROW("dts", A, "audio/x-dts"),
    ROW("rmi", A, "audio/midi"), ROW("mid", A, "audio/midi"),
    ROW("mp1", A, "audio/mp1"),
    ROW("mp2", A, "audio/mp2"),
    ROW("mp3", A, "audio/mpeg"),
    ROW("mp4", A, "audio/mp4"), ROW("m4a", A, "audio/mp4"),
    ROW("mpc", A, "audio/x-musepack"),
    ROW("ogg", A, "audio/x-ogg"),
    ROW("wav", A, "audio/wav"), ROW("wave", A, "audio/wav"),
    ROW("pcm", A, "audio/l16"), ROW("lpcm", A, "audio/l16"), ROW("l16", A, "audio/l16"),
    ROW("wma", A, "audio/x-ms-wma"),
    ROW("mka", A, "audio/mpeg"),
    ROW("ra", A, "audio/x-pn-realaudio"), ROW("rm", A, "audio/x-pn-realaudio"),
    ROW("ram", A, "audio/x-pn-realaudio"),
    ROW("flac", A, "audio/x-flac"),
    ROW("pcm", A, "audio/lpcm"),
    ROW("cda", A, "audio/x-cda"),
    ROW("webm", V, "audio/webm"),
    ROW("adts", A, "audio/vnd.dlna.adts"),
    ROW("bmp", I, "image/bmp"),
    ROW("ico", I, "image/x-icon"),
    ROW("gif", I, "image/gif"),
    ROW("jpeg", I, "image/jpeg"), ROW("jpg", I, "image/jpeg"), ROW("jpe", I, "image/jpeg"),
    ROW("pcd", I, "image/x-ms-bmp"),
    ROW("png", I, "image/png"),
    ROW("pnm", I, "image/x-portable-anymap"),
    ROW("ppm", I, "image/x-portable-pixmap"),
    ROW("qti", I, "image/x-quicktime"), ROW("qtf", I, "image/x-quicktime"),
    ROW("qtif", I, "image/x-quicktime"),
    ROW("tif", I, "image/tiff"), ROW("tiff", I, "image/tiff"),
    ROW("pls", P, "audio/x-scpls"),
    ROW("m3u", P, "audio/mpegurl"), ROW("m3u8", P, "audio/mpegurl"),
    ROW("asx", P, "video/x-ms-asf"),
    ROW("srt", T, "text/srt"), ROW("ssa", T, "text/ssa"), ROW("stl", T, "text/srt"),
    ROW("psb", T, "text/psb"), ROW("pjs", T, "text/pjs"), ROW("sub", T, "text/sub"),
    ROW("idx", T, "text/idx"), ROW("dks", T, "text/dks"), ROW("scr", T, "text/scr"),
    ROW("tts", T, "text/tts"), ROW("vsf", T, "text/vsf"), ROW("zeg", T, "text/zeg"),
    ROW("mpl", T, "text/mpl"), ROW("bup", T, "text/bup"), ROW("ifo", T, "text/ifo"),
    ROW("mpeg", "object.item.videoItem.videoBroadcast", "video/vnd.dlna.mpeg-tts"),
    {nullptr, nullptr, nullptr},
};

#undef V
#undef A
#undef I
#undef P
#undef T
#undef ROW

// Cuts at the last dot, so "show.part1.avi" gives "avi". A name that ends in a dot gives an
// allocated empty string, which is different from the NULL for no dot.
extern "C" char* get_file_extension(const char* path)
{
    if (!path) return nullptr;
    const char* dot = strrchr(path, '.');
    return dot ? strdup(dot + 1) : nullptr;
}

// Playlist and text classes are not among the answers, so those rows can be reached only with
// media_type 0. Asking for "srt" with media type 8 looks for a photo and finds nothing.
static const char* wanted_class(int media_type)
{
    if (media_type == 1) return "object.item.audioItem.musicTrack";
    if (media_type == 4) return "object.item.videoItem";
    return "object.item.imageItem.photo";
}

// Extensions that name the same files as a row of the table: ".mts" is the
// camcorders' name of an ".m2ts" stream.
static const char* table_extension(const char* ext)
{
    return strcasecmp(ext, "mts") == 0 ? "m2ts" : ext;
}

extern "C" const mime_type_entry* GetMimeFromTable(const char* ext, int media_type)
{
    if (!ext) return nullptr;
    // Keeps the caller's spelling for the log, because ext may be replaced by its alias on the
    // next line.
    const char* named = ext;
    ext = table_extension(ext);
    for (const mime_type_entry* row = MIME_Type_List; row->ext; ++row) {
        if (strcasecmp(row->ext, ext) != 0) continue;
        if (media_type == 0) {
            DMS_MSG("GetMimeFromTable(): return %s for ext(%s)\n", row->mime_class, named);
            return row;
        }
        // A row of the wrong class does not end the search. For "mp4" with media_type 1 the video
        // row is passed over and the later audio/mp4 row is returned.
        if (strcasecmp(row->mime_class, wanted_class(media_type)) == 0) return row;
    }
    DMS_MSG("GetMimeFromTable : ext(%s) is not supported\n", named);
    return nullptr;
}

extern "C" const char* transport_stream_protocol(const psi_info* psi)
{
    // Without valid probe results, or for a stream that is not a transport stream, the NULL tells
    // the caller to stay with the row found by extension.
    if (!psi || !psi->psiValid || psi->mpegType != DlnaTransportType_eTs) return nullptr;
    return psi->tstampEnabled ? "http-get:*:video/vnd.dlna.mpeg-tts:" : "http-get:*:video/mpeg:";
}

extern "C" uint32_t GetDLNAFlags(int media_type)
{
    if (media_type == 1 || media_type == 4) return DLNA_FLAGS_AV;
    if (media_type == 8) return DLNA_FLAGS_IMAGE;
    // An unknown type is logged but still gets a usable flags word, so the caller has no error to
    // handle.
    DMS_MSG("Unknown Media Type\n");
    return DLNA_FLAGS_OTHER;
}

extern "C" void append_dlna_4th_field(const char* play_speed, int conv_indicator, int operations,
                                      uint32_t flags, char* protocol)
{
    if (!protocol) return;
    const char* ps = play_speed ? play_speed : "1";
    char field[256];
    // Normal speed is left out of the field, and NULL counts as "1". With operations 1,
    // conv_indicator 0 and flags 0x01500000 the text is
    // "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000" followed by 24 zeros, which fill the
    // flags up to 32 digits.
    if (strcmp(ps, "1") == 0)
        snprintf(field, sizeof field, "%s=%.2x;%s=%.1d;%s=%.8x%.24x", "DLNA.ORG_OP", operations,
                 "DLNA.ORG_CI", conv_indicator, "DLNA.ORG_FLAGS", flags, 0);
    else
        snprintf(field, sizeof field, "%s=%.2x;%s=%s;%s=%.1d;%s=%.8x%.24x", "DLNA.ORG_OP",
                 operations, "DLNA.ORG_PS", ps, "DLNA.ORG_CI", conv_indicator, "DLNA.ORG_FLAGS",
                 flags, 0);
    // Stops at 1047 at the latest, so at least one byte remains for the terminator and the size
    // passed below cannot wrap. A field that does not fit is cut short.
    size_t used = strnlen(protocol, DLNA_PROTOCOL_CAP - 1);
    snprintf(protocol + used, DLNA_PROTOCOL_CAP - used, "%s", field);
}

extern "C" char* extract_DlnaFeatures(const char* protocol)
{
    if (!protocol) return nullptr;
    std::string text(protocol);
    size_t start = 0;
    // The equals sign admits an empty last field, where start is the text's length; find and
    // compare both accept that position. For "http-get:*:video/mpeg:DLNA.ORG_OP=01" start goes
    // through 0, 9, 11 and 22, and the field at 22 is returned.
    while (start <= text.size()) {
        size_t end = text.find(':', start);
        if (end == std::string::npos) end = text.size();
        if (text.compare(start, 4, "DLNA") == 0 && end - start >= 4)
            return strdup(text.substr(start, end - start).c_str());
        start = end + 1;
    }
    return nullptr;
}

// Expects the plain MIME type in mime, since a second call would wrap the DTCP form once more.
// "video/mpeg" with host "h" and port 8080 becomes
// "application/x-dtcp1;DTCP1HOST=h;DTCP1PORT=8080;CONTENTFORMAT=video/mpeg".
extern "C" void set_mime_type(char* mime, const char* host, int port)
{
    if (!mime) return;
    // The fixed words take 21 characters, which leaves 45 for the host beside a five-digit port.
    // The port comes last, so a longer host would cut into it.
    char hostport[72];
    snprintf(hostport, sizeof hostport, "DTCP1HOST=%s;DTCP1PORT=%d", host ? host : "", port);
    // The old type is copied out first because the result is written over the same buffer.
    std::string old(mime, strnlen(mime, 127));
    std::string text = std::string("application/x-dtcp1;") + hostport + ";CONTENTFORMAT=" + old;
    snprintf(mime, DLNA_PROTO_MIME_CAP, "%s", text.c_str());
    DMS_MSG("DTCP mime = %s\n", mime);
}
