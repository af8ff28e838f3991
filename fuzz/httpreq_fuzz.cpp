// Fuzz target for the content port's request parsing: raw bytes through the
// platform's HTTP request parser (received from a socket pair), and every
// request's Range, TimeSeekRange.dlna.org and PlaySpeed.dlna.org values
// through the header parsers, whose results must keep their invariants.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Http_streamer.h"
#include "dirdbase.h"
#include "vhttp.h"

namespace {

// An accepted range has inclusive ends inside the resource, so for a size of 1000, s = 0 and e =
// 99 must come with len = 100. A refusal may only be 400 or 416.
void check_range(const char* value, uint64_t size)
{
    uint64_t s = 0, e = 0, len = 0;
    int r = HttpParseByteRange(value, size, &s, &e, &len);
    if (r == 200 && (size == 0 || s > e || e >= size || len != e - s + 1)) abort();
    if (r != 200 && r != 400 && r != 416) abort();
}

void check_headers(const char* range, const char* seek, const char* speed)
{
    if (range) {
        // Nothing can be satisfied in an empty resource, so 200 is a failure here; the largest
        // size puts the end and length arithmetic at the edge of 64 bits.
        check_range(range, 0);
        check_range(range, 1000);
        check_range(range, UINT64_MAX);
    }
    if (speed) {
        int32_t n = 0, d = 0;
        if (ParsePlaySpeed(speed, &n, &d) && d <= 0) abort();
        (void)GetPlaySpeed(speed);
    }
    if (seek) {
        static cds_object item = [] {
            cds_object o{};
            strcpy(o.file_info.itemDurationString, "0:01:00.000");
            return o;
        }();
        char start[16] = "", end[16] = "";
        GetTimeSeekRange(&item, seek, start, end);
        // Both buffers must hold a terminator within their 16 bytes before they are read as
        // strings below.
        if (!memchr(start, 0, sizeof start) || !memchr(end, 0, sizeof end)) abort();
        (void)NptTimeToSeconds(start);
        (void)NptTimeToSeconds(end);
    }
}

int on_request(HttpContext* ctx)
{
    const char* m = Http_GetRequestMethod(ctx);
    char* uri = Http_GetRequestUri(ctx);
    if (!m || !uri) abort();
    (void)Http_GetVersion(ctx);
    (void)Http_IsPersistent(ctx);
    check_headers(Http_GetHeaderValue(ctx, "range"), Http_GetHeaderValue(ctx, "TimeSeekRange.dlna.org"),
                  Http_GetHeaderValue(ctx, "PLAYSPEED.DLNA.ORG"));
    return 0;
}

void parse_stream(const uint8_t* data, size_t size)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    if (size > 0 && write(sv[1], data, size) < 0) {}
    // Ends the stream after the input, so a receive that wants more bytes sees end of file instead
    // of blocking forever.
    shutdown(sv[1], SHUT_WR);
    HttpContext ctx{};
    if (Http_CreateContext(&ctx) == 0) {
        ctx.socket = sv[0];
        // Parses first and receives only when the request is incomplete, so several requests in
        // one input are each handled; the cap bounds the loop for any other result.
        for (int rounds = 0; rounds < 1000; rounds++) {
            int r = Http_ParseRequest(&ctx, on_request);
            if (r == HTTP_E_MALFORMED) break;
            if (r == HTTP_E_INCOMPLETE && Http_Receive(&ctx) != 0) break;
        }
        Http_DestroyContext(&ctx);
    }
    close(sv[0]);
    close(sv[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The input is written whole before anything reads the socket pair, so it must fit the socket
    // buffer or the write would block.
    if (size > 100000) return 0;
    if (size && data[0] == 'R') {  // a bare header value for the three parsers
        std::string v(reinterpret_cast<const char*>(data + 1), size - 1);
        check_headers(v.c_str(), v.c_str(), v.c_str());
        return 0;
    }
    parse_stream(data, size);
    return 0;
}
