/* Item building from files: the item record with its URL, stream
 * information, duration, media type, class, DLNA profile, picture size, DLNA
 * fields and protocolInfo; and the completion of live channel items. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "dirdbase_scan.h"
#include "dirdbase_item_internal.h"
#include "dms_msg.h"
#include "dms_profiles.h"
#include "mime_table.h"
#include "stream_source.h"
#include "vdlna_dms.h"

/* Recordings always carry this profile. */
static dlna_profile recording_profile = {"MPEG_TS_HD_NA_ISO", "video/mpeg", "HD", 0};

// Returns a strdup'ed string that the caller frees; NULL text gives an empty string. Letters,
// digits and "-_.~" pass through, a space becomes '+', and other bytes become '%' with two
// lowercase hex digits, so "a b/c" turns into "a+b%2fc". A slash is encoded too, so encode single
// path parts or query values, not a whole path whose slashes must survive.
extern "C" char* url_encode(const char* text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    // Bytes are read as unsigned, so UTF-8 bytes of 0x80 and above give a shift result of 8 to 15.
    // With a signed char the index into hex could go negative.
    for (const unsigned char* p = (const unsigned char*)(text ? text : ""); *p; ++p) {
        unsigned char c = *p;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~') {
            out += (char)c;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return strdup(out.c_str());
}

// text needs room for 24 bytes: at most 23 characters are copied, then the terminator. The
// fraction appears only when ms is not zero, so 3725 seconds with 40 ms give "01:02:05.040" and
// with 0 ms "01:02:05". The two digits are a minimum width; 100 hours or more simply print wider.
extern "C" void convert_duration_to_didl_string(char* text, unsigned long seconds, int ms)
{
    unsigned long h = seconds / 3600, m = (seconds % 3600) / 60, s = seconds % 60;
    DMS_MSG("duration hours =%ld: min =%ld: sec = %ld msec = %d\n", (long)h, (long)m, (long)s, ms);
    char full[80];
    if (ms) snprintf(full, sizeof full, "%.2ld:%.2ld:%.2ld.%.3d", (long)h, (long)m, (long)s, ms);
    else snprintf(full, sizeof full, "%.2ld:%.2ld:%.2ld", (long)h, (long)m, (long)s);
    size_t n = strnlen(full, 23);
    memcpy(text, full, n);
    text[n] = '\0';
}

// Expects the extension without its dot and ignores case. probe_item uses the answer to choose
// between the picture probe and the stream probe.
extern "C" int is_image_extension(const char* ext)
{
    static const char* images[] = {"jpg", "jpeg", "png", "gif", "tif", "tiff", "bmp"};
    if (!ext) return 0;
    for (const char* e : images)
        if (strcasecmp(ext, e) == 0) return 1;
    return 0;
}

// Fallback that works from the extension alone when the probe left psiValid unset. Besides
// returning a media type it may write mpegType and the picture size into psi, which choose_profile
// reads later, so it is more than a lookup.
static int media_type_without_psi(psi_info* psi, const char* ext)
{
    uint8_t ctt = 0;
    if (DmsOpenSettings* s = getDmsOpenSettings()) ctt = s->CTT_TEST;
    if (strcasecmp(ext, "jpg") == 0) {
        DMS_MSG("get_media_type():psi invalid - Image type set\n");
        // The real size is unknown here, so a jpg gets an assumed 640x480, which ends up in the
        // item's videoWidth and videoHeight. The "jpeg" spelling does not match this test and is
        // settled by the table below.
        psi->videoWidth = 640;
        psi->videoHeight = 480;
        psi->mpegType = DlnaTransportType_JPEG;
        return DMS_MEDIA_IMAGE;
    }
    if (strcasecmp(ext, "wav") == 0) return DMS_MEDIA_AUDIO;
    if (strcasecmp(ext, "png") == 0) {
        psi->mpegType = DlnaTransportType_PNG;
        return DMS_MEDIA_IMAGE;
    }
    if (strcasecmp(ext, "gif") == 0) return DMS_MEDIA_IMAGE;
    // The table ends at a row with a null ext. An extension may have several rows: one whose class
    // is none of the three handled here is passed over and the scan goes on, so OTHER is returned
    // only after the whole table has been tried.
    for (const mime_type_entry* row = MIME_Type_List; row->ext; ++row) {
        if (strcasecmp(row->ext, ext) != 0) continue;
        if (strcmp(row->mime_class, "object.item.audioItem.musicTrack") == 0) return DMS_MEDIA_AUDIO;
        if (strcmp(row->mime_class, "object.item.imageItem.photo") == 0) return DMS_MEDIA_IMAGE;
        if (strcmp(row->mime_class, "object.item.videoItem") != 0) continue;
        // The container type is filled in for these three extensions unless CTT_TEST is exactly 1.
        // The result is video either way; only what the profile choice sees in mpegType differs.
        if (ctt != 1) {
            if (strcasecmp(ext, "wmv") == 0) {
                printf("get_media_type(): No ASF license?\n");
                psi->mpegType = DlnaTransportType_eAsf;
            } else if (strcasecmp(ext, "avi") == 0) {
                printf("get_media_type(): No AVI license?\n");
                psi->mpegType = DlnaTransportType_eAvi;
            } else if (strcasecmp(ext, "mkv") == 0) {
                printf("get_media_type(): this MKV file can't be probed?\n");
                psi->mpegType = DlnaTransportType_emkv;
            }
        }
        return DMS_MEDIA_VIDEO;
    }
    return DMS_MEDIA_OTHER;
}

// Decides the media type and also corrects psi in place, so it must run before the profile is
// chosen from the same record. A container type with a video codec is video, with only an audio
// codec audio; no container type and no codecs at all means a picture.
extern "C" int get_media_type(psi_info* psi, const char* ext)
{
    if (!psi || !ext) return DMS_MEDIA_OTHER;
    if (!psi->psiValid) {
        DMS_MSG("get_media_type(): no streaming information got for %s\n", ext);
        return media_type_without_psi(psi, ext);
    }
    DMS_MSG("get_media_type(): mpegType=%u vcodec=%u acodec=%u tstamp=%u avg=%u size=%llu "
            "vbitrate=%u abitrate=%u samplerate=%u framerate=%f numchan=%u\n",
            psi->mpegType, psi->videoCodec, psi->audioCodec, psi->tstampEnabled, psi->avgBitrate,
            (unsigned long long)psi->contentLength, psi->vbitrate, psi->abitrate,
            psi->samplerate, (double)psi->framerate, psi->numchan);
    // Channel counts of 9 and more are replaced by stereo, before the profile choice sees them. A
    // count of 8 is kept.
    if (psi->numchan >= 9) psi->numchan = 2;
    // Only a known total bounds the video rate; an unknown one (0) would wipe
    // a video rate the probe did find.
    if (psi->avgBitrate > 0 && (psi->vbitrate == 0 || psi->vbitrate > psi->avgBitrate))
        psi->vbitrate = psi->avgBitrate;
    if (psi->mpegType != 0) {
        if (psi->videoCodec) {
            DMS_MSG("get_media_type():AV ITEM\n");
            return DMS_MEDIA_VIDEO;
        }
        if (psi->audioCodec) {
            DMS_MSG("get_media_type():AUDIO ITEM\n");
            return DMS_MEDIA_AUDIO;
        }
        // An ogg file may have a known container but no codec reported; it still counts as audio
        // instead of falling through to OTHER.
        if (strcasecmp(ext, "ogg") == 0) {
            DMS_MSG("get_media_type(ogg):AUDIO ITEM\n");
            return DMS_MEDIA_AUDIO;
        }
        return DMS_MEDIA_OTHER;
    }
    // A codec without a container type is contradictory information, so it is not taken for a
    // picture.
    if (psi->videoCodec || psi->audioCodec) return DMS_MEDIA_OTHER;
    DMS_MSG("get_media_type():IMAGE ITEM\n");
    return DMS_MEDIA_IMAGE;
}

/* "-2\,2" -> "-2,2": the item's own protocolInfo and headers use plain commas. */
static std::string plain_speeds(const char* speeds)
{
    std::string s(speeds ? speeds : "");
    // After the erase, position at holds the comma, so the next search can resume there without
    // skipping a following escaped comma.
    for (size_t at = s.find("\\,"); at != std::string::npos; at = s.find("\\,", at))
        s.erase(at, 1);
    return s;
}

// Copies with truncation to cap - 1 characters and a terminator, and writes an empty string for
// NULL. Passing src through "%s" keeps percent signs in it from being read as formats. The two
// buffers must not overlap.
static void copy_text(char* dst, size_t cap, const char* src)
{
    snprintf(dst, cap, "%s", src ? src : "");
}

/* Steps of the probe: the stream information and the speeds text; false
 * when a picture's information cannot be built. */
static bool probe_item(virdir_context* ctx, cds_object* item, const char* ext, psi_info* psi,
                       char* speeds)
{
    DMS_MSG("%s(): Try to get PSI\n", "populate_item_and_file_info");
    if (is_image_extension(ext)) {
        const char* dir = ctx->settings ? ctx->settings->metaInfoDir : "";
        // An empty or unset metaInfoDir is passed as NULL. Failure here rejects the picture,
        // whereas the stream probe below cannot reject a file: if it leaves psi invalid,
        // get_media_type goes by the extension. The picture path leaves speeds empty, which the
        // caller later turns into "1".
        if (!get_photo_psi_info(dir[0] ? dir : nullptr, item, psi)) {
            printf("populate_item_and_file_info(): invalid PSI!!\n");
            return false;
        }
        return true;
    }
    get_item_psi_info(item, speeds, psi);
    return true;
}

// psi->duration is in milliseconds: 61500 is stored as 61.5 seconds and as "00:01:01.500". Below
// 1000 the text field is left as it was, so a picture or unknown length gets no duration string
// from here.
static void set_duration(cds_object* item, const psi_info* psi)
{
    uint32_t d = psi->duration;
    item->file_info.itemDuration = d / 1000.0;
    if (d / 1000) {
        DMS_MSG("populate_item_and_file_info(): psi duration = %u\n", d);
        convert_duration_to_didl_string(item->file_info.itemDurationString, d / 1000, d % 1000);
    }
    DMS_MSG("%s(%s): item_duration_string = %s\n", "populate_item_and_file_info",
            item->file_info.fullpath, item->file_info.itemDurationString);
}

// Must run after classify, because the flags are derived from the MediaType stored there, and
// before the protocolInfo is written, because that text is built from these fields.
static void set_dlna_fields(virdir_context* ctx, cds_object* item, int operations)
{
    const DmsOpenSettings* s = ctx->settings;
    cds_dlna_info* d = &item->dlna_info;
    d->ProtocolID = 1;
    d->PlaySpeedID = 1;
    // The empty-string test matters: strstr finds an empty directory name in every path, which
    // would mark each file as converted. The match may lie anywhere in the path, not just at its
    // start.
    d->ConvIndicator =
        s && s->transcodedDir[0] && strstr(item->file_info.fullpath, s->transcodedDir) ? 1 : 0;
    d->Operations = operations;
    d->DlnaFlags = GetDLNAFlags((int)item->file_info.MediaType);
    d->itemType = DMS_ITEM_FILE;
    item->file_info.dtcp_protected = ctx->DTCPprotected;
    // The protection bit is added after DlnaFlags has been assigned above; in the other order the
    // assignment would wipe it.
    if (ctx->DTCPprotected) d->DlnaFlags |= DLNA_FLAGS_LINK_PROTECTED;
}

/* The protocolInfo of an item with a profile; on failure the prefix stays. */
static void write_profile_protocol(virdir_context* ctx, cds_object* item, const std::string& ps)
{
    cds_dlna_info* d = &item->dlna_info;
    char* p = write_protocol_info(1, ps.c_str(), d->ConvIndicator, (uint32_t)d->Operations,
                                  d->DlnaFlags, d->profile, ctx->host, ctx->dtcp_port);
    if (!p) {
        printf("populate_item_and_file_info():!! ERROR ERROR: Failed To Write Protocol !!\n");
        DMS_MSG("!! ERROR ERROR: Failed To Write Protocol !!\n");
    } else {
        DMS_MSG("populate_item_and_file_info(): dlna_protocol=%s\n", p);
        // The features are extracted from the copy stored in the item, not from p, so both fields
        // agree even if the copy was cut to fit. The old features string is freed first, so that
        // filling the same item again does not leak it.
        copy_text(item->file_info.protocol, CDS_PROTOCOL_CAP, p);
        free(d->DlnaFeatures);
        d->DlnaFeatures = extract_DlnaFeatures(item->file_info.protocol);
        free(p);
    }
    // Done on failure as well, so proto_mime follows the profile even when only the prefix is left
    // in protocol. For protected content the plain type is then rewritten with host and port.
    copy_text(d->proto_mime, CDS_PROTO_MIME_CAP, d->profile->mime);
    if (ctx->DTCPprotected) set_mime_type(d->proto_mime, ctx->host, ctx->dtcp_port);
}

/* Class, prefix and media type from the table; false when no row fits. */
static bool classify(cds_object* item, const char* ext, int media_type, int recording)
{
    const mime_type_entry* row = GetMimeFromTable(ext, media_type);
    if (!row) {
        printf("populate_item_and_file_info():mime NULL: no MIME type for ext(%s), %s not added\n",
               ext, item->file_info.fullpath);
        DMS_MSG("populate_item_and_file_info(): no MIME type for ext(%s), %s not added\n", ext,
                item->file_info.fullpath);
        // A recording goes on without a table row. That works only because cls and prefix test
        // recording before they touch row, which may be NULL from here on.
        if (!recording) return false;
    }
    const char* cls = recording ? "object.item.videoItem" : row->mime_class;
    const char* prefix = recording ? "http-get:*:video/mpeg:" : row->protocol;
    if (recording) media_type = DMS_MEDIA_VIDEO;
    DMS_MSG("populate_item_and_file_info(): mime_class=%s, protocol=%s\n", cls, prefix);
    copy_text(item->mime_class, CDS_MIME_CLASS_CAP, cls);
    copy_text(item->file_info.protocol, CDS_PROTOCOL_CAP, prefix);
    item->file_info.MediaType = (uint32_t)media_type;
    return true;
}

// May return NULL, which the caller treats as "no profile". The overrides are ordered: in test
// mode a WMAPRO match is dropped first, then a recording gets the fixed profile whatever was
// found, so a recording does not leave here without one.
static dlna_profile* choose_profile(cds_object* item, psi_info* psi, int recording, bool ctt)
{
    DMS_MSG("populate_item_and_file_info(): psi.mpegType=%d\n", psi->mpegType);
    dlna_profile* profile = dirdb_profile_of(psi, item->file_info.fullpath);
    item->file_info.videoWidth = psi->videoWidth;
    item->file_info.videoHeight = psi->videoHeight;
    DMS_MSG("populate_item_and_file_info(%s): resolution: %d x %d \n", item->file_info.fullpath,
            psi->videoWidth, psi->videoHeight);
    if (ctt && profile && profile->profile_id && strcmp(profile->profile_id, "WMAPRO") == 0)
        profile = nullptr;
    if (recording) profile = &recording_profile;
    return profile;
}

// Returns 0 on success and -1 on failure, unlike dirdb_populate_with_ext, which returns 1 and 0. A
// path without an extension is refused. The merge into the server-wide lists happens only for an
// item that was built, and its failure makes the whole call fail although the item's own fields
// are filled in.
extern "C" int dirdb_populate_item(virdir_context* ctx, cds_object* item, int recording,
                                   int merge)
{
    if (!ctx || !item) return -1;
    char* ext = get_file_extension(item->file_info.fullpath);
    if (!ext) {
        DMS_MSG("populate_item_and_file_info(): The file has no extension!\n");
        return -1;
    }
    int rc = dirdb_populate_with_ext(ctx, item, recording, ext) ? 0 : -1;
    if (rc == 0 && merge && dirdb_merge_protocol(ctx, item) != 0) {
        printf("%s:malloc fail\n", "populate_item_and_file_info");
        rc = -1;
    }
    free(ext);
    return rc;
}

// Runs the steps in a fixed order, each using what the one before stored: probe, speeds and
// duration, media type, class, profile, DLNA fields, protocolInfo. ctx and item are not checked
// here. On 0 the item may already be partly filled, so the caller should discard it instead of
// publishing it.
extern "C" int dirdb_populate_with_ext(virdir_context* ctx, cds_object* item, int recording,
                                       const char* ext)
{
    const bool ctt = ctx->settings && ctx->settings->CTT_TEST;
    psi_info psi;
    // Zeroing makes psiValid false and the counts and codecs 0, so a probe that fills nothing in
    // leads to the choice by extension and not to one from leftover stack data.
    memset(&psi, 0, sizeof psi);
    char speeds[DMS_PLAY_SPEED_CAP] = "";
    if (!probe_item(ctx, item, ext, &psi, speeds)) return 0;
    int operations = 0x01;
    // The emptiness test has to come before the default is written: only speeds reported by the
    // probe add 0x10 to the operations. "-2\,2" gives 0x11, while an empty text gives 0x01 and the
    // speed "1".
    if (!speeds[0]) strcpy(speeds, "1");
    else operations |= 0x10;
    copy_text(item->dlna_info.play_speed, CDS_PLAY_SPEED_CAP, speeds);
    set_duration(item, &psi);
    DMS_MSG("%s(): play_speed_string = %s\n", "populate_item_and_file_info", speeds);
    int media_type = get_media_type(&psi, ext);
    DMS_MSG("populate_item_and_file_info(): pExt = %s MType = %d\n", ext, media_type);
    if (!classify(item, ext, media_type, recording)) return 0;
    dlna_profile* profile = choose_profile(item, &psi, recording, ctt);
    item->dlna_info.profile = profile;
    const char* path = item->file_info.fullpath;
    if (!profile) {
        DMS_MSG("populate_item_and_file_info(): No DLNA profile for %s\n", path);
        DMS_MSG("No DLNA profile for %s\n", path);
        // In test mode a file without a profile is not published at all; otherwise it goes on with
        // the prefix that classify took from the table.
        if (ctt) {
            DMS_MSG("populate_item_and_file_info(): No DLNA profile has been decided for %s\n", path);
            return 0;
        }
        DMS_MSG("populate_item_and_file_info(): No DLNA profile has been decided for %s, try to "
                "give it : mime_class=%s, protocol=%s\n", path, item->mime_class,
                item->file_info.protocol);
    } else {
        DMS_MSG("populate_item_and_file_info(): DLNACompliant profile found : profile_id = %s , "
                "mime = %s , label = %s  item_id = %d\n", profile->profile_id,
                profile->mime ? profile->mime : "", profile->label ? profile->label : "", item->id);
    }
    set_dlna_fields(ctx, item, operations);
    // play_speed keeps the text as the probe gave it, escapes included; only this copy for the
    // protocolInfo has them removed.
    const std::string ps = plain_speeds(speeds);
    if (!profile) {
        // A transport stream prefix, if there is one, replaces the table's prefix. It must be in
        // place before the fourth field is appended, since that call extends the protocol text
        // where it stands.
        if (const char* ts = transport_stream_protocol(&psi))
            copy_text(item->file_info.protocol, CDS_PROTOCOL_CAP, ts);
        append_dlna_4th_field(ps.c_str(), item->dlna_info.ConvIndicator, operations,
                              item->dlna_info.DlnaFlags, item->file_info.protocol);
        item->dlna_info.proto_mime[0] = '\0';
    } else {
        write_profile_protocol(ctx, item, ps);
    }
    return 1;
}

extern "C" int populate_item_and_file_info(virdir_context* ctx, cds_object* item, int recording)
{
    return dirdb_populate_item(ctx, item, recording, 1);
}

// The order of steps counts: id and path are set before the URL is made. The new item belongs to
// the caller and is not linked into any list yet. A missing title becomes empty and a missing
// restricted value becomes "1". When the path is refused, the half-built item is destroyed here,
// so the caller has nothing to clean up.
extern "C" cds_object* dirdb_new_file_item(virdir_context* ctx, uint32_t id, const char* fullpath,
                                           uint64_t size, const char* title,
                                           const char* restricted)
{
    if (!ctx || !fullpath) return nullptr;
    cds_object* item = cds_object_create();
    if (!item) {
        DMS_MSG("%s:Failed to Allocate Item\n", "create_new_item");
        return nullptr;
    }
    DMS_MSG("create_new_item(): title = %s\n", title ? title : "");
    item->id = id;
    item->flags = 0;
    cds_object_set_title(item, title ? title : "");
    copy_text(item->restricted, sizeof item->restricted, restricted ? restricted : "1");
    if (cds_object_set_fullpath(item, fullpath) != 0) {
        printf("create_new_item(): path longer than %d characters, file skipped: %s\n",
               CDS_FILE_PATH_CAP - 1, fullpath);
        cds_object_destroy(item);
        return nullptr;
    }
    cds_object_make_url(ctx, item);
    item->file_info.itemSize = size;
    return item;
}

// Builds and probes in one go and merges the item's protocolInfo into the server-wide lists. A
// file that cannot be published gives NULL, with the item already released. To probe on several
// threads, use dirdb_new_file_item and dirdb_populate_item with merge 0 instead.
extern "C" cds_object* create_new_item(virdir_context* ctx, uint32_t id, const char* fullpath,
                                       uint64_t size, const char* title, const char* restricted,
                                       int recording)
{
    cds_object* item = dirdb_new_file_item(ctx, id, fullpath, size, title, restricted);
    if (item && populate_item_and_file_info(ctx, item, recording) != 0) {
        release_new_item(ctx, item);
        return nullptr;
    }
    return item;
}

// Meant for items that are not linked into a container; it destroys the record without unlinking
// it from anything.
extern "C" void release_new_item(virdir_context* ctx, cds_object* item)
{
    (void)ctx;
    cds_object_destroy(item);
}
