/* What the platform's own modules know of the threads vthread_create starts:
 * they are the server's (an HTTP connection's, the scan's, ...) and run with
 * SIGPIPE blocked from their start to their end. */
#pragma once

namespace vthread_detail {

// True on a thread vthread_create started (SIGPIPE blocked for its whole life).
bool own_thread();

// What a started thread keeps for its entry only; called when an entry returns,
// as the thread may go on with the next one (stream_session_file.cpp).
void entry_ended();

}  // namespace vthread_detail
