/* Internal state of the platform's HTTP request parser shared by its parsing
 * and its receiving / sending halves. */
#pragma once
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "vhttp.h"

namespace vhttp {

struct Request {
    bool valid = false;
    std::string method;
    std::string uri;
    int major = 0, minor = 0;
    bool keepAlive = false;
    // headers[0, used) are this request's; the rest keep their storage for the next.
    std::vector<std::pair<std::string, std::string>> headers;
    size_t used = 0;
};

struct Impl {
    std::string buf;                 // received bytes not yet consumed
    Request req;                     // the request being handled
    bool closing = false;            // a malformed request: the connection ends
    const uint8_t* cancel = nullptr;
    std::chrono::steady_clock::time_point deadline;
    std::string out;                 // the answer being sent (its storage kept)
};

Impl* impl_of(HttpContext* ctx);
int parse_front(Impl* imp, size_t* used);

inline void restart_deadline(Impl* imp)
{
    imp->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(HTTP_REQUEST_TIMEOUT_MS);
}

}  // namespace vhttp
