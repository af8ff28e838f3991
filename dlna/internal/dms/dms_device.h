/* Pieces of server creation: the IP text, the icon URLs, the device
 * description with its defaults, the device UDN (created once and kept in
 * the configuration file) and the streaming-service settings. */
#ifndef DMS_DEVICE_H
#define DMS_DEVICE_H
#include <string>

#include "DMS.h"

namespace dmsdev {

/* The server's IP text by the settings into out (64 bytes). */
void choose_ip(const DmsOpenSettings* s, char* out);
void make_icon_urls(uint32_t port);
void free_icon_urls();
/* A heap description from the template with every text filled in (the
 * friendly name, model name and number rules, the UDN); NULL on failure. */
DeviceDescription* build_description(DmsOpenSettings* s);
void free_description(DeviceDescription* d);
/* The UDN: the configured one, else "uuid:" + a new UUID whose "uuid=" line
 * is appended to the configuration file. 0, or -1 when none can be made. */
int device_udn(const DmsOpenSettings* s, char* udn, size_t size);
/* Adds the DLNA element, the device type and the services in their order. */
void describe_device(VUPnPDevice* dev, const DmsOpenSettings* s);
/* Fills the streaming service's settings. */
void streaming_settings(const DmsOpenSettings* s, DlnaInitSettings* out);
/* Digit encoding of a model number ("DMS-001" -> "68778345001"). */
std::string digit_encode(const char* text);

}  // namespace dmsdev
#endif
