// vlmmserver's protection attributes, stream prefixes and renditions: the
// --deny option and the console commands perm, prefix and res.
#pragma once

#include "vlmm_console.h"

// --deny ADDR[,ADDR...]: client authorisation on, these IPv4 addresses
// refused; false when an address cannot be read.
bool vlmm_set_deny(DmsOpenSettings* settings, const char* list);

// perm PATH SECURED STREAMING_ENC FILE_ENC, prefix PATH HEX and
// res MEDIA_PATH RES_PATH SETTING_INDEX.
bool vlmm_cmd_perm(vlmm_host& host, const std::string& args, std::string& answer);
bool vlmm_cmd_prefix(vlmm_host& host, const std::string& args, std::string& answer);
bool vlmm_cmd_res(vlmm_host& host, const std::string& args, std::string& answer);
