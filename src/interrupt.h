// Stopping at a safe point: SIGINT, SIGTERM and (for output into a pipe
// that closed) SIGPIPE are noted rather than obeyed at once, so a command
// can finish the file in hand, settle its record and remove its scratch
// directory, and then end as the signal would have ended it.
#pragma once

namespace tovalin {

// Notes the signals from now on, for the rest of the process. A child
// started afterwards gets them with their default action again (exec resets
// what is caught). Interrupted system calls return EINTR rather than being
// restarted, so a wait for a child notices.
void catchStops(bool pipe = false);

// The signal noted first, or 0 while none came.
int stopSignal();

// True once a signal was noted.
inline bool stopRequested() { return stopSignal() != 0; }

// Ends the process by the noted signal, its default action restored, so
// that whoever started us sees how we ended. Returns when none was noted.
void endByStopSignal();

}  // namespace tovalin
