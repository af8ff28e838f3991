// The operator console of vlmmserver: one command per line on standard input,
// one answer line ("ok ..." or "error: ...") on standard output per command.
// Each command is a row of the table in vlmm_console.cpp.
#pragma once

#include <string>

#include "vdlna_dms.h"

struct vlmm_host {
    VUPnPDevice* dev;
    DmsOpenSettings* settings;
};

// A command handler gets the text after the command word (leading blanks
// removed) and writes the answer without its "ok"/"error:" word; it answers
// true for "ok", false for "error:".
typedef bool (*vlmm_handler)(vlmm_host& host, const std::string& args, std::string& answer);

struct vlmm_command {
    const char* name;
    vlmm_handler run;  // nullptr: not available in this build
};

// HLS commands (vlmm_console_hls.cpp).
bool vlmm_cmd_hls(vlmm_host& host, const std::string& args, std::string& answer);
bool vlmm_cmd_hls_add(vlmm_host& host, const std::string& args, std::string& answer);

// Runs one console line and answers the line to print ("ok ..."/"error: ...").
std::string vlmm_console_run(vlmm_host& host, const std::string& line);

// Reads commands from standard input on a thread of its own until end of input.
void vlmm_console_start(vlmm_host host);

// Requests the rescan of dir and reports its progress on standard output;
// with wait, returns once the scan has ended (false when it did not start).
bool vlmm_rescan(DmsOpenSettings* settings, const char* dir, bool wait);

// Splits off the first blank-separated word of text (the rest, blanks
// trimmed, stays in text); percent escapes are decoded in the word.
std::string vlmm_next_word(std::string& text);
std::string vlmm_percent_decode(const std::string& text);

// Live channels (vlmm_console_channels.cpp): publishes the channel list file
// (first_id 0: the next free ids), with the answer line in answer; and the
// console commands "channels FILE [FIRST_ID]" and "tuner-rescan".
bool vlmm_publish_channels(const char* path, uint32_t first_id, std::string* answer);
bool vlmm_cmd_channels(vlmm_host& host, const std::string& args, std::string& answer);
bool vlmm_cmd_tuner_rescan(vlmm_host& host, const std::string& args, std::string& answer);
