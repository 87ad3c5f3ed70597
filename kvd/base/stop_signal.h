// Stopping a long-running command at a point of its own choosing when SIGINT or SIGTERM
// asks it to: the signal is noted instead of ending the process, and the operating
// system's watches wake for it, so that a follower finishes the record it is writing and
// exits with the status a shell expects of the signal.
#pragma once

namespace kvd {

// From now on the first SIGINT or SIGTERM is noted rather than ending the process; any
// signal after it ends the process as it would have without a handler, so that a command
// stuck in a write can still be stopped. A signal the process was started with ignored (a
// shell's background job, nohup) stays ignored. Call it early in main, from the main
// thread, before any watch is made; later calls do nothing.
void CatchStopSignals();

// The signal noted, or 0.
int CaughtStopSignal();

// A descriptor that is readable once a stop signal has been noted, for waits to poll beside
// what they wait for; -1 before CatchStopSignals.
int StopSignalDescriptor();

}  // namespace kvd
