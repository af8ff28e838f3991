/* Publication of the platform's live channels: each channel of the channel
 * service becomes a channel item (its transfer text, URL and DLNA fields)
 * under TV Channels, or under one group container per channel group. */
#include <stdio.h>
#include <string.h>

#include <string>

#include "dirdbase_channel.h"
#include "dirdbase_scan.h"
#include "dms_msg.h"
#include "dms_profiles.h"
#include "metadb.h"
#include "unbuilt.h"
#include "vdlna_dms.h"
#include "vhost.h"

namespace {

// Group g gets container id 66 + g, so the reserved ids 67 to 70 leave room for four groups, and a
// fifth would land on the first user container id, 71.
constexpr uint32_t kMaxGroups = LAST_CHANNEL_GROUP_ID - TV_CHANNELS_CONTAINER_ID;
// Build size of a transfer text. It is below CDS_XFERURL_CAP (700), so the finished text is never
// cut when copied into xferurl.
constexpr size_t kXferBuild = 512;

// One static record shared by the published channels. It must outlive them and must not be
// released with an item, which fits cds_object_destroy leaving the profile alone.
dlna_profile channel_profile = {"MPEG_TS_HD_NA_ISO", "video/mpeg", "HD", 0};

// Both capacities come from the array types, so this works on real arrays only, not on pointers.
// The cut is made by bytes: a text of 40 characters copied into a 30-byte field keeps 29 plus the
// terminator.
template <size_t N, size_t M>
void copy_text(char (&dst)[N], const char (&src)[M])
{
    // The bounded length keeps the read inside src even when the source array holds no terminator.
    size_t n = strnlen(src, M);
    if (n > N - 1) n = N - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

const char* yes_no(bool on) { return on ? "Yes" : "No"; }

// A text that would add or change stream-source keys if placed in the transfer text.
bool unsafe_text(const char* s) { return strpbrk(s, ";=\r\n") != nullptr; }

// Transfer texts are key=value pairs closed by ';', so a qam_mode of "x;Freq=1" would be read as
// an extra Freq key. The check runs on the values delivered by the channel service, before
// ip_address replaces the address and interface of an IP channel.
bool channel_texts_safe(const cds_channel_info& c, const char* title)
{
    const char* texts[] = {title, c.channel_name, c.ipaddr, c.netType, c.wanInterface, c.sat_mode,
                           c.ofdm_mode, c.cciMode, c.priority, c.tone_enabled, c.qam_mode, c.qam_annex};
    for (const char* t : texts)
        if (unsafe_text(t)) return false;
    return true;
}

// The IP channel's address and interface; false for a network type other than WAN and LAN.
bool ip_address(virdir_context* ctx, cds_channel_info& c)
{
    // The context's WAN interface replaces the channel's own for LAN channels too; only ipaddr
    // depends on the network type.
    copy_text(c.wanInterface, ctx->wanInterface);
    if (strcmp(c.netType, "WAN") == 0) {
        if (host_getipaddress(ctx->wanInterface, c.ipaddr, 31) != 0) {
            snprintf(c.ipaddr, sizeof c.ipaddr, "0.0.0.0");
            printf("create_broadcast_database(): WAN Addr not available\n");
        }
        return true;
    }
    if (strcmp(c.netType, "LAN") == 0) {
        copy_text(c.ipaddr, ctx->host);
        return true;
    }
    printf("create_broadcast_database(): Wrong IP parameters!\n");
    return false;
}

// The transfer text of the channel's type into x; -1 for a type that is not
// published, -2 for an IP channel that stops the publication.
int transfer_text(virdir_context* ctx, cds_object* item, bool timeshift, char* x)
{
    // The two negative answers differ in reach: publish_channel turns -1 into a skipped channel
    // and -2 into the end of the whole publication. x must hold kXferBuild bytes, and is left
    // untouched when either is returned.
    cds_channel_info& c = item->channel_info;
    switch (c.type) {
    case LIVE_CHANNEL_STREAMER:
        snprintf(x, kXferBuild, "/LiveChannel;Type=STREAMER;SubChannel=%d;TimeshiftingEnabled=%s;", c.channel_no,
                 yes_no(timeshift));
        DMS_MSG("------------SubChannel=%d, dtcp_protected=%d\n", c.channel_no, c.dtcp_protected);
        return 0;
    case LIVE_CHANNEL_IP: {
        if (!ip_address(ctx, c)) return -2;
        // ip_address has accepted the type by now, so anything that is not WAN is LAN and takes
        // the context's netInterface.
        const char* iface = strcmp(c.netType, "WAN") == 0 ? ctx->wanInterface : ctx->netInterface;
        int n = snprintf(x, kXferBuild, "/LiveChannel;Type=IP;Address=%s;Port=%d;Protocol=%s;", c.ipaddr, c.port_no,
                         c.xfer_protocol ? "RTP" : "UDP");
        char part[64];
        snprintf(part, sizeof part, "InterfaceName=%s;", iface);
        // n is the length already written, so the interface name continues over the old terminator
        // and gets only the space that remains.
        snprintf(x + n, kXferBuild - static_cast<size_t>(n), "%s", part);
        return 0;
    }
    case LIVE_CHANNEL_OFDM:
        snprintf(x, kXferBuild, "/LiveChannel;Type=OFDM;OfdmMode=%s;Bandwidth=%d;Freq=%d;SubChannel=%d;cciMode=%s;priority=%s;",
                 c.ofdm_mode, c.bandwidth, c.freq, c.channel_no, c.cciMode, c.priority);
        // copyChannelInfo does not fill mpegType, so it is set here and in the QAM case; the other
        // types keep the zero of the new record.
        c.mpegType = 2;
        return 0;
    case LIVE_CHANNEL_SAT:
        snprintf(x, kXferBuild,
                 "/LiveChannel;Type=SAT;SatMode=%s;DiseqcVoltage=%d;ToneEnabled=%s;SymbolRate=%d;Freq=%d;SubChannel=%d;"
                 "TimeshiftingEnabled=%s;",
                 c.sat_mode, c.voltage, c.tone_enabled, c.symbol_rate, c.freq, c.channel_no, yes_no(timeshift));
        return 0;
    case LIVE_CHANNEL_QAM:
        snprintf(x, kXferBuild, "/LiveChannel;Type=QAM;QamMode=%s;SourceID=%d;Freq=%d;SubChannel=%d;QamAnnex=%s;SymbolRate=%d;",
                 c.qam_mode, c.SourceID, c.freq, c.channel_no, c.qam_annex, c.symbolRate);
        c.mpegType = 2;
        return 0;
    default:
        return -1;
    }
}

void trace_published(const cds_object* item)
{
    const cds_channel_info& c = item->channel_info;
    // The formats take the same four arguments in the same order, which lets a single call below
    // serve each of them.
    const char* fmt = c.type == LIVE_CHANNEL_STREAMER ? "\nSTREAMER: Id=%d url = %s\nId=%d xferurl = %s\n"
                      : c.type == LIVE_CHANNEL_IP     ? "\nIP: Id=%d url = %s\nId=%d xferurl = %s\n"
                                                      : "\nId=%d url = %s\nId=%d xferurl = %s\n";
    if (c.type != LIVE_CHANNEL_STREAMER && c.type != LIVE_CHANNEL_IP) DMS_MSG("QAM: xferurl = %s\n", c.xferurl);
    DMS_MSG(fmt, item->id, c.url, item->id, c.xferurl);
}

// An object id that no stored object holds yet, from run on.
uint32_t free_id(virdir_context* ctx, uint32_t run)
{
    // The lookup answers a private copy in list mode and in database mode alike, so each hit has
    // to be released before the next id is tried. Containers count as taken too. With 10000 and
    // 10001 in use, a run of 10000 yields 10002.
    for (;; run++) {
        cds_object* found = dirdb_copy_object_by_id(ctx, run);
        if (!found) return run;
        cds_object_free_copy(found);
        DMS_MSG("create_broadcast_database(): id %u is taken, skipped\n", run);
    }
}

// State carried from channel to channel across all groups. run is the next id to try and moves
// only after a successful publication, so a skipped channel's id is offered to the next one.
struct Builder {
    virdir_context* ctx;
    bool timeshift;
    uint32_t run;
};

// Skipped drops one channel and lets the loop go on; Stop ends the publication of all remaining
// channels and groups.
enum class Outcome { Published, Skipped, Stop };

// Builds, inserts and registers channel c of group g under parent.
Outcome publish_channel(Builder& b, cds_object* parent, int g, int c)
{
    // The item belongs to this function until insert_item succeeds, so each earlier exit must
    // release it. The id is chosen first because both the channel service and the URL need it.
    virdir_context* ctx = b.ctx;
    cds_object* item = cds_object_create();
    if (!item) {
        DMS_MSG("%s:Failed to Allocate Item\n", "create_broadcast_database");
        return Outcome::Stop;
    }
    uint32_t id = free_id(ctx, b.run);
    LiveChannelInfo info;
    memset(&info, 0, sizeof info);
    getChannelInfo(g, c, static_cast<int>(id), &info);
    copyChannelInfo(&item->channel_info, &info);
    cds_channel_info& ch = item->channel_info;
    cds_object_set_title(item, info.title);
    // The title is checked as stored, after cds_object_set_title has cut it, since that is the
    // form used in the path.
    if (!channel_texts_safe(ch, item->title)) {
        printf("create_broadcast_database(): channel %d of group %d (%s) holds ';' or '=' in a text, refused\n", c, g,
               item->title);
        cds_object_destroy(item);
        return Outcome::Skipped;
    }
    // The path is made up from the titles of the parent and the item, and later serves as the key
    // under which the URL is recorded in the database.
    dirdb_copy_cut(ch.fullpath, sizeof ch.fullpath, (std::string("/") + parent->title + "/" + item->title).c_str());
    DMS_MSG("create_broadcast_database(): channels's fullpath=%s\n", ch.fullpath);
    char x[kXferBuild] = "";
    int form = transfer_text(ctx, item, b.timeshift, x);
    if (form != 0) {
        cds_object_destroy(item);
        return form == -2 ? Outcome::Stop : Outcome::Skipped;
    }
    size_t used = strlen(x);
    // Added for each type after its own keys. Streamer channel 5 with timeshift on and no
    // protection ends as
    // "/LiveChannel;Type=STREAMER;SubChannel=5;TimeshiftingEnabled=Yes;EncEnabled=No;".
    snprintf(x + used, sizeof x - used, "EncEnabled=%s;", yes_no(ch.dtcp_protected != 0));
    snprintf(ch.xferurl, sizeof ch.xferurl, "%s", x);
    // The "?id=" form is one that getFileItemIdFromUrl can read back, so a request for this URL
    // leads to the item.
    snprintf(ch.url, sizeof ch.url, "%s/?id=%u", ctx->BroadcastHttpBaseURL, id);
    item->dlna_info.itemType = DMS_ITEM_CHANNEL;
    item->id = id;
    dirdb_raise_next_object_id(ctx, id + 1);  // a scan beside this takes the ids after it
    trace_published(item);
    ch.MediaType = DMS_MEDIA_VIDEO;
    snprintf(ch.mime_protocol, sizeof ch.mime_protocol, "http-get:*:video/mpeg:");
    broadcast_item_set_dlna_protocol(ctx, item, "object.item.videoItem.videoBroadcast", ch.dtcp_protected,
                                     &channel_profile);
    if (insert_item(parent, item) != 0) {
        release_new_item(ctx, item);
        return Outcome::Stop;
    }
    metaDB_updateMediaUri(ctx->metaDB_sql_handle, ch.fullpath, ch.url);
    item_update_metadata(item, ctx->metaDB_sql_handle);
    {
        // Readers walk the tree under the shared lock, so the container is changed under the
        // exclusive one. Only a zero is replaced, which keeps the first published channel's id
        // when later ones arrive.
        dirdb_write_guard hold;
        if (parent->container.first_channel_id == 0) parent->container.first_channel_id = id;
    }
    b.run = id + 1;
    // In database mode the stored row is the item and the record in memory is no longer needed. In
    // list mode the tree links to this very record, so the allocation list takes ownership
    // instead.
    if (sql_cds_tree) release_new_item(ctx, item);
    else add_to_free_list(ctx, item);
    return Outcome::Published;
}

// The parent of group g: TV Channels for a single group, else its group
// container (made once, reused by a later call).
cds_object* group_parent(virdir_context* ctx, cds_object* tv, int groups, int g, const char* name)
{
    if (groups == 1) {
        DMS_MSG("create_broadcast_database(): flat TV container\n");
        return tv;
    }
    // Groups count from 1, so group 1 becomes container 67.
    uint32_t id = TV_CHANNELS_CONTAINER_ID + static_cast<uint32_t>(g);
    // Held over both the lookup and the creation, so that no other thread can insert the same id
    // between them. The tree functions called here may take the lock again, as it is re-entrant on
    // one thread.
    dirdb_write_guard hold;
    if (cds_object* found = get_container(ctx->DirRoot, id)) {
        DMS_MSG("create_broadcast_database(): sub-container(%s) exists, reused\n", name);
        return found;
    }
    DMS_MSG("create_broadcast_database(): To create sub-container(%s)\n", name);
    if (!create_and_insert_container(ctx, tv, id, name, "0")) {
        printf("create_broadcast_database():Failed to Insert Container\n");
        return nullptr;
    }
    cds_object* made = get_container(ctx->DirRoot, id);
    // Zero means no channel yet; publish_channel fills it with the first id it publishes here.
    if (made) made->container.first_channel_id = 0;
    return made;
}

// Removes the channel items of a container (its item count follows).
void dirdb_empty_channel_container(virdir_context* ctx, cds_object* cont)
{
    // In database mode the items are rows, deleted in one call, and the count held in memory has
    // to be reset by hand. In list mode remove_item lowers the count itself.
    if (sql_cds_tree) {
        metaDB_deleteMediaItemOfContainer(ctx, cont->id);
        dirdb_write_guard hold;
        cont->container.item_count = 0;
        return;
    }
    dirdb_write_guard hold;
    cds_object* item = cont->next_item;
    while (item) {
        // The successor is read first because the item must not be touched after remove_item.
        // Items that are not channels stay in the list.
        cds_object* next = item->next_item;
        if (item->dlna_info.itemType == DMS_ITEM_CHANNEL) {
            metaDB_deleteMediaRes(ctx->metaDB_sql_handle, (int)item->id);
            remove_item(ctx, item->id);
        }
        item = next;
    }
}

// Publishes groups 1..groups; false when a failure stopped it.
bool publish_groups(Builder& b, cds_object* tv, int groups)
{
    // Groups and channels are both numbered from 1 by the channel service. A stop does not undo
    // anything: channels published before it stay in the tree.
    for (int g = 1; g <= groups; g++) {
        char name[128] = "";
        getGroupName(g, name, 127);
        DMS_MSG("create_broadcast_database():To get %d channels for group(%s)\n", groups, name);
        int m = getNumChannels(g);
        cds_object* parent = group_parent(b.ctx, tv, groups, g, name);
        if (!parent) return false;
        DMS_MSG("create_broadcast_database(): %d programs to be under group#%d(%s)\n", m, g, name);
        for (int c = 1; c <= m; c++)
            if (publish_channel(b, parent, g, c) == Outcome::Stop) return false;
    }
    return true;
}

}  // namespace

extern "C" {

// Does nothing when either pointer is null. Fields not assigned here keep their values, zero in a
// new record. symbolRate and symbol_rate are separate: the QAM transfer text uses the first, the
// SAT text the second. Likewise video_pid and videoPid are copied independently.
void copyChannelInfo(cds_channel_info* ch, const LiveChannelInfo* in)
{
    if (!ch || !in) return;
    ch->channel_no = in->channel_no;
    copy_text(ch->channel_name, in->channel_name);
    copy_text(ch->ipaddr, in->ipaddr);
    ch->port_no = in->port_no;
    ch->video_pid = in->video_pid;
    ch->audio_pid = in->audio_pid;
    ch->freq = in->freq;
    ch->symbolRate = in->symbolRate;
    copy_text(ch->qam_annex, in->qam_annex);
    ch->type = in->type;
    copy_text(ch->qam_mode, in->qam_mode);
    ch->dtcp_protected = in->dtcp_protected;
    copy_text(ch->netType, in->netType);
    copy_text(ch->wanInterface, in->wanInterface);
    copy_text(ch->sat_mode, in->sat_mode);
    copy_text(ch->ofdm_mode, in->ofdm_mode);
    copy_text(ch->cciMode, in->cciMode);
    copy_text(ch->priority, in->priority);
    ch->bandwidth = in->bandwidth;
    ch->voltage = in->voltage;
    ch->symbol_rate = in->symbol_rate;
    copy_text(ch->tone_enabled, in->tone_enabled);
    ch->videoCodec = in->videoCodec;
    ch->audioCodec = in->audioCodec;
    ch->videoPid = in->videoPid;
    ch->audioPid = in->audioPid;
    ch->pcrPid = in->pcrPid;
    ch->psiValid = in->psiValid;
    ch->SourceID = in->SourceID;
}

// Answers 1 when all the groups taken on were gone through, even if single channels were skipped,
// and 0 without a context, groups or TV Channels container, or after a stop. With first_id 0 the
// ids start at the allocator's next one.
int create_broadcast_database(virdir_context* ctx, void* unused, uint32_t first_id, const char* path)
{
    (void)unused;
    DMS_MSG("create_broadcast_database() ENTER: \n");
    const DmsOpenSettings* s = getDmsOpenSettings();
    if (!ctx) return 0;
    // Handed over before the first question to the channel service about groups or channels.
    setLiveChannelInfoPath(path);
    int groups = getNumChannelGroups();
    if (groups == 0) {
        printf("create_broadcast_database(): No group info is provided!\n");
        return 0;
    }
    DMS_MSG("create_broadcast_database(): There are %d groups\n", groups);
    if (groups > static_cast<int>(kMaxGroups)) {
        printf("create_broadcast_database(): %d groups, only the first %u are published\n", groups, kMaxGroups);
        // With six groups, groups 5 and 6 are named in the log and the count drops to 4.
        for (int g = static_cast<int>(kMaxGroups) + 1; g <= groups; g++) {
            char name[128] = "";
            getGroupName(g, name, 127);
            printf("create_broadcast_database(): group#%d(%s) is not published\n", g, name);
        }
        groups = static_cast<int>(kMaxGroups);
    }
    // Asked for only once there are groups, so an empty channel service does not create the
    // container.
    cds_object* tv = dirdb_ensure_top_container(ctx, TV_CHANNELS_CONTAINER_ID);
    if (!tv) {
        printf("create_broadcast_database():Failed to Insert Container\n");
        return 0;
    }
    // Peeking reserves nothing; publish_channel raises the allocator as each id is used, and
    // free_id steps over ids already held.
    if (first_id == 0) first_id = dirdb_peek_next_object_id(ctx);
    Builder b{ctx, s && s->timeshiftingEnabled, first_id};
    bool done = publish_groups(b, tv, groups);
    // Done after a stop as well. The allocator never moves back, so a first_id below its present
    // value is harmless.
    dirdb_raise_next_object_id(ctx, b.run);
    DMS_MSG("create_broadcast_database(): end\n");
    return done ? 1 : 0;
}

// Undoes both layouts: group containers are emptied and removed, while TV Channels is only emptied
// and stays for the next publication. Answers the sum of the item counts found.
int dirdb_remove_channels(virdir_context* ctx)
{
    if (!ctx) return 0;
    int removed = 0;
    for (uint32_t id = FIRST_CHANNEL_GROUP_ID; id <= LAST_CHANNEL_GROUP_ID; ++id) {
        cds_object* group = get_container(ctx->DirRoot, id);
        if (!group) continue;
        // Read before the emptying, which brings the count down.
        removed += static_cast<int>(group->container.item_count);
        dirdb_empty_channel_container(ctx, group);
        DMS_MSG("rescan_tuner(): To remove %s from its parent(%s)\n", group->title,
                group->parent ? group->parent->title : "");
        // Comes last, since the emptying and the log line still use the group record.
        remove_container(ctx, id);
    }
    if (cds_object* tv = get_container(ctx->DirRoot, TV_CHANNELS_CONTAINER_ID)) {
        removed += static_cast<int>(tv->container.item_count);
        dirdb_empty_channel_container(ctx, tv);
        dirdb_write_guard hold;
        // Lets the next publication record its own first channel, because publish_channel writes
        // the field only while it is zero.
        tv->container.first_channel_id = 0;
    }
    return removed;
}

}  // extern "C"
