/*
 * Runs an install tool in a forked child, optionally inside a named network namespace and with a
 * copy bind-mounted over /etc, and collects its stdout, stderr, exit status and run time. It also
 * builds nested directories until a path reaches an exact length.
 */
#include "ToolRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace tw::installer::test {

ToolOutcome RunInstallTool(const ToolRun& run, const std::string& tool) {
  ToolOutcome outcome;
  int out[2], err[2];
  // If a pipe cannot be made, the outcome keeps status -1 and empty output.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return outcome;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (!run.netns.empty()) {
      const int ns = open(("/run/netns/" + run.netns).c_str(), O_RDONLY | O_CLOEXEC);
      // Each setup step has its own exit code (120 to 124), so the status shows which one failed.
      if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(120);
    } else if (geteuid() == 0 && unshare(CLONE_NEWNET) != 0) {
      _exit(121);
    }
    if (!run.etc.empty() && (unshare(CLONE_NEWNS) != 0 ||
                             mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                             mount(run.etc.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0))
      _exit(124);
    if (chdir(run.cwd.c_str()) != 0) _exit(122);
    // The originals are close-on-exec, but these dup2 copies survive the exec.
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (run.verbose) {
      setenv("TARNWATCH_INSTALL_VERBOSE", "1", 1);
    } else {
      unsetenv("TARNWATCH_INSTALL_VERBOSE");
    }
    const char* program = tool.empty() ? TW_INSTALL_TOOL : tool.c_str();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program));
    for (const std::string& a : run.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program, argv.data());
    _exit(123);
  }
  close(out[1]);
  close(err[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  // The loop stops once both streams reach end of file, or when poll reports no data for 20 s or
  // fails.
  while (open > 0 && poll(fds, 2, 20000) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[512];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? outcome.out : outcome.err).append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  close(out[0]);
  close(err[0]);
  int status = 0;
  // Waiting only after the pipes are drained keeps the child from blocking on a full pipe.
  waitpid(pid, &status, 0);
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

std::string DirectoryOfLength(const std::string& base, std::size_t length) {
  std::string path = base;
  mkdir(path.c_str(), 0755);
  // Names of at most 200 characters, well below the limit of 255 for one name.
  while (path.size() + 1 < length) {
    const std::size_t remaining = length - path.size();
    // For base "/tmp/x" and length 300, the first pass adds "/" and 100 'd' (size 107), and the
    // second adds "/" and 192 'd' (size 300).
    path += '/' + std::string(remaining > 201 ? 100 : remaining - 1, 'd');
    mkdir(path.c_str(), 0755);
  }
  return path;
}

}  // namespace tw::installer::test
