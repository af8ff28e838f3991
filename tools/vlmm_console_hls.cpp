// The console's HLS commands: "hls URL" lists an item's HLS playlist URLs,
// "hls-add PATH BITRATE WIDTH HEIGHT" offers a scanned video (or a channel by its URL) in one variant.
#include <cstdlib>
#include <string>

#include "dirdbase_hls.h"
#include "vlmm_console.h"

namespace {

bool number(const std::string& word, long* out) {
    if (word.empty() || word.size() > 9 || word.find_first_not_of("0123456789") != std::string::npos) return false;
    *out = strtol(word.c_str(), nullptr, 10);
    return true;
}

}  // namespace

bool vlmm_cmd_hls(vlmm_host&, const std::string& args, std::string& answer) {
    if (args.empty()) {
        answer = "usage: hls URL";
        return false;
    }
    int n = VDlna_Dms_GetHlsResCount(args.c_str());
    if (n < 0) n = 0;
    std::string lines;
    int found = 0;
    for (int i = 0; i < n; i++) {
        char url[512];
        if (VDlna_Dms_GetHlsResFromOrigUrl(args.c_str(), i, url, sizeof url) != 1) continue;
        lines += std::string("\n") + url;
        found++;
    }
    answer = std::to_string(found) + lines;
    return true;
}

bool vlmm_cmd_hls_add(vlmm_host&, const std::string& args, std::string& answer) {
    // The path comes first and may hold blanks: the three numbers are the last words.
    std::string rest = args;
    long v[3] = {0, 0, 0};
    for (int i = 2; i >= 0; i--) {
        size_t cut = rest.find_last_of(' ');
        if (cut == std::string::npos || !number(rest.substr(cut + 1), &v[i])) {
            answer = "usage: hls-add PATH BITRATE WIDTH HEIGHT";
            return false;
        }
        rest.erase(rest.find_last_not_of(' ', cut) + 1);
    }
    std::string path = vlmm_percent_decode(rest);
    char url[512];
    switch (hls_add_variant(path.c_str(), static_cast<int32_t>(v[0]), static_cast<int32_t>(v[1]),
                            static_cast<int32_t>(v[2]), url, sizeof url)) {
    case 0: answer = url; return true;
    case HLS_ADD_NO_ITEM: answer = "no scanned video or channel at " + path; return false;
    case HLS_ADD_BAD_VARIANT: answer = "bit rate 64000..60000000, width and height 16..4096 and even"; return false;
    case HLS_ADD_NO_ROOT: answer = "the playlist cannot be written under the HTML root"; return false;
    default: answer = "the HLS resource could not be stored"; return false;
    }
}
