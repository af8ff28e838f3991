/* Recording sessions: a live channel's transport stream written to a file.
 * The session keeps its Recording; the worker runs run_record_session. */
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "stream_live.h"

namespace dlna {

struct Session;

struct Recording {
    ~Recording();
    int fd = -1;
    std::string path;
    live::LivePlan plan;
    std::unique_ptr<live::Subscription> sub;  // the channel's input
    uint64_t written = 0;          // whole bytes in the file (worker only)
    std::atomic<int32_t> end{0};   // 0 while it records, else DLNA_RECORD_END_*
};

// Subscribes to the channel's input and creates the file named by the
// source's FileName (a new file only); false with the reason when either
// cannot be had.
bool open_record_session(Session* s, std::string* why);
// Worker body: writes the channel's packets until a stop, silence or failure.
void run_record_session(Session* s, int wakeFd);
// The status word of a recording session.
int32_t record_status(const Session* s);

}  // namespace dlna
