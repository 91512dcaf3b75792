#pragma once

namespace tw {

// SIGTERM, SIGHUP and SIGINT (what kill, timeout, systemd, a log-out and Ctrl-C send) as a byte
// on a pipe: the program's own loop reads it and shuts down as the Shutdown command does,
// never the signal handler. A second signal of the same kind ends the program at once (the
// handler resets itself), for a shutdown that hangs; the blocking rules go with the process
// then too.
class TerminationSignals {
 public:
  // Installs the handlers once; false when the pipe or a handler could not be made.
  static bool Install();
  // Readable once a signal has come; -1 before Install.
  [[nodiscard]] static int Fd();
  // The signal that came (its number), 0 when none. Does not wait.
  [[nodiscard]] static int Take();
};

}  // namespace tw
