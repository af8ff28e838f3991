// Texts for HTTP responses of the content port: the SERVER header token and
// the current date in RFC 1123 form.
#include "vupnp.h"

#include <sys/utsname.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

extern "C" const char* VUPnP_GetDescription(void) {
    static const std::string token = [] {
        utsname u{};
        std::string os = "Linux", release = "1.0";
        if (uname(&u) == 0) {
            os = u.sysname;
            release = u.release;
            release = release.substr(0, release.find_first_not_of("0123456789."));
            while (!release.empty() && release.back() == '.') release.pop_back();
            if (release.empty()) release = "1.0";
        }
        return os + "/" + release + " UPnP/1.0 DLNADOC/1.50 Velmora-DMS/1.0";
    }();
    return token.c_str();
}

namespace {

// The date text of one second, made again when the second changes: each
// thread keeps its own, so no lock is taken.
struct DateOfSecond {
    time_t second = -1;
    char text[32] = "";
};
thread_local DateOfSecond t_date;

void write_date(time_t now, char* out, size_t cap) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm t{};
    gmtime_r(&now, &t);
    snprintf(out, cap, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[t.tm_wday % 7], t.tm_mday,
             months[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
}

}  // namespace

extern "C" char* VUPnP_GetRfc1123Date(char* buf, int len) {
    if (!buf || len <= 0) return buf;
    time_t now = time(nullptr);
    if (now != t_date.second) {
        write_date(now, t_date.text, sizeof t_date.text);
        t_date.second = now;
    }
    size_t n = strnlen(t_date.text, sizeof t_date.text);
    if (n >= static_cast<size_t>(len)) n = static_cast<size_t>(len) - 1;
    memcpy(buf, t_date.text, n);
    buf[n] = '\0';
    return buf;
}
