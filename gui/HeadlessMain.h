#pragma once

namespace tw {

// Whether the command line asks for the monitor without windows ("--headless" anywhere).
[[nodiscard]] bool WantsHeadless(int argc, char** argv);

// The monitor without windows, for capture files and scripts:
//   tarnwatch --headless --replay FILE [--local ADDR,...] [--speed recorded|max]
//             [--mode session|packet] [--record] [--export FILE]
//   tarnwatch --headless --capture IFACE[,IFACE] --seconds N [--block] [same options]
// Runs the engine with the window's rules and settings and the list in memory. --block turns
// blocking on with the firewall rules before the first frame and off at the end. When the
// file is done (or the seconds are up) and every worker has taken its records, it refreshes
// the lines once, writes the list in the export format to FILE ("-": standard output, the
// default), stops any recording and shuts down. Message boxes go to standard error as
// "caption: text". SIGTERM, SIGHUP and SIGINT end the run the same way before its time.
// Returns the process exit code: 0 on success, 1 when the source or the recording failed part
// way (or an error was shown), 2 for bad arguments, a source that cannot be read at all or
// blocking that cannot be set, 128 + the signal's number when a signal ended it.
int RunHeadless(int argc, char** argv);

}  // namespace tw
