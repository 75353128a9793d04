// How velk-app ends when asked to by a signal or by a reader that went away: through its own
// clean-up (the inventory helper stopped, its socket file removed, the connection closed), not
// wherever the signal finds it.
#pragma once

#include <string_view>

namespace velk::tools {

// Turns SIGINT, SIGTERM and SIGHUP (those not ignored from the start, as nohup and a shell's
// background jobs have them) into a stop request that waiting loops read, and ignores
// SIGPIPE, so that a write to a closed pipe fails instead of ending the process. Call once, from
// main, before any thread starts.
void catchStopSignals();

// Watches standard output from a thread of its own, and asks to stop (as noteOutputClosed) as soon
// as its reader has gone, not only at the next write: velk-app may wait long between two lines.
// Call once, from main, after catchStopSignals.
void watchOutput();

// Whether a signal asked the program to stop, or its output was closed.
bool stopRequested();

// The reader of standard output has gone (a write failed with EPIPE): stop, and end as SIGPIPE
// would have ended the program.
void noteOutputClosed();

// The run has done what it was for: a stop asked for from now on (a signal, the reader going
// away) is not noted, and the run ends with its own status. A stop asked for before still holds.
void ignoreLaterStops();

// Writes `text` to standard output; false when a stop was requested first, or the output
// failed (a closed pipe asks to stop). A reader that stops reading delays a stop by at most a
// tenth of a second: velk-app does not block in a write it cannot get out of.
bool writeOutput(std::string_view text);

// How a run that was asked to stop ends.
enum class OnStop {
  endBySignal,     // as the signal would have ended it, so that whoever waits sees how
  exitWithStatus,  // with its status: stopping is how the run normally ends
};

// Ends the process with `status`, or, when a signal (or a closed output) asked it to stop and
// `onStop` says so, by that signal. Runs no static destructors: connection threads may still be
// running.
[[noreturn]] void leave(int status, OnStop onStop);

}  // namespace velk::tools
