/* The item stream probe: a short session of the streaming service that reads
 * one item's stream information and trick-play speeds without streaming it.
 * Used by item building, thumbnails and the HTTP side. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>

#include "DMS.h"
#include "dirdbase_scan.h"
#include "dms_msg.h"
#include "stream_source.h"

static std::atomic<DlnaHandle> probe_handle{nullptr};

extern "C" void dms_set_probe_handle(DlnaHandle handle) { probe_handle.store(handle); }
/* The handle given, else the server's own streaming service. */
extern "C" DlnaHandle dms_get_probe_handle(void)
{
    DlnaHandle h = probe_handle.load();
    return h ? h : __atomic_load_n(&gDmsContext.aalHandle, __ATOMIC_ACQUIRE);
}

/* Speeds as "%d" joined by "\,", cut only before a whole number. */
static void write_speeds(const psi_info* psi, char* speeds)
{
    std::string text;
    for (uint32_t i = 0; i < psi_speed_count(psi); ++i) {
        std::string next = (i ? "\\," : "") + std::to_string(psi->playSpeeds[i]);
        if (text.size() + next.size() > DMS_PLAY_SPEED_CAP - 1) break;
        text += next;
    }
    memcpy(speeds, text.c_str(), text.size() + 1);
}

/* The probe's stream source: the channel's own text, or the file form. */
static bool probe_source(const cds_object* item, char* out, size_t cap)
{
    if (item->dlna_info.itemType != DMS_ITEM_FILE) {
        const char* x = item->channel_info.xferurl;
        size_t n = strnlen(x, CDS_XFERURL_CAP);
        if (n == 0 || n >= cap) return false;
        memcpy(out, x, n + 1);
        return true;
    }
    const char* info_dir = getenv("metaInfoDir");
    return stream_source_probe_file(out, cap, item->file_info.fullpath, info_dir,
                                    item->file_info.itemSize,
                                    item->file_info.dtcp_protected) > 0;
}

extern "C" int get_item_psi_info(cds_object* item, char* speeds, psi_info* psi)
{
    if (!item || !psi) return 0;
    char source[STREAM_SOURCE_PROBE_CAP > CDS_XFERURL_CAP ? STREAM_SOURCE_PROBE_CAP
                                                          : CDS_XFERURL_CAP];
    if (!probe_source(item, source, sizeof source)) {
        printf("get_item_psi_info(): no stream source for item(%u), not probed\n", item->id);
        return 0;
    }
    SessionOpenSettings open;
    memset(&open, 0, sizeof open);
    open.clientSocket = 0;
    open.streamSource = source;
    open.psiProbe = 1;
    open.liveChannel = 0;
    DlnaSessionHandle session = DlnaSessionOpen(dms_get_probe_handle(), &open);
    if (!session) {
        printf("Internal Error: Failed to open IP Streaming Session\n");
        return 0;
    }
    psi_info got;
    memset(&got, 0, sizeof got);
    int ok = DlnaSessionAcquirePsiInfo(session, &got) == 0;
    if (!ok) printf("Internal Error: Failed to obtain PSI info for a Streaming Session\n");
    if (ok && got.psiValid) {
        DMS_MSG("PSI info vpid %d, vcodec %d, pcr pid %d, apid %d, acodec %d, transport type %d "
                "numSpeeds = %d\n",
                got.videoPid, got.videoCodec, got.pcrPid, got.audioPid, got.audioCodec,
                got.mpegType, got.numSpeeds);
        if (speeds) write_speeds(&got, speeds);
        *psi = got;
    }
    DlnaSessionClose(session);
    /* An invalid record is no stream information: answer failure. */
    return ok && got.psiValid ? 1 : 0;
}
