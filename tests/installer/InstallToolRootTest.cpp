#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/capability.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ToolRunner.h"
#include "installer/ConfigLock.h"

namespace tw::installer::test {
namespace {

std::string Capabilities(const std::string& path) {
  cap_t caps = cap_get_file(path.c_str());
  if (caps == nullptr) return "";
  char* text = cap_to_text(caps, nullptr);
  std::string result = text != nullptr ? text : "";
  cap_free(text);
  cap_free(caps);
  return result;
}

class InstallToolRootTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root (nftables, file capabilities, /run); runs in CI";
    netns_ = "twinst" + std::to_string(getpid());
    if (std::system(("ip netns add " + netns_ + " 2>/dev/null").c_str()) != 0)
      GTEST_SKIP() << "cannot create a network namespace here";
    made_ = true;
    const std::string ip = "ip -n " + netns_ + ' ';
    ASSERT_EQ(std::system((ip + "link add tw0 type veth peer name tw1 && " + ip +
                           "link add tw2 type veth peer name tw3 && " + ip + "link set lo up && " +
                           ip + "link set tw0 up && " + ip + "link set tw1 up")
                              .c_str()),
              0);
    ASSERT_FALSE(dir_.Path().empty());
    dir_.Write("netsf.inf", ReadFile(TW_SHIPPED_INF));
    std::filesystem::copy_file("/bin/true", dir_.Path() + "/tarnwatch");
    cap_t probe = cap_from_text("cap_net_raw=ep");
    const bool capable = cap_set_file((dir_.Path() + "/tarnwatch").c_str(), probe) == 0 &&
                         cap_set_file((dir_.Path() + "/tarnwatch").c_str(), nullptr) == 0;
    cap_free(probe);
    if (!capable) GTEST_SKIP() << "the file system under /tmp cannot hold file capabilities";
  }
  void TearDown() override {
    if (made_) std::system(("ip netns del " + netns_).c_str());
  }

  ToolOutcome Run(const std::string& arg) { return RunInstallTool({{arg}, dir_.Path(), netns_}); }

  std::string Ruleset() {
    std::string text;
    FILE* p = popen(("ip netns exec " + netns_ + " nft list ruleset 2>&1").c_str(), "r");
    if (p == nullptr) return text;
    char buffer[512];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) text.append(buffer, n);
    pclose(p);
    return text;
  }

  std::string netns_;
  bool made_ = false;
  TempDir dir_;
};

TEST_F(InstallToolRootTest, InstallsAgainRemovesAndRemovesAgain) {
  const std::string program = dir_.Path() + "/tarnwatch";
  ToolOutcome got = Run("a");
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, kInstalling);
  EXPECT_EQ(got.err, "0x00000000\n");
  std::string rules = Ruleset();
  EXPECT_NE(rules.find("table netdev kv_nfilter {"), std::string::npos) << rules;
  EXPECT_NE(rules.find("comment \"tarnwatch filter, installed\""), std::string::npos) << rules;
  // Base chains on the interfaces that are up; tw2 and tw3 are down, lo is loopback.
  EXPECT_NE(rules.find("type filter hook ingress devices = { tw0, tw1 }"), std::string::npos)
      << rules;
  EXPECT_NE(rules.find("type filter hook egress devices = { tw0, tw1 }"), std::string::npos)
      << rules;
  EXPECT_EQ(Capabilities(program), "cap_net_admin,cap_net_raw=ep");

  got = Run("a");
  EXPECT_EQ(got.status, 0) << "installing twice is not an error";
  EXPECT_EQ(Ruleset(), rules) << "an installed table is left as it is";

  got = Run("x");
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, kUninstalling);
  EXPECT_EQ(Ruleset().find("kv_nfilter"), std::string::npos);
  EXPECT_EQ(Capabilities(program), "");

  got = Run("x");
  EXPECT_EQ(got.status, 1) << "removing what is not installed";
  EXPECT_EQ(got.out, kUninstalling);
  EXPECT_EQ(got.err, "0x00000001\n");
}

