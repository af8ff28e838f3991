/* The server-wide protocolInfo lists (the published SourceProtocolInfo list
 * of profiled items and channels, and the list of the other items), and the
 * completion of live channel items with their DLNA fields. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>

#include "dirdbase_item_internal.h"
#include "dms_msg.h"
#include "dms_profiles.h"
#include "mime_table.h"
#include "vdlna_dms.h"

// Lets one profile lookup run at a time among the callers of dirdb_profile_of().
static std::mutex profile_mutex;

extern "C" dlna_profile* dirdb_profile_of(psi_info* psi, const char* fullpath)
{
    std::lock_guard<std::mutex> hold(profile_mutex);
    return get_dlna_profile(psi, fullpath);
}

/* Inside a comma-separated list a comma of a value is written "\,". */
static std::string csv_escaped(const char* text)
{
    std::string out;
    for (const char* p = text; *p; ++p) {
        // A comma already behind a backslash is left alone, so escaping twice changes nothing:
        // "a,b" becomes "a\,b" and stays so. The test for p == text keeps p[-1] from reading
        // before the string.
        if (*p == ',' && (p == text || p[-1] != '\\')) out += '\\';
        out += *p;
    }
    return out;
}

/* End of the list entry that holds position at: the next unescaped ','. */
static size_t entry_end(const std::string& list, size_t at)
{
    for (size_t i = at; i < list.size(); ++i)
        if (list[i] == ',' && (i == 0 || list[i - 1] != '\\')) return i;
    return list.size();
}

// The text must not point into the list's own data, which is freed first. Clearing the fields
// makes the append start from an empty buffer.
static void replace_list(buffer* list, const std::string& text)
{
    free(list->data);
    list->data = nullptr;
    list->len = 0;
    list->capacity = 0;
    buffer_append_len(list, text.c_str(), (uint32_t)text.size());
}

/* The entry of this profile gains time seek and the speeds, once: an entry
 * that already has a DLNA.ORG_PS pair is left alone. */
static void add_speeds_to_entry(buffer* list, size_t name_at, const std::string& speeds)
{
    std::string text(list->data, list->len);
    size_t end = entry_end(text, name_at);
    // The searches run over the whole list, so a hit past the end of this entry belongs to another
    // profile and must not be used. OP has to stand before CI, which also keeps it inside the
    // entry.
    size_t ci = text.find("DLNA.ORG_CI", name_at);
    if (ci == std::string::npos || ci >= end) return;
    size_t op = text.find("DLNA.ORG_OP=", name_at);
    if (op == std::string::npos || op > ci) return;
    size_t ps = text.find("DLNA.ORG_PS=", name_at);
    if (ps != std::string::npos && ps < end) return;
    size_t digits = op + strlen("DLNA.ORG_OP=");
    if (digits + 2 > text.size()) return;
    // With speeds "2", "DLNA.ORG_OP=01;DLNA.ORG_CI=0" becomes
    // "DLNA.ORG_OP=11;DLNA.ORG_PS=2;DLNA.ORG_CI=0". Both OP digits are overwritten in place, so
    // positions found earlier stay valid until the insert.
    text.replace(digits, 2, "11");
    size_t after = digits + 2;
    if (after < text.size() && text[after] == ';') ++after;
    text.insert(after, "DLNA.ORG_PS=" + speeds + ";");
    replace_list(list, text);
}

// Adds an entry at most once. An empty list takes it as it is, and a list that already contains
// the text stays unchanged. A profile already listed can only gain speeds; anything else is
// appended after a comma. Answers -1 when the buffer reports an error.
static int merge_into(buffer* list, const std::string& entry, const dlna_profile* profile,
                      const char* play_speed)
{
    if (!list) return 0;
    if (!list->data || list->len == 0) {
        buffer_append(list, entry.c_str());
        return list->error ? -1 : 0;
    }
    std::string text(list->data, list->len);
    if (text.find(entry) != std::string::npos) return 0;
    const char* name = profile && profile->profile_id ? profile->profile_id : "";
    const char* mime = profile && profile->mime ? profile->mime : "";
    size_t name_at = profile ? text.find(name) : std::string::npos;
    // The ';' after the name shows that the whole name matched: "MP3" found at the start of
    // "MP3X;" is a different profile, so the entry is appended.
    bool append = !profile || text.find(mime) == std::string::npos ||
                  name_at == std::string::npos || name_at + strlen(name) >= text.size() ||
                  text[name_at + strlen(name)] != ';';
    if (append) {
        buffer_append(list, ",");
        buffer_append(list, entry.c_str());
    } else if (strcmp(play_speed, "1") != 0) {
        add_speeds_to_entry(list, name_at, play_speed);
    }
    return list->error ? -1 : 0;
}

