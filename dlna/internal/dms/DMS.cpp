/* The server's lifecycle: Dms_Start / Dms_Stop on the host's thread, the
 * creation and destruction of the server behind them in their fixed order,
 * the services' start and stop, the settings snapshot, and the link-change
 * and end-of-stream callbacks. */
#include "DMS.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CDS.h"
#include "CMS.h"
#include "dms_device.h"
#include "dms_msg.h"
#include "Http_streamer.h"
#include "conn_ctx.h"
#include "avx.h"
#include "unbuilt.h"

// Builds the media server in layers and takes them down again. Dms_Start initialises the UPnP
// stack, VDlna_Dms_Create fills gDmsContext and registers the device, bring_up adds the streaming
// handle, the listeners and the services, and the stack is started last. When a step inside create
// fails, what the earlier steps of create made is released and the caller gets NULL. Dms_Stop
// stops the stack first; VDlna_Dms_Destroy then waits for the HTTP threads before it closes the
// layers. The steps share gDmsContext, the device description and the settings snapshot.
DmsContext gDmsContext;
DmsContext* dmsCtx = nullptr;
// Sized exactly: 5 characters of prefix, 36 of the id and the terminator make 42.
char gUUID[42] = "uuid:00000000-0000-0000-0000-000000000000";

namespace {

// A flat copy of the host's record: its text pointers are the host's own, so nothing is freed
// through it.
DmsOpenSettings g_snapshot;
// Set by create; until then getDmsOpenSettings gives NULL, and its callers must expect that.
bool g_have_snapshot = false;
DeviceDescription* g_description = nullptr;

constexpr const char* kDefaultXcode =
    "TranscodeEnabled=Yes;OutVideoCodec=H264;OutFrameRate=24;OutWidth=640;OutHeight=480;"
    "OutAudioCodec=AAC;TransportBitrate=6000000;";

/* The fifteen heap texts of a settings record. */
std::vector<char**> heap_texts(DmsOpenSettings* s) {
    // Gives the addresses of the pointers, so that Dms_Stop can free the texts and clear the
    // fields, and clear the same fields in the snapshot. A new heap text in the settings has to be
    // added here, or it leaks and its pointer stays in the snapshot.
    return {&s->friendlyName, &s->manufacturer,    &s->manufacturerUrl, &s->modelDescription,
            &s->modelName,    &s->modelNumber,     &s->modelUrl,        &s->serialNumber,
            &s->upc,          &s->presentationUrl, &s->htmlRootDir,     &s->fileExtension,
            &s->fileXcodableExt, &s->debug_log,    &s->debug_param};
}

/* Fills the UPnP stack's settings; names holds the interface names. */
void upnp_settings(DmsOpenSettings* s, const char* ip, UPnPInitSettings* init,
                   std::vector<std::string>& names) {
    memset(init, 0, sizeof *init);
    init->ipAddress = ip;
    if (s->netInterface[0]) {
        printf("Dms_Start(): To parse net Interface...%s\n", s->netInterface);
        // strtok_r writes into its input, so it works on a copy, cut to 63 characters. eth0,,eth1
        // gives eth0 and eth1, since empty pieces are skipped, and the setting itself is then
        // reduced to eth0.
        std::string list = std::string(s->netInterface).substr(0, 63);
        char* save = nullptr;
        for (char* n = strtok_r(list.data(), "\t\n\r,", &save); n && names.size() < VUPNP_MAX_INTERFACES;
             n = strtok_r(nullptr, "\t\n\r,", &save)) {
            printf("Dms_Start(): interface#%zu:%s is added\n", names.size(), n);
            names.emplace_back(n);
        }
        printf("Dms_Start(): %zu bridged interfaces are added for service\n", names.size());
        snprintf(s->netInterface, sizeof s->netInterface, "%s", names.empty() ? "" : names[0].c_str());
    } else {
        printf("Dms_Start(): No other bridgedInterface is set\n");
    }
    // Pointers are taken only now that names is complete, because growing the vector can move the
    // strings. init points into names, which must therefore live until VUPnP_Initialize has
    // returned.
    for (size_t i = 0; i < names.size(); i++) init->interfaces[i] = names[i].data();
    init->numInterfaces = static_cast<uint32_t>(names.size());
    init->port = s->ServicePort ? static_cast<uint16_t>(s->ServicePort & 0xFFFF) : 2468;
    uint32_t refresh = static_cast<uint32_t>(s->ssdpRefresh);
    // A negative setting turns into a huge unsigned number and fails the upper bound, so -1 and 4
    // both give 1800, while 5 and 5000 are kept.
    init->ssdpRefresh = (refresh >= 5 && refresh <= 5000) ? refresh : 1800;
    init->recordVersion = 1;
    init->uctt = s->UPnP_UCTT;
    if (s->wanInterface[0]) {
        snprintf(init->wanInterface, sizeof init->wanInterface, "%s", s->wanInterface);
        printf("Dms_Start(): Skip the WAN interface(%s)\n", s->wanInterface);
    }
}

void copy_xcode_settings(DmsOpenSettings* s) {
    memset(gDmsContext.xcodeSetting, 0, sizeof gDmsContext.xcodeSetting);
    if (s->xcodeSetting[0][0]) {
        for (int i = 0; i < 2; i++)
            if (s->xcodeSetting[i][0])
                snprintf(gDmsContext.xcodeSetting[i], sizeof gDmsContext.xcodeSetting[i], "%s",
                         s->xcodeSetting[i]);
    } else if (s->xcode) {
        // The default also goes into the host's record, so the snapshot, taken after this call,
        // carries it.
        snprintf(s->xcodeSetting[0], sizeof s->xcodeSetting[0], "%s", kDefaultXcode);
        snprintf(gDmsContext.xcodeSetting[0], sizeof gDmsContext.xcodeSetting[0], "%s", kDefaultXcode);
        printf("VDlna_Dms_Create(): no xcodeSetting is set, give it a default:\n%s \n", kDefaultXcode);
    }
}

/* True when the ContentDirectory came up. */
bool content_directory_started() { return get_pdirdbase() != nullptr; }

void release_listeners() {
    http_streamer_close(gDmsContext.listeners);
    gDmsContext.listeners = nullptr;
}

/* Unregisters the device and releases what create made for it. */
void release_device(VUPnPDevice* handle) {
    // The device was registered from g_description, so it is unregistered before that is freed.
    // handle is NULL when registration itself failed.
    if (handle) VUPnP_UnregisterDevice(handle);
    dmsdev::free_description(g_description);
    g_description = nullptr;
    dmsdev::free_icon_urls();
    free(gDmsContext.metaDbPath);
    gDmsContext.metaDbPath = nullptr;
    gDmsContext.deviceHandle = nullptr;
}

void shut_streaming() {
    if (gDmsContext.aalHandle) DlnaUnInit(gDmsContext.aalHandle);
    gDmsContext.aalHandle = nullptr;
}

/* The rest of create once the device is registered; false undoes it all. */
bool bring_up(VUPnPDevice* dev, DmsOpenSettings* s) {
    dmsdev::describe_device(dev, s);
    gDmsContext.deviceHandle = dev;
    DlnaInitSettings init;
    dmsdev::streaming_settings(s, &init);
    if (s->pvrDecKeyHandle)
        DMS_MSG("VDlna_Dms_Create(): Application imported pvrDecKeyHandle=%x\n", s->pvrDecKeyHandle);
    else
        DMS_MSG("VDlna_Dms_Create(): No decryption key is imported\n");
    DMS_MSG("%s: ***************** callback func %p ****************************************\n",
            "VDlna_Dms_Create", reinterpret_cast<void*>(init.endOfStreamCallback));
    // Comes before the services, because vlm_dms_start_services hands this handle to the
    // AVTransport start.
    gDmsContext.aalHandle = DlnaInit(&init);
    if (!gDmsContext.aalHandle) {
        printf("%s: IP Streamer Initialization failed\n", "VDlna_Dms_Create");
        return false;
    }
    DMS_MSG("%s: ***************** after passed in callback func %p ****************************************\n",
            "VDlna_Dms_Create", reinterpret_cast<void*>(init.endOfStreamCallback));
    // For /data this gives /data/metadb.sl3db. release_device frees it, also when a later step
    // here fails.
    gDmsContext.metaDbPath = strdup((std::string(s->metaDbDir) + "/metadb.sl3db").c_str());
    gDmsContext.addStreamHeader = s->addStreamHeader;
    gDmsContext.client_auth = s->client_auth;
    if (http_streamer_init(&gDmsContext, &gDmsContext.listeners) != 0) {
        printf("VDlna_Dms_Create(): no content listener could be created, the server is not started\n");
        // No service runs yet, so only the streaming handle is undone here; create then releases
        // the device and the path.
        shut_streaming();
        return false;
    }
    vlm_dms_start_services(&gDmsContext, s);
    // vlm_dms_start_services reports no result, so its success is judged by whether the directory
    // object exists. The undo below keeps the order of VDlna_Dms_Destroy.
    if (!content_directory_started()) {
        printf("VDlna_Dms_Create(): the ContentDirectory could not start, the server is not started\n");
        release_listeners();
        vlm_dms_stop_services();
        shut_streaming();
        VlmCloseLog();
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

DmsOpenSettings* getDmsOpenSettings(void) { return g_have_snapshot ? &g_snapshot : nullptr; }

const DeviceDescription* dms_device_description(void) { return g_description; }

VUPnPDevice* VDlna_Dms_Create(DmsOpenSettings* s) {
    printf("VDlna_Dms_Create()\n");
    if (!s) return nullptr;
    gDmsContext.timeshiftingEnabled = s->timeshiftingEnabled;
    gDmsContext.contentPort = s->ContentXferPort ? s->ContentXferPort : 4321;
    dmsdev::choose_ip(s, gDmsContext.ipAddr);
    std::string base = "http://" + std::string(gDmsContext.ipAddr) + ":" + std::to_string(gDmsContext.contentPort);
    snprintf(gDmsContext.baseUrl, sizeof gDmsContext.baseUrl, "%s", base.c_str());
    dmsdev::make_icon_urls(gDmsContext.contentPort);
    g_description = dmsdev::build_description(s);
    if (!g_description) {
        dmsdev::free_icon_urls();
        return nullptr;
    }
    copy_xcode_settings(s);
    // An earlier destroy leaves shuttingDown at 1, so both are reset before bring_up opens the
    // listeners.
    __atomic_store_n(&gDmsContext.activeHttpThreads, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&gDmsContext.shuttingDown, 0, __ATOMIC_RELEASE);
    // Taken after copy_xcode_settings may have changed s, and before bring_up starts the services,
    // which read the settings through getDmsOpenSettings.
    g_snapshot = *s;
    g_have_snapshot = true;
    VUPnPDevice* dev = VUPnP_RegisterDevice(g_description);
    if (!dev) {
        printf("VDlna_Dms_Create(): Upnp RegisterRootDevice failed \n");
        release_device(nullptr);
        return nullptr;
    }
    if (!bring_up(dev, s)) {
        release_device(dev);
        return nullptr;
    }
    printf("VDlna_Dms_Create():end\n");
    return dev;
}

void VDlna_Dms_Destroy(VUPnPDevice* handle) {
    __atomic_store_n(&gDmsContext.shuttingDown, 1, __ATOMIC_RELEASE);
    // Waits without a limit, looking once a second, so that nothing below is closed while an HTTP
    // thread is still counted. Dms_Stop arms the watchdog before it gets here.
    while (__atomic_load_n(&gDmsContext.activeHttpThreads, __ATOMIC_ACQUIRE) != 0) {
        sleep(1);
        printf("VDlna_Dms_Destroy : sleep\n");
    }
    printf("VDlna_Dms_Destroy : exit\n");
    release_listeners();
    vlm_dms_stop_services();
    shut_streaming();  // after the threads that open sessions have ended
    VlmCloseLog();     // streaming threads may log until the service is down
    release_device(handle);
    printf("VDlna_Dms_Destroy: end\n");
}

void vlm_dms_start_services(DmsContext* ctx, DmsOpenSettings* s) {
    if (s->debug_param) printf("vlm_dms_start_services(): %s\n", s->debug_param);
    // The log opens first, since the starts below write to it. The ContentDirectory comes last:
    // its scan thread calls into the ConnectionManager, whose start empties the connection table
    // and forgets the evented values.
    VlmOpenLog(s->debug_log, s->debug_param);
    DMS_MSG("%s:Starting Services\n", "vlm_dms_start_services");
    dms_avx_service_start(s->recordedDir, ctx->aalHandle);
    cms_service_start_if();
    cds_service_start_if(ctx, s);
    printf("vlm_dms_start_services():end\n");
}

void vlm_dms_stop_services(void) {
    DMS_MSG("%s:Stopping Services\n", "vlm_dms_stop_services");
    printf("vlm_dms_stop_services(): \n");
    dms_avx_stop_recordings();  // their files are offered to the tree before it closes
    cds_service_stop_if();  // joins the scan thread, which calls into the ConnectionManager
    dms_avx_service_stop(); // joins the record monitor
    cms_service_stop_if();
    printf("vlm_dms_stop_services(): end\n");
}

VUPnPDevice* Dms_Start(DmsOpenSettings* s, const char* ip) {
    if (!s) return nullptr;
    DMS_MSG("Dms_Start(): To start DMS with ip=%s\n", ip ? ip : "");
    unsetenv("client_enable_dms");
    UPnPInitSettings init;
    std::vector<std::string> names;  // the stack copies what it keeps
    upnp_settings(s, ip, &init, names);
    if (VUPnP_Initialize(&init) != 0) {
        printf("Failed to Initialize the upnp framework\n");
        return nullptr;
    }
    VUPnPDevice* dev = VDlna_Dms_Create(s);
    if (!dev) {
        printf("Failed to Create DMS\n");
        return nullptr;
    }
    // Started only after create, so the services are up before the stack begins its work.
    if (VUPnP_Start() != 0) {
        printf("Dms_Start(): the UPnP stack could not be started, the server is not started\n");
        VDlna_Dms_Destroy(dev);
        return nullptr;
    }
    return dev;
}

void Dms_Stop(VUPnPDevice* handle, DmsOpenSettings* s) {
    printf("Dms_Stop()\n");
    // With a NULL handle, as after a failed Dms_Start, there is no device to shut down, but the
    // texts of the settings are still freed below.
    if (handle) {
        dms_watchdog_arm();
        DMS_MSG("Dms_Stop(): DMS_EXIM is stopping...\n");
        cds_exim_stop_if();
        DMS_MSG("Dms_Stop(): DMS_EXIM has stopped...\n");
        DMS_MSG("Dms_Stop(): DMS is stopping...\n");
        VUPnP_Stop();  // no more actions or connections arrive
        DMS_MSG("Dms_Stop(): DMS has stopped...\n");
        VDlna_Dms_Destroy(handle);
        printf("Dms_Stop(): DMS shutdown complete...\n");
        dms_watchdog_cancel();
    }
    if (!s) return;
    // The snapshot shares the host's text pointers: none may outlive the texts.
    for (char** t : heap_texts(&g_snapshot)) *t = nullptr;
    // Frees the host's texts, which must therefore come from malloc or its kin; the record itself
    // stays the host's. With the fields cleared, a second call on the same record frees nothing.
    for (char** t : heap_texts(s)) {
        free(*t);
        *t = nullptr;
    }
}

void OnLinkChangeNotification(void*, void*, void*, void*) {
    // Only the listeners are replaced; the device, the services and the streaming handle stay as
    // they are. The old ones are closed first, because the new ones go into the same field.
    release_listeners();
    http_streamer_init(&gDmsContext, &gDmsContext.listeners);
}

void dlnaGlobalEndOfStreamingCallback(void* appCtx, int32_t code) {
    _dlnaGlobalEndOfStreamingCallback(appCtx, code);
}

}  // extern "C"
