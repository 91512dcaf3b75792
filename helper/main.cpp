#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "helper/CaptureHelper.h"
#include "platform/CaptureHelperProtocol.h"

// The capture helper: started by the monitor, never by hand. It takes no arguments and reads
// no environment; it serves the monitor on descriptor 3 until the monitor's end closes.
int main(int argc, char* argv[], char* envp[]) {
  (void)argv;
  // Nothing a caller sets may reach a library this process loads later (the dynamic loader
  // already ignored its own variables, the process having more rights than its caller). The
  // strings themselves are wiped too, so that none is left to find.
  for (char** variable = envp; *variable != nullptr; ++variable)
    std::memset(*variable, 0, std::strlen(*variable));
  clearenv();
  umask(077);
  if (chdir("/") != 0) return 70;
  // Standard streams that are closed would let a later descriptor (the capture socket) take
  // their number, and a stray message would go into it.
  for (int std = 0; std <= 2; ++std) {
    if (fcntl(std, F_GETFD) < 0 && open("/dev/null", O_RDWR) != std) return 70;
  }
  close_range(tw::kCaptureHelperFd + 1, ~0U, 0);
  // It ends when the monitor's end of the socket closes, whatever the monitor was sent: the
  // monitor's own clean end (on Ctrl-C, a hang-up, kill) still needs it to take its rules away.
  for (const int sig : {SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU})
    signal(sig, SIG_IGN);
  if (argc > 1) {
    std::fputs("tarnwatch-capture: takes no arguments; the monitor starts it\n", stderr);
    return 64;
  }
  const std::string why = tw::CheckMonitorSocket(tw::kCaptureHelperFd);
  if (!why.empty()) {
    std::fprintf(stderr, "tarnwatch-capture: %s; the monitor starts it\n", why.c_str());
    return 65;
  }
  tw::CaptureHelper helper(tw::kCaptureHelperFd);
  helper.Serve();
  return 0;
}