extern "C" int dirdb_merge_protocol(virdir_context* ctx, const cds_object* item)
{
    if (!ctx || !item) return 0;
    const dlna_profile* profile = item->dlna_info.profile;
    buffer* list = profile ? ctx->src_protocol_list : ctx->other_protocol_list;
    // Both values are escaped before merging, because a bare comma inside them would be read as
    // the end of an entry.
    std::string entry = csv_escaped(item->file_info.protocol);
    std::string speeds = csv_escaped(item->dlna_info.play_speed);
    // Covers the search and the change together; otherwise two threads could both miss an entry
    // and both append it.
    dirdb_write_guard hold;
    return merge_into(list, entry, profile, speeds.c_str());
}

extern "C" int broadcast_item_set_dlna_protocol(virdir_context* ctx, cds_object* item,
                                                const char* mime_class, int dtcp_protected,
                                                dlna_profile* profile)
{
    if (!ctx || !item || !profile) return 1;
    const DmsOpenSettings* s = ctx->settings;
    cds_channel_info* ch = &item->channel_info;
    cds_dlna_info* d = &item->dlna_info;
    snprintf(item->mime_class, CDS_MIME_CLASS_CAP, "%s", mime_class ? mime_class : "");
    // Only the pointer is stored, so the profile must outlive the item; cds_object_destroy() does
    // not free it.
    d->profile = profile;
    snprintf(d->proto_mime, CDS_PROTO_MIME_CAP, "%s", profile->mime ? profile->mime : "");
    d->ProtocolID = d->PlaySpeedID = 1;
    // The test for an empty directory name is needed because strstr() finds an empty string in
    // every path, which would mark all channels as converted.
    d->ConvIndicator = s && s->transcodedDir[0] && strstr(ch->fullpath, s->transcodedDir) ? 1 : 0;
    d->DlnaFlags = DLNA_FLAGS_LIVE;
    if (dtcp_protected) {
        d->DlnaFlags |= DLNA_FLAGS_LINK_PROTECTED;
        // Works on the MIME type written to proto_mime above, so it has to come after that copy.
        set_mime_type(d->proto_mime, ctx->host, ctx->dtcp_port);
    }
    char* p = write_protocol_info(1, "1", d->ConvIndicator, 0, d->DlnaFlags, profile, ctx->host,
                                  ctx->dtcp_port);
    if (p) {
        DMS_MSG("broadcast_item_set_dlna_protocol(): dlna_protocol=%s\n", p);
        snprintf(ch->mime_protocol, CDS_PROTOCOL_CAP, "%s", p);
        free(d->DlnaFeatures);
        // The features are taken from the stored protocol text, so that text must be written
        // first. The old features are freed just before, which lets the function run again on the
        // same item.
        d->DlnaFeatures = extract_DlnaFeatures(ch->mime_protocol);
        free(p);
    } else {
        DMS_MSG("!! ERROR ERROR: Failed To Write Protocol !!\n");
    }
    {
        // The inner block ends the guard before the PSI lookup below, so the lookup does not hold
        // up users of the shared list.
        dirdb_write_guard hold;
        buffer* list = ctx->src_protocol_list;
        std::string text = list && list->data ? std::string(list->data, list->len) : "";
        if (list && text.empty()) buffer_append(list, ch->mime_protocol);
        else if (list && text.find(ch->mime_protocol) == std::string::npos) {
            buffer_append(list, ",");
            buffer_append(list, ch->mime_protocol);
        }
    }
    // PIDs set beforehand are kept; only when both the video and the audio PID are 0 is the stream
    // information looked up.
    if (ch->videoPid == 0 && ch->audioPid == 0) {
        psi_info psi;
        memset(&psi, 0, sizeof psi);
        char speeds[DMS_PLAY_SPEED_CAP] = "";
        // A failed lookup may have filled part of psi, so it is cleared again and the channel gets
        // zeros instead of a mix.
        if (!get_item_psi_info(item, speeds, &psi)) memset(&psi, 0, sizeof psi);
        ch->psiValid = psi.psiValid;
        ch->videoWidth = psi.videoWidth;
        ch->videoHeight = psi.videoHeight;
        ch->videoCodec = (int32_t)psi.videoCodec;
        ch->audioCodec = (int32_t)psi.audioCodec;
        ch->videoPid = (int32_t)psi.videoPid;
        ch->extraVideoPid = (int32_t)psi.extraVideoPid;
        ch->audioPid = (int32_t)psi.audioPid;
        ch->pcrPid = (int32_t)psi.pcrPid;
        ch->pmtPid = (int32_t)psi.pmtPid;
        ch->mpegType = (int32_t)psi.mpegType;
    } else {
        printf("broadcast_item_set_dlna_protocol(): use prefered PSI...\n");
    }
    return 1;
}
