/* The MediaServer device: IP text, icon table, description texts with their
 * defaults, the UDN (created once and appended to the configuration file so
 * that the device keeps its identity across restarts), the device type and
 * services, and the streaming service's settings. */
#include "dms_device.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dms_msg.h"
#include "service_records.h"
#include "vhost.h"

namespace {

// Turns the parsed settings into what the server presents on the network. build_description starts
// from a static template and fills it with heap copies, so free_description can release a complete
// or half-filled one in the same way. device_udn takes the configured identity, or makes one and
// has persist_udn write it where a later parse can find it. The icon table is static and shared by
// the descriptions, so its URLs are managed apart from them by make_icon_urls and free_icon_urls.
IconInfo gIcons[DMS_ICON_COUNT] = {
    {48, 48, 24, nullptr, const_cast<char*>("image/jpeg")},
    {120, 120, 24, nullptr, const_cast<char*>("image/jpeg")},
    {48, 48, 24, nullptr, const_cast<char*>("image/png")},
    {120, 120, 24, nullptr, const_cast<char*>("image/png")},
};

constexpr const char* kDefaultName = "VELM-DMS";
constexpr const char* kDefaultWeb = "http://www.velmora.com";

// The result is on the heap in both cases, as free_description needs, and null when strdup fails.
char* dup_or(const char* value, const char* fallback) { return strdup(value ? value : fallback); }

/* "VELM-DMS: " and the last dotted part of the first interface address. */
std::string default_friendly_name() {
    const char* addr = VUPnP_GetIPAddress(0);
    std::string tail;
    if (addr) {
        const char* dot = strrchr(addr, '.');
        tail = dot ? dot + 1 : (addr[0] ? addr + 1 : "");
    }
    std::string name = std::string(kDefaultName) + ": " + tail;
    // The name is held to 23 characters; the default name and separator take 10 of them, which
    // leaves 13 for the tail.
    return name.substr(0, 23);
}

char* friendly_name(const DmsOpenSettings* s) {
    if (s->friendlyName) {
        printf("VDlna_Dms_Create():use external friendlyName=%s\n", s->friendlyName);
        char* copy = strdup(s->friendlyName);
        if (!copy) perror("malloc(external friendlyName)");
        return copy;
    }
    printf("VDlna_Dms_Create():Use default friendlyName=%s\n", kDefaultName);
    char* copy = strdup(default_friendly_name().c_str());
    if (!copy) perror("malloc(friendlyName)");
    return copy;
}

char* model_name(const DmsOpenSettings* s) {
    // A configured name is passed over when SupportXbox is 1 and sat_ip is off; the fixed text
    // below is used then, as it is when no name is set.
    if (s->modelName && (s->sat_ip || s->SupportXbox != 1)) return strdup(s->modelName);
    return strdup("Windows Media Player Compatible");
}

// A configured number is encoded only with SupportXbox on, while the built-in one is encoded in
// both cases: DMS-001 becomes 68778345001.
char* model_number(const DmsOpenSettings* s) {
    std::string number;
    if (s->modelNumber)
        number = s->SupportXbox ? dmsdev::digit_encode(s->modelNumber) : s->modelNumber;
    else
        number = dmsdev::digit_encode("DMS-001");
    DMS_MSG("modelNumber=%s\n", number.c_str());
    return strdup(number.c_str());
}

/* Appends the "uuid=" line, on a line of its own, to the configuration file. */
void persist_udn(const char* udn) {
    const char* path = dmsConfPath();
    if (!path) path = "/etc/dms.conf";
    // Append mode keeps the existing lines and creates a missing file, and the plus allows the
    // read of the last byte below.
    FILE* f = fopen(path, "a+");
    if (!f) {
        printf("Unable to create dms.conf file\n");
        return;
    }
    // Stepping back one byte fails on an empty file, so no blank line is written there. Without
    // the newline, a last line such as xcode=y would run together with the new one.
    if (fseek(f, -1, SEEK_END) == 0 && fgetc(f) != '\n') fputc('\n', f);
    // The UDN itself starts with "uuid:", so the line reads uuid=uuid:... and the parser, which
    // does not split at a colon, gets the whole UDN back.
    fprintf(f, "uuid=%s\n", udn);
    fclose(f);
}

}  // namespace

