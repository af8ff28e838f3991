// vlmmserver: the host program of the media server. Reads dms.conf, starts
// the server, logs what it serves and stops it cleanly on SIGINT or SIGTERM.
// Usage: vlmmserver [-f dms.conf] [--ip ADDR]
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <chrono>
#include <thread>

#include "DMS.h"
#include "dirdbase.h"
#include "dirdbase_channel.h"
#include "dirdbase_scan.h"
#include "vdlna_dms.h"
#include "vupnp.h"

namespace {

void usage() { fprintf(stderr, "usage: vlmmserver [-f dms.conf] [--ip ADDR]\n"); }

// Publishes the channel list file (dms.conf key liveChannelInfoPath).
bool vlmm_publish_channels(const char* path, uint32_t first_id) {
    if (!path || !path[0]) return false;
    int ok = create_broadcast_database(get_pdirdbase_context(), nullptr, first_id, path);
    printf("vlmmserver: channels of %s %s\n", path, ok ? "published" : "not (all) published");
    return ok != 0;
}

// After the start, before waiting for a signal: the place where the host
// asks for the first scan of mediaDir.
void vlmm_after_start(DmsOpenSettings* settings) {
    // Rescans one after the other (a request meeting a pending one is
    // dropped), reporting progress every two seconds, on a thread of its own
    // so that a stop signal is still served during a long scan.
    std::thread([settings] {
        for (const char* dir : {settings->mediaDir, settings->extMediaDir}) {
            if (!dir[0]) continue;
            dms_scan_progress p;
            dms_scan_get_progress(&p);
            uint32_t done = p.rescans_done;
            printf("vlmmserver: scanning %s\n", dir);
            VDlna_Dms_ReScan(settings, dir, 0);
            for (int tick = 1;; tick++) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                dms_scan_get_progress(&p);
                if (p.rescans_done != done || VDlna_Dms_GetScanState() == 0) break;
                if (tick % 10 == 0)
                    printf("vlmmserver: scanning %s: %u files seen, %u items added\n", dir,
                           p.files_seen, p.items_added);
            }
            printf("vlmmserver: scan of %s done: %u files seen, %u items added, %.1f s\n", dir,
                   p.files_seen, p.items_added, p.elapsed_ms / 1000.0);
        }
        vlmm_publish_channels(settings->liveChannelInfoPath, 0);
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
    const char* conf = "/etc/dms.conf";
    const char* ip = nullptr;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "-f") && i + 1 < argc) {
            conf = argv[++i];
        } else if (!strcmp(argv[i], "--ip") && i + 1 < argc) {
            ip = argv[++i];
        } else {
            usage();
            return 2;
        }
    }
    // Block the stop signals in every thread; the main thread waits for them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    DmsOpenSettings settings{};
    if (parseDmsConfOptions(conf, &settings) != 0) {
        fprintf(stderr, "vlmmserver: cannot use the configuration file %s\n", conf);
        Dms_Stop(nullptr, &settings);
        return 1;
    }
    VUPnPDevice* dev = Dms_Start(&settings, ip ? ip : settings.ipAddr);
    if (!dev) {
        fprintf(stderr, "vlmmserver: the server could not be started\n");
        Dms_Stop(nullptr, &settings);
        return 1;
    }
    log_served(settings);
    vlmm_after_start(&settings);

    int sig = 0;
    sigwait(&stop_signals, &sig);
    printf("vlmmserver: signal %d, stopping\n", sig);
    fflush(stdout);
    // A stop that hangs is ended by the watchdog's SIGTERM: let it through.
    signal(SIGTERM, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
    Dms_Stop(dev, &settings);
    return 0;
}
