/* Requests for a transcoded rendition of an item: the target is looked up
 * among the renditions the host registered, and the main item is streamed
 * transcoded with the rendition's transcode setting, checked and written
 * out in its canonical form before it joins the stream source. */
#include <cstdio>
#include <cstring>
#include <string>

#include "CDS.h"
#include "DMS.h"
#include "Http_internal.h"
#include "dirdbase_security.h"
#include "dlna_stream.h"
#include "dms_msg.h"
#include "vdlna_dms.h"

namespace dmshttp {
namespace {

// The fourth field of a protocolInfo text ("" when it has none or "*").
std::string fourth_field(const char* protocol)
{
    const char* p = protocol;
    for (int colons = 0; p && *p && colons < 3; ++p)
        if (*p == ':') colons++;
    return p && *p && strcmp(p, "*") != 0 ? p : "";
}

}  // namespace

int find_rendition(const char* uri, MediaRequest& r)
{
    const DmsOpenSettings* s = getDmsOpenSettings();
    virdir_context* ctx = get_pdirdbase();
    if (!ctx || !s || !s->xcode) return 404;  // transcoding is switched off
    int index = 0;
    char protocol[CDS_PROTOCOL_CAP] = "";
    cds_object* main = dirdb_copy_xcode_main_item(ctx, uri, &index, protocol, sizeof protocol);
    if (!main) return 404;
    const char* text = index >= 0 && index < 2 ? gDmsContext.xcodeSetting[index] : "";
    DlnaTranscodeSetting setting{};
    char why[160] = "";
    char fields[256];
    if (DlnaParseTranscodeSetting(text, &setting, why, sizeof why) != 0 || !setting.enabled ||
        DlnaFormatTranscodeSetting(&setting, fields, sizeof fields) < 0) {
        printf("HttpTxProcessHeadOrGet(): transcode setting %d of rendition %s cannot be used: %s\n", index, uri,
               why[0] ? why : "it does not transcode");
        cds_object_free_copy(main);
        return 500;
    }
    DMS_MSG("HttpTxProcessHeadOrGet(): rendition %s of item %u with setting %d (%s)\n", uri, main->id, index, fields);
    r.item = main;
    r.transcoded = true;
    r.xcodeFields = fields;
    r.mime = "video/mpeg";
    // The rendition's own protocolInfo, as Browse announced it.
    r.xcodeFeatures = fourth_field(protocol);
    return 0;
}

}  // namespace dmshttp