// The extra null entry marks the end of the list.
IconInfo* VlmIconList[DMS_ICON_COUNT + 1] = {&gIcons[0], &gIcons[1], &gIcons[2], &gIcons[3], nullptr};
// The order must follow gIcons, as make_icon_urls pairs the two by index: two JPEG files, then two
// PNG files.
const char* const VlmIconFileNames[DMS_ICON_COUNT] = {"icon1.jpg", "icon2.jpg", "icon3.png", "icon4.png"};
// The texts start as null, so a copy of this can be passed to free_description before they are all
// filled in.
DeviceDescription VlmMediaServerDevice = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, nullptr, VlmIconList, nullptr,
                                          {},      nullptr};

namespace dmsdev {

// The out buffer must hold at least 64 bytes.
void choose_ip(const DmsOpenSettings* s, char* out) {
    const char* ip = "255.255.255.255";
    char found[32] = "";
    // With no interface named, the fallback address stays, even when ipAddr is set.
    if (s->netInterface[0] == 0) {
    } else if (s->ipAddr[0]) {
        ip = s->ipAddr;
    } else if (host_getipaddress(s->netInterface, found, 31) == 0 && strchr(found, '.')) {
        ip = found;
    }
    snprintf(out, 64, "%s", ip);
}

void make_icon_urls(uint32_t port) {
    for (int i = 0; i < DMS_ICON_COUNT; i++) {
        char url[64];
        // The URL begins at the port and has no host: port 8080 gives :8080/icon1.jpg.
        snprintf(url, sizeof url, ":%u/%s", port, VlmIconFileNames[i]);
        // A second call replaces the earlier URLs, so the port can change without a leak.
        free(gIcons[i].url);
        gIcons[i].url = strdup(url);
        DMS_MSG("VDlna_Dms_Create(): iconInfo_p->url=%s\n", url);
    }
}

void free_icon_urls() {
    for (auto& icon : gIcons) {
        free(icon.url);
        // Cleared so that a repeated call, or a later make_icon_urls, does not free the same text
        // twice.
        icon.url = nullptr;
    }
}

std::string digit_encode(const char* text) {
    std::string out;
    // Read as unsigned so that bytes above 127 do not turn negative.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++) {
        unsigned c = *p;
        if (c >= '0' && c <= '9') {
            out += static_cast<char>(c);
            continue;
        }
        // Folds lowercase onto uppercase, so a (97) and A (65) both give 65.
        if (c >= 97) c -= 32;
        // Two digits are written for a character, padded with a zero when needed: a tab (9) gives
        // 09. A hundreds digit is dropped, so 132 - 32 = 100 gives 00.
        out += static_cast<char>('0' + (c / 10) % 10);
        out += static_cast<char>('0' + c % 10);
    }
    return out;
}

int device_udn(const DmsOpenSettings* s, char* udn, size_t size) {
    // A configured identity is used as it stands, cut to 63 characters, and nothing is written to
    // the file.
    if (s->uuid[0]) {
        snprintf(udn, size < 64 ? size : 64, "%s", std::string(s->uuid).substr(0, 63).c_str());
        return 0;
    }
    char made[64] = "";
    // The 59 and the 5 characters of "uuid:" add up to 64, the size of the buffer
    // build_description passes.
    if (uuid_create(made, 59) != 0 || !made[0]) {
        printf("VDlna_Dms_Create(): no device UUID could be created\n");
        return -1;  // nothing is appended to the configuration file
    }
    snprintf(udn, size, "uuid:%s", made);
    DMS_MSG("Creating new device udn");
    persist_udn(udn);
    return 0;
}

