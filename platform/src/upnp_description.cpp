// The device description document: written from the DeviceDescription
// record, the device type, the custom elements and the added services, with
// icon URLs made absolute for the interface that serves it.
#include "upnp_internal.h"

#include <glib/gstdio.h>

#include <cstdio>
#include <cstring>

namespace vupnp {

// Handling one character at a time means an ampersand already present is escaped as well: "&lt;"
// becomes "&amp;lt;", which xml_unescape turns back into "&lt;". Both quote characters are
// replaced too, so the result can also stand inside an attribute value. Other bytes, including
// those of multi-byte UTF-8 characters, pass through unchanged.
std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

namespace {

// Picks the sequence length from the size of cp and spreads its bits over a lead byte and
// continuation bytes of six bits each. For 0x20AC that gives E2 82 AC. The function checks nothing
// itself: decode_entity has to reject surrogates and values above 0x10FFFF before calling it.
void append_utf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Decodes one entity at text[0] == '&'; answers its length, 0 when it is none.
size_t decode_entity(std::string_view text, std::string& out) {
    static constexpr struct { std::string_view name; char c; } named[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    for (const auto& e : named) {
        // Comparing the second character first skips most names cheaply; "&amp;" and "&apos;"
        // share it, so starts_with still has to decide.
        if (text.size() > 1 && text[1] == e.name[1] && text.starts_with(e.name)) {
            out += e.c;
            return e.name.size();
        }
    }
    // The shortest numeric form is four characters, as in "&#1;", so text[2] can be read below
    // without a further length check.
    if (text.size() < 4 || text[1] != '#') return 0;
    bool hex = text[2] == 'x' || text[2] == 'X';
    size_t i = hex ? 3 : 2;
    unsigned long cp = 0;
    size_t digits = 0;
    // Eight digits at most keep cp within 32 bits even in hexadecimal. A ninth digit ends the loop
    // with no ';' at i, and the check after it then rejects the entity.
    for (; i < text.size() && text[i] != ';' && digits < 8; ++i, ++digits) {
        char c = text[i];
        int d = (c >= '0' && c <= '9') ? c - '0'
              : hex && (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : hex && (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0) return 0;
        cp = cp * (hex ? 16 : 10) + static_cast<unsigned long>(d);
    }
    // Nothing has been appended to out before this point, so a rejected entity leaves it untouched
    // and the caller can copy the ampersand literally. For "&#233;" cp is 233, append_utf8 adds C3
    // A9, and i is 5, so the answer is 6.
    if (digits == 0 || i >= text.size() || text[i] != ';' || cp == 0 || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    append_utf8(out, cp);
    return i + 1;
}

void element(std::string& out, const char* name, const char* text) {
    // A null text leaves the element out altogether, while an empty string writes an empty
    // element. The callers use this difference to separate optional elements from those that must
    // be present.
    if (!text) return;
    out += "<";
    out += name;
    out += ">";
    out += xml_escape(text);
    out += "</";
    out += name;
    out += ">\n";
}

// ":PORT/file" -> "http://ADDR:PORT/file"; "/file" -> on the UPnP port.
std::string absolute_url(const char* url, const std::string& address, uint16_t port) {
    if (url[0] == ':') return "http://" + address + url;
    if (url[0] == '/') return "http://" + address + ":" + std::to_string(port) + url;
    // Full URLs, relative ones without a leading slash and the empty string are returned as they
    // are.
    return url;
}

void icon_list(std::string& out, IconInfo** icons, const std::string& address, uint16_t port) {
    // A missing or empty array writes no iconList element at all; otherwise the array must end
    // with a null pointer, which stops the loop below.
    if (!icons || !icons[0]) return;
    out += "<iconList>\n";
    for (IconInfo** it = icons; *it; ++it) {
        const IconInfo& icon = **it;
        if (!icon.url) continue;
        out += "<icon>\n";
        element(out, "mimetype", icon.mimetype ? icon.mimetype : "");
        element(out, "width", std::to_string(icon.width).c_str());
        element(out, "height", std::to_string(icon.height).c_str());
        element(out, "depth", std::to_string(icon.depth).c_str());
        element(out, "url", absolute_url(icon.url, address, port).c_str());
        out += "</icon>\n";
    }
    out += "</iconList>\n";
}

void service_list(std::string& out, const VUPnPDevice& device) {
    // The strings below come straight from the service record; one that is null drops its element
    // through element().
    if (device.services.empty()) return;
    out += "<serviceList>\n";
    for (const auto& svc : device.services) {
        const ServiceInfo& s = *svc->info;
        out += "<service>\n";
        element(out, "serviceType", s.serviceType);
        element(out, "serviceId", s.serviceId);
        element(out, "SCPDURL", s.SCPDURL);
        element(out, "controlURL", s.controlURL);
        element(out, "eventSubURL", s.eventSubURL);
        out += "</service>\n";
    }
    out += "</serviceList>\n";
}

bool write_file(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose comes first in the expression so that the file is closed even after a short write.
    // Its result counts as well, because buffered data may fail to reach the disk only at that
    // moment.
    return std::fclose(f) == 0 && ok;
}

// The file name under which an SCPD path is hosted ("/cds" -> "cds").
bool scpd_file_name(const char* url, std::string& name) {
    if (!url || url[0] != '/' || !url[1]) return false;
    name = url + 1;
    // Allowing no further slash keeps the file directly inside the document folder: "/cds.xml" is
    // accepted, "/a/b" is not. The name is already filled in when a check fails, so callers must
    // look at the result first.
    for (char c : name)
        if (!(g_ascii_isalnum(c) || c == '_' || c == '-' || c == '.')) return false;
    // The dot names are directories, and "description.xml" is the name write_documents uses for
    // the device description, which would overwrite a service file of that name.
    return name != "." && name != ".." && name != "description.xml";
}

}  // namespace

std::string xml_unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t amp = text.find('&', i);  // copy the runs between entities whole
        out.append(text.substr(i, amp == std::string_view::npos ? amp : amp - i));
        if (amp == std::string_view::npos) break;
        // Decoded output is never scanned again, so "&amp;lt;" yields "&lt;" and not "<". When
        // nothing can be decoded, the ampersand is kept and the scan moves on by one character,
        // which also guarantees progress.
        size_t n = decode_entity(text.substr(amp), out);
        if (!n) out += '&';
        i = amp + (n ? n : 1);
    }
    return out;
}

std::string device_description(const VUPnPDevice& device, const std::string& address,
                               uint16_t port) {
    const DeviceDescription& d = *device.description;
    std::string out =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\n"
        "<specVersion>\n<major>1</major>\n<minor>0</minor>\n</specVersion>\n"
        "<device>\n";
    element(out, "deviceType", device.deviceType.c_str());
    // A name set through VUPnP_SetFriendlyName wins over the one in the record. This element, like
    // the others with an "" fallback, is written even when the record has no value; the plain
    // calls omit theirs.
    element(out, "friendlyName", !device.friendlyName.empty() ? device.friendlyName.c_str()
                                 : d.friendlyName ? d.friendlyName : "");
    element(out, "manufacturer", d.manufacturer ? d.manufacturer : "");
    element(out, "manufacturerURL", d.manufacturerURL);
    element(out, "modelDescription", d.modelDescription);
    element(out, "modelName", d.modelName ? d.modelName : "");
    element(out, "modelNumber", d.modelNumber);
    element(out, "modelURL", d.modelURL);
    element(out, "serialNumber", d.serialNumber);
    element(out, "UDN", d.UDN ? d.UDN : "");
    element(out, "UPC", d.UPC);
    for (const auto& c : device.customs) {
        // Element name and attribute go in unescaped, relying on the checks in
        // VUPnPDevice_AddCustomDescription; only the text is escaped here.
        out.append("<").append(c.element);
        if (!c.attribute.empty()) out.append(" ").append(c.attribute);
        out.append(">").append(xml_escape(c.text)).append("</").append(c.element).append(">\n");
    }
    icon_list(out, d.iconList, address, port);
    service_list(out, device);
    element(out, "presentationURL", d.presentationURL);
    out += "</device>\n</root>\n";
    return out;
}

bool write_documents(const VUPnPDevice& device, const std::string& dir,
                     const std::string& address, uint16_t port) {
    // An existing folder counts as success, so the same call serves the first write and later
    // rewrites. Mode 0700 limits newly created folders to the owner.
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return false;
    for (const auto& svc : device.services) {
        std::string name;
        // A service whose SCPD path cannot serve as a file name is passed over without failing the
        // whole call; it still appears in the description's service list.
        if (!scpd_file_name(svc->info->SCPDURL, name)) continue;
        if (!write_file(dir + "/" + name, service_scpd(*svc->info))) return false;
    }
    return write_file(dir + "/description.xml", device_description(device, address, port));
}

}  // namespace vupnp
