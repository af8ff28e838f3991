// vlmmserver: the host program of the media server. Reads dms.conf, starts
// the server, logs what it serves and stops it cleanly on SIGINT or SIGTERM;
// with --console it takes operator commands on standard input.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <chrono>
#include <thread>

#include "DMS.h"
#include "dirdbase.h"
#include "dirdbase_scan.h"
#include "vdlna_dms.h"
#include "vupnp.h"
#include "vlmm_console.h"
#include "vlmm_protect.h"
#include "vlmm_artwork.h"

namespace {

const char usage_text[] =
    "usage: vlmmserver [options]\n"
    "  -f FILE            the dms.conf to read (default /etc/dms.conf)\n"
    "  --ip ADDR          the server address\n"
    "  --avtransport      offer AVTransport: control points record channels to recordedDir\n"
    "  --deny ADDR[,ADDR...]  client authorisation: these IPv4 addresses are refused\n"
    "                     secured files (hidden from their Browse and Search, 403)\n"
    "  --console          read console commands from standard input, one per line;\n"
    "                     each answer is one line beginning with \"ok\" or \"error:\"\n"
    "  -h, --help         this text\n"
    "dms.conf key liveChannelInfoPath: the channel list file, published after the first scan\n";
const char console_text[] =
    "console commands:\n"
    "  rescan DIR [wait]  rescan DIR (wait: answer when the scan has ended)\n"
    "  status             the scan state and counts\n"
    "  perm PATH SECURED STREAMING_ENC FILE_ENC   protection attributes of a file (0 or 1)\n"
    "  prefix PATH HEX    a stream prefix (at most 192 bytes, hexadecimal) of a file\n"
    "  res MEDIA_PATH RES_PATH SETTING_INDEX   RES_PATH's URL becomes a rendition of\n"
    "                     MEDIA_PATH, transcoded with xcodeSetting SETTING_INDEX (0 or 1)\n"
    "  channels FILE [FIRST_ID]  publish the channel list FILE under TV Channels\n"
    "                     (ids from FIRST_ID, else the next free ids)\n"
    "  tuner-rescan       remove the published channels\n"
    "  autoart            match posters in the album-art folder, then refresh\n"
    "  postscan           apply new artwork links to the items\n"
    "  hls URL            the HLS playlist URLs of the item at URL (ok N, one per line)\n"
    "  hls-add PATH BITRATE WIDTH HEIGHT  offer the video PATH (or the channel whose URL\n"
    "                     PATH is) over HLS in one variant; answers ok and the playlist\n"
    "                     URL an HLS client opens\n"
    "  rename NAME        change the friendly name (%20-style escapes for blanks)\n"
    "  quit               stop cleanly, as SIGTERM\n";

void usage(FILE* to) {
    fputs(usage_text, to);
    fputs(vlmm_artwork_usage, to);
    fputs(console_text, to);
}

// After the start, before waiting for a signal: the host asks for the first
// scan of mediaDir, then extMediaDir, one after the other, on a thread of its
// own so that a stop signal is still served during a long scan.
void vlmm_after_start(DmsOpenSettings* settings) {
    std::thread([settings] {
        for (const char* dir : {settings->mediaDir, settings->extMediaDir})
            if (dir[0]) vlmm_rescan(settings, dir, true);
        vlmm_publish_channels(settings->liveChannelInfoPath, 0, nullptr);
    }).detach();
}

// SIGHUP, the operator's reload: the media folders are rescanned.
void vlmm_on_hangup(DmsOpenSettings* settings) {
    printf("vlmmserver: SIGHUP, rescanning the media folders\n");
    fflush(stdout);
    std::thread([settings] {
        for (const char* dir : {settings->mediaDir, settings->extMediaDir})
            if (dir[0]) vlmm_rescan(settings, dir, true);
    }).detach();
}

void log_served(const DmsOpenSettings& s) {
    const DeviceDescription* d = dms_device_description();
    printf("vlmmserver: device \"%s\"\n", d && d->friendlyName ? d->friendlyName : "");
    printf("vlmmserver: UDN %s\n", d && d->UDN ? d->UDN : "");
    unsigned upnp_port = s.ServicePort ? s.ServicePort & 0xFFFF : 2468;
    int n = VUPnP_GetTotalInterfaces();
    for (int i = 0; i < n; i++)
        if (const char* ip = VUPnP_GetIPAddress(i))
            printf("vlmmserver: description http://%s:%u/description.xml\n", ip, upnp_port);
    printf("vlmmserver: content port %u\n", gDmsContext.contentPort);
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);  // operator messages in order, also into a file
    // Event messages go straight to the control points on the local network, never
    // through a desktop proxy setting (whose lookup also loads settings modules and threads).
    setenv("GIO_USE_PROXY_RESOLVER", "dummy", 0);
    const char* conf = "/etc/dms.conf";
    const char* ip = nullptr;
    bool console = false;
    std::string bad;
    bool avtransport = false;
    const char* deny = nullptr;
    for (int i = 1; i < argc; i++) {
        if (vlmm_artwork_option(argc, argv, &i, &bad)) {
            if (bad.empty()) continue;
            fprintf(stderr, "vlmmserver: %s\n", bad.c_str());
            return 2;
        } else if (!strcmp(argv[i], "-f") && i + 1 < argc) {
            conf = argv[++i];
        } else if (!strcmp(argv[i], "--ip") && i + 1 < argc) {
            ip = argv[++i];
        } else if (!strcmp(argv[i], "--console")) {
            console = true;
        } else if (!strcmp(argv[i], "--deny") && i + 1 < argc) {
            deny = argv[++i];
        } else if (!strcmp(argv[i], "--avtransport")) {
            avtransport = true;
        } else if (!strcmp(argv[i], "-h") || !strcmp(argv[i], "--help")) {
            usage(stdout);
            return 0;
        } else {
            usage(stderr);
            return 2;
        }
    }
    // Block the stop signals in every thread; the main thread waits for them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    DmsOpenSettings settings{};
    if (parseDmsConfOptions(conf, &settings) != 0) {
        fprintf(stderr, "vlmmserver: cannot use the configuration file %s\n", conf);
        Dms_Stop(nullptr, &settings);
        return 1;
    }
    if (!vlmm_artwork_before_start()) {
        Dms_Stop(nullptr, &settings);
        return 1;
    }
    if (avtransport) settings.supportAVTransport = 1;
    if (deny && !vlmm_set_deny(&settings, deny)) {
        fprintf(stderr, "vlmmserver: --deny takes IPv4 addresses separated by commas\n");
        Dms_Stop(nullptr, &settings);
        return 2;
    }
    VUPnPDevice* dev = Dms_Start(&settings, ip ? ip : settings.ipAddr);
    if (!dev) {
        fprintf(stderr, "vlmmserver: the server could not be started\n");
        Dms_Stop(nullptr, &settings);
        return 1;
    }
    log_served(settings);
    vlmm_artwork_after_start();
    vlmm_after_start(&settings);
    if (console) vlmm_console_start(vlmm_host{dev, &settings});

    int sig = 0;
    while (sigwait(&stop_signals, &sig) == 0 && sig == SIGHUP) vlmm_on_hangup(&settings);
    printf("vlmmserver: signal %d, stopping\n", sig);
    fflush(stdout);
    // A stop that hangs is ended by the watchdog's SIGTERM: let it through.
    signal(SIGTERM, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
    Dms_Stop(dev, &settings);
    return 0;
}
