// Runs the real program where no display exists (over ssh, a service, a package script): what
// needs no window must answer and end there.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ProgramStartTest, HelpVersionAndBadLinesAnswerWithoutADisplay) {
  char pattern[] = "/tmp/tw-start-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  struct Case {
    std::string arguments;
    int status;
    std::string outStart;  // what standard output starts with
    std::string errStart;  // what standard error starts with
  };
  const Case cases[] = {
      {"--help", 0, "usage: tarnwatch", ""},
      {"-h", 0, "usage: tarnwatch", ""},
      {"--version", 0, "Tarnwatch " TW_VERSION "\n", ""},
      {"--headless --version", 0, "Tarnwatch " TW_VERSION "\n", ""},
      {"-platform xcb --help", 0, "usage: tarnwatch", ""},
      {"--frobnicate", 2, "", "tarnwatch: unknown argument \"--frobnicate\"\nusage: tarnwatch"},
      {"-style fusion --speed max", 2, "", "tarnwatch: --local, --speed and --loop go with"},
      {"--headless --replay", 2, "", "tarnwatch: --replay needs a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const fs::path out = root / "stdout";
    const fs::path err = root / "stderr";
    // No display of any kind, and the toolkit left to choose its usual platform.
    const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM HOME='" +
                                root.string() + "' TARNWATCH_HOME='" + root.string() + "' '" +
                                TW_TARNWATCH_EXE + "' " + c.arguments + " >'" + out.string() +
                                "' 2>'" + err.string() + "'";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    const std::string outText = ReadAll(out);
    const std::string errText = ReadAll(err);
    // An empty start means nothing at all on that stream.
    EXPECT_EQ(c.outStart.empty() ? outText : outText.substr(0, c.outStart.size()), c.outStart)
        << outText;
    EXPECT_EQ(c.errStart.empty() ? errText : errText.substr(0, c.errStart.size()), c.errStart)
        << errText;
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

// Whether the process has a handler of its own for the signal (its SigCgt mask in /proc).
bool Catches(pid_t pid, int signal) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SigCgt:", 0) != 0) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask >> (signal - 1) & 1u) != 0;
  }
  return false;
}

// kill, timeout and a log-out end the window while the box of a failed start is still shown:
// that box runs before the main loop, where the toolkit's quit is not heard.
TEST(ProgramStartTest, ASignalEndsTheWindowWhileAFailedStartIsShown) {
  char pattern[] = "/tmp/tw-start-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all);
  const std::string home = "HOME=" + root.string();
  const std::string data = "TARNWATCH_HOME=" + (root / "data").string();
  const std::string config = "XDG_CONFIG_HOME=" + (root / "config").string();
  const std::string runtime = "XDG_RUNTIME_DIR=" + (root / "run").string();
  const std::string replay = (root / "no-such.pcap").string();
  const char* argv[] = {TW_TARNWATCH_EXE, "-platform",    "offscreen",
                        "--replay",       replay.c_str(), nullptr};
  const char* envp[] = {home.c_str(),    data.c_str(),         config.c_str(),
                        runtime.c_str(), "PATH=/usr/bin:/bin", nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, TW_TARNWATCH_EXE, nullptr, nullptr, const_cast<char**>(argv),
                          const_cast<char**>(envp)),
            0);
  using Clock = std::chrono::steady_clock;
  // Sent once the program takes the signal itself; before that it would simply die of it.
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (!Catches(pid, SIGTERM) && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(Catches(pid, SIGTERM));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  pid_t ended = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (ended == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "the window was still running 20 s after SIGTERM";
  } else {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

}  // namespace
