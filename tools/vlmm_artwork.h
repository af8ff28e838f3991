// vlmmserver's artwork host calls: the album-art folder, the artwork and
// multi-resource configuration files, the poster matching and the
// post-scan refresh of item metadata, after each finished scan and from the
// console commands "autoart" and "postscan".
#pragma once

#include <string>

#include "vlmm_console.h"

// Takes an artwork option at argv[*i] (and its value); false when argv[*i]
// is none of them. A bad value sets error.
bool vlmm_artwork_option(int argc, char** argv, int* i, std::string* error);

// Before the start: the album-art folder (made when missing) and the path of
// the artwork configuration read at start. false with a message on failure.
bool vlmm_artwork_before_start();

// After the start: runs the chosen steps and the refresh after every
// finished scan, on a thread of its own.
void vlmm_artwork_after_start();

bool vlmm_cmd_autoart(vlmm_host& host, const std::string& args, std::string& answer);
bool vlmm_cmd_postscan(vlmm_host& host, const std::string& args, std::string& answer);

extern const char vlmm_artwork_usage[];
