// The protocolInfo text of a profiled resource: "http-get:*:", the MIME
// type (wrapped in the DTCP form for link-protected content), ":" and the
// DLNA fourth field (PN, OP, PS, CI, FLAGS).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include "dms_msg.h"
#include "dms_profiles.h"

namespace {

constexpr size_t kProtocolMax = 511;   // a 512-byte buffer
constexpr size_t kDtcpAddrMax = 71;    // formatted in 72 bytes
constexpr size_t kProfileNameMax = 71;
constexpr size_t kFourthFieldMax = 447;  // formatted in 448 bytes

std::string cut(std::string text, size_t limit)
{
    if (text.size() > limit) text.resize(limit);
    return text;
}

std::string fourth_field(const std::string& name, const char* play_speed, int conv_indicator,
                         uint32_t operations, uint32_t flags)
{
    std::string field;
    char piece[64];
    auto add = [&field](const std::string& param) {
        if (!field.empty()) field += ';';
        field += param;
    };
    if (!name.empty()) add("DLNA.ORG_PN=" + name);
    if (operations != 0) {
        snprintf(piece, sizeof piece, "DLNA.ORG_OP=%.2x", operations);
        add(piece);
    }
    if (play_speed && strcmp(play_speed, "1") != 0) add(std::string("DLNA.ORG_PS=") + play_speed);
    snprintf(piece, sizeof piece, "DLNA.ORG_CI=%.1d", conv_indicator);
    add(piece);
    snprintf(piece, sizeof piece, "DLNA.ORG_FLAGS=%.8x%.24x", flags, 0);
    add(piece);
    return cut(field, kFourthFieldMax);
}

}  // namespace

extern "C" char* write_protocol_info(int mode, const char* play_speed, int conv_indicator,
                                     uint32_t operations, uint32_t flags,
                                     const dlna_profile* profile, const char* dtcp_host,
                                     int dtcp_port)
{
    if (!profile) return nullptr;
    // Without a host the DTCP form cannot be written: the plain form is used.
    const bool dtcp = (flags & DLNA_FLAG_LINK_PROTECTED) && dtcp_host != nullptr;
    std::string text = mode == 1 ? "http-get:*:" : "";
    if (dtcp) {
        char addr[kDtcpAddrMax + 1];
        snprintf(addr, sizeof addr, "DTCP1HOST=%s;DTCP1PORT=%d", dtcp_host, dtcp_port);
        text += "application/x-dtcp1;";
        text += addr;
        text += ";CONTENTFORMAT=&amp;quot;";
        DMS_MSG("protocol = %s\n", text.c_str());
    }
    std::string name = profile->profile_id ? profile->profile_id : "";
    if (dtcp && !name.empty()) name = "DTCP_" + name;
    name = cut(name, kProfileNameMax);
    if (profile->mime) text += profile->mime;
    if (dtcp) text += "&amp;quot;";
    text += ':';
    text += fourth_field(name, play_speed, conv_indicator, operations, flags);
    text = cut(text, kProtocolMax);
    return strdup(text.c_str());
}