TEST_F(InstallToolRootTest, InstallNeedsTheProgramFileAndLeavesNothingWhenItIsMissing) {
  std::filesystem::remove(dir_.Path() + "/tarnwatch");
  std::filesystem::create_symlink("/bin/true", dir_.Path() + "/tarnwatch");
  const ToolOutcome got = Run("a");
  EXPECT_EQ(got.status, 40) << "a symbolic link is refused (ELOOP)";
  EXPECT_EQ(got.err, "0x80070028\n");
  EXPECT_EQ(Ruleset().find("kv_nfilter"), std::string::npos);
  EXPECT_EQ(Capabilities("/bin/true"), "");
}

// Installed, the tool and netsf.inf are in a private folder and the monitor is on the search
// path; a monitor beside netsf.inf (a folder put together by hand) still comes first.
TEST_F(InstallToolRootTest, GrantsToTheInstalledMonitorFromTheToolsFolder) {
  const std::filesystem::path prefix = dir_.Path() + "/prefix";
  const std::filesystem::path helpers = prefix / TW_HELPERDIR;
  const std::filesystem::path monitor = prefix / TW_BINDIR / "tarnwatch";
  std::filesystem::create_directories(helpers);
  std::filesystem::create_directories(monitor.parent_path());
  std::filesystem::copy_file(TW_INSTALL_TOOL, helpers / "install");
  std::filesystem::copy_file(TW_SHIPPED_INF, helpers / "netsf.inf");
  std::filesystem::copy_file("/bin/true", monitor);
  const std::string beside = helpers / "tarnwatch";
  auto run = [&](const char* arg) {
    return RunInstallTool({{arg}, helpers, netns_}, helpers / "install");
  };

  ToolOutcome got = run("a");
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(Capabilities(monitor), "cap_net_admin,cap_net_raw=ep");
  got = run("x");
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(Capabilities(monitor), "") << "removing takes them from the same file";

  std::filesystem::copy_file("/bin/true", beside);
  got = run("a");
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(Capabilities(beside), "cap_net_admin,cap_net_raw=ep");
  EXPECT_EQ(Capabilities(monitor), "");
  got = run("x");
  EXPECT_EQ(Capabilities(beside), "");
  std::filesystem::remove(beside);

  // Exit statuses as before: no monitor at all, and a link in the installed place.
  std::filesystem::remove(monitor);
  got = run("a");
  EXPECT_EQ(got.status, 2);
  EXPECT_EQ(got.err, "0x80070002\n");
  std::filesystem::create_symlink("/bin/true", monitor);
  got = run("a");
  EXPECT_EQ(got.status, 40);
  EXPECT_EQ(Capabilities("/bin/true"), "");
  EXPECT_EQ(Ruleset().find("kv_nfilter"), std::string::npos);
}

TEST_F(InstallToolRootTest, WaitsFiveSecondsForAHeldLock) {
  const int fd = open(ConfigLock::kDefaultPath, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);

  ToolOutcome got = Run("a");
  EXPECT_EQ(got.status, 0x24);
  EXPECT_EQ(got.out, kInstalling);
  EXPECT_EQ(got.err, "0x8004A024\n");
  EXPECT_GE(got.seconds, 4.9);
  EXPECT_LT(got.seconds, 8.0);
  EXPECT_EQ(Ruleset().find("kv_nfilter"), std::string::npos);

  // A broken INF fails before the lock is asked for.
  TempDir broken;
  broken.Write("netsf.inf", kInfHead + "[Models]\nd = x.ndi, kv_nfilter\n");
  got = RunInstallTool({{"a"}, broken.Path(), netns_});
  EXPECT_EQ(got.status, 61);
  EXPECT_LT(got.seconds, 2.0);

  flock(fd, LOCK_UN);
  close(fd);
  got = Run("a");
  EXPECT_EQ(got.status, 0) << "the lock is free again";
}

}  // namespace
}  // namespace tw::installer::test
