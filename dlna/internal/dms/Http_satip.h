/* SAT>IP requests over HTTP: the check of the SAT>IP query and the stream
 * source built from it (ProcessSatIPClientRequest is in Http_streamer.h). */
#pragma once
#include <string>

#include "Http_streamer.h"

// The live stream source of a SAT>IP request URL ("/?freq=...&msys=...");
// false with the reason for a request that is not one (a path other than
// "/", an unknown, repeated, empty or out-of-range parameter, no freq or
// msys, a satellite request without pol).
bool satip_stream_source(const char* url, std::string* out, std::string* why);