// The caller owns the result and gives it back through free_description. Null means that memory
// ran out or no identity could be had, and what was built is then already released.
DeviceDescription* build_description(DmsOpenSettings* s) {
    auto* d = static_cast<DeviceDescription*>(malloc(sizeof(DeviceDescription)));
    if (!d) return nullptr;
    *d = VlmMediaServerDevice;
    d->manufacturer = dup_or(s->manufacturer, "Velmora Corporation.");
    d->manufacturerURL = dup_or(s->manufacturerUrl, kDefaultWeb);
    d->modelDescription = dup_or(s->modelDescription, "Velmora Digital Media Server Ver 1.0");
    d->modelName = model_name(s);
    d->modelNumber = model_number(s);
    d->modelURL = dup_or(s->modelUrl, kDefaultWeb);
    d->serialNumber = dup_or(s->serialNumber, "12345678");
    d->UPC = dup_or(s->upc, "123456789012");
    d->presentationURL = dup_or(s->presentationUrl, "/webs/html_root/index.html");
    d->friendlyName = friendly_name(s);
    // A second try with an empty text, so that a failed copy of the name does not leave a null
    // where the log line below prints it.
    if (!d->friendlyName) d->friendlyName = strdup("");
    d->UDN = static_cast<char*>(calloc(64, 1));
    if (!d->UDN) {
        printf("VDlna_Dms_Create(): malloc() error(%d)\n", errno);
        free_description(d);
        return nullptr;
    }
    if (device_udn(s, d->UDN, 64) != 0) {
        free_description(d);
        return nullptr;
    }
    // The global is written only once the identity is settled, so a failed build leaves it as it
    // was.
    snprintf(gUUID, sizeof gUUID, "%s", d->UDN);
    DMS_MSG("\nFriendlyName=%s\nUdn=%s\n", d->friendlyName, d->UDN);
    d->linkChangeCallback = OnLinkChangeNotification;
    return d;
}

void free_description(DeviceDescription* d) {
    if (!d) return;
    // This list must name each heap text that build_description fills in, so a text added there
    // belongs here too. The icon list is left out because it is static.
    char** texts[] = {&d->friendlyName, &d->manufacturer, &d->manufacturerURL, &d->modelDescription,
                      &d->modelName,    &d->modelNumber,  &d->modelURL,        &d->serialNumber,
                      &d->UDN,          &d->UPC,          &d->presentationURL};
    for (char** t : texts) {
        free(*t);
        *t = nullptr;
    }
    VUPnPFreePriv(d, "VDlna_Dms_Destroy", 1529);
}

void describe_device(VUPnPDevice* dev, const DmsOpenSettings* s) {
    if (s->UPnP_UCTT != 1)
        VUPnPDevice_AddCustomDescription(dev, "dlna:X_DLNADOC", "DMS-1.50",
                                         "xmlns:dlna=\"urn:schemas-dlna-org:device-1-0\"");
    VUPnPDevice_SetDeviceType(dev, s->sat_ip ? "urn:ses-com:device:SatIPServer:1"
                                             : "urn:schemas-upnp-org:device:MediaServer:1");
    // Parsing clears SupportXbox when UPnP_UCTT is set, so this service and that mode do not meet
    // in a parsed record.
    if (s->SupportXbox) VUPnPDevice_AddService(dev, &Service_MediaRegistrar);
    VUPnPDevice_AddService(dev, &Service_ContentDirectory);
    // A sat_ip device has its own device type and goes without this service.
    if (!s->sat_ip) VUPnPDevice_AddService(dev, &Service_ConnectionManager);
    if (s->supportAVTransport) VUPnPDevice_AddService(dev, &dmsService_AVTransport);
}

void streaming_settings(const DmsOpenSettings* s, DlnaInitSettings* out) {
    memset(out, 0, sizeof *out);
    // Needs gDmsContext to be filled in first; a content port of 8080 gives 8081 here.
    out->streamingPort = gDmsContext.contentPort + 1;
    out->ipAddr = gDmsContext.ipAddr;
    snprintf(out->netInterface, sizeof out->netInterface, "%s", s->netInterface);
    // A path that is too long is left out, not cut, and the memset above has already made the
    // field empty. The + 1 in the copy carries the closing zero byte.
    const size_t timeshift_len = strlen(s->timeshiftDirPath);
    if (timeshift_len < sizeof out->timeshiftDirPath)
        memcpy(out->timeshiftDirPath, s->timeshiftDirPath, timeshift_len + 1);
    else
        printf("VDlna_Dms_Create(): timeshiftDirPath(%s) is longer than %zu characters, time-shift is "
               "disabled\n",
               s->timeshiftDirPath, sizeof out->timeshiftDirPath - 1);
    out->maxSessions = 600;
    out->bufferSize = 20971520;
    out->endOfStreamCallback = dlnaGlobalEndOfStreamingCallback;
    out->pvrDecKeyHandle = s->pvrDecKeyHandle;
}

}  // namespace dmsdev
