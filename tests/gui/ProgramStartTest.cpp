// Runs the real program where no display exists (over ssh, a service, a package script): what
// needs no window must answer and end there.
#include <gtest/gtest.h>
#include <sys/wait.h>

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

}  // namespace
