/* State of one media request shared by the request handler and the writer
 * of its response header block. */
#pragma once
#include <cstdint>
#include <string>

#include "Http_streamer.h"
#include "conn_ctx.h"
#include "dirdbase.h"
#include "psi_info.h"

namespace dmshttp {

struct MediaRequest {
    HttpContext* http = nullptr;
    bool isGet = false;
    cds_object* item = nullptr;       // the request's own record (lent or copied)
    bool rangeServed = false;         // a byte range is answered (206)
    bool timeRange = false;           // a time-seek range was asked
    uint64_t begin = 0, end = 0, length = 0;
    TimeRangeRecord tr{};
    psi_info psi{};
    uint32_t prefixLength = 0;
    std::string mime;
    // A transcoded rendition: the setting's fields for the stream source and
    // the rendition's contentFeatures text; no length, no byte seek.
    bool transcoded = false;
    bool growing = false;  // a recording being written: it may be longer at the open
    std::string xcodeFields;
    std::string xcodeFeatures;
    char* target = nullptr;           // the request target (an HLS segment request cuts it)
    long hlsAt = -1;                  // offset of the "_variant" of an HLS segment request
};

// The rendition the target names: 0 and a copy of its main item (r.item, the
// caller releases it with cds_object_free_copy) with the setting filled in;
// 404 when the target names no rendition; 500 when its setting cannot be
// used (then no item is returned).
int find_rendition(const char* uri, MediaRequest& r);

// The file item of a content URL (NULL for none) and its parent id, from the
// connection thread's last lookup while the media database has not changed
// since. The record is lent: the caller may change it for its own request but
// never frees it; it stays valid until the thread's next call.
cds_object* item_by_url_cached(virdir_context* db, const char* uri, int32_t* parent);

// Writes the block of a 200/206 answer into block (HTTP_HEADER_BLOCK bytes):
// 200 when it is complete, else the status that ends the request.
int build_media_headers(MediaRequest& r, char* block);

// Waits until the stream of cc ends (its event) or the server stops.
void wait_for_stream(conn_ctx* cc);

// The stream prefix stored for path (when the server adds them) into the
// open settings; its length, 0 when none.
uint32_t read_prefix(const char* path, SessionOpenSettings* open);

// Serves a channel item (priming, connection context, the live session);
// ip and port are the client's.
int serve_channel(MediaRequest& r, uint32_t ip, uint16_t port);
// The stream source of a channel: its transfer text, the address of its
// interface in place of a WAN channel's 0.0.0.0; 0, or the status to answer.
int channel_source(const cds_channel_info& c, std::string* source);
// Opens a channel's session, tried again 20 times 100 ms apart within 2.5 s
// when it cannot be opened at once; NULL when it cannot.
DlnaSessionHandle open_channel_session(SessionOpenSettings* open);

// 0 when the item's file is there (its size taken as it is now), else 404.
// *growing: a recording still being written, answered as far as it is now.
int file_as_it_is_now(cds_object* it, bool* growing);

// Answers 416 with "Content-Range: bytes */size".
int send_range_not_satisfiable(HttpContext* ctx, uint64_t size);

}  // namespace dmshttp
