/*
 * Turns termination signals into bytes on a nonblocking pipe: the handler writes the signal
 * number, and the main loop watches Fd() and reads one with Take(). The pipe ends are static state
 * made once by Install.
 */
#include "gui/TerminationSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <initializer_list>

namespace tw {
namespace {

int pipeEnds[2] = {-1, -1};

// Only async-signal-safe calls.
void OnSignal(int number) {
  // write may change errno; restoring it keeps the interrupted code's errno intact.
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(number);
  (void)!write(pipeEnds[1], &byte, 1);
  errno = saved;
}

}  // namespace

bool TerminationSignals::Install() {
  if (pipeEnds[0] >= 0) return true;
  // Nonblocking, so a full pipe makes the handler's write fail instead of blocking inside the
  // handler.
  if (pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  // SA_RESETHAND restores the default action after one delivery; SA_RESTART resumes interrupted
  // system calls.
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  bool ok = true;
  for (const int number : {SIGTERM, SIGHUP, SIGINT})
    ok = sigaction(number, &action, nullptr) == 0 && ok;
  return ok;
}

int TerminationSignals::Fd() {
  return pipeEnds[0];
}

int TerminationSignals::Take() {
  unsigned char byte = 0;
  if (pipeEnds[0] < 0 || read(pipeEnds[0], &byte, 1) != 1) return 0;
  return byte;
}

}  // namespace tw
