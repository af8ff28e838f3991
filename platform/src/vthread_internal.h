/* What the platform's own modules know of the threads vthread_create starts:
 * they run with SIGPIPE blocked from their start to their end. */
#pragma once

namespace vthread_detail {

// True on a thread vthread_create started (SIGPIPE blocked for its whole life).
bool sigpipe_blocked_here();

}  // namespace vthread_detail
