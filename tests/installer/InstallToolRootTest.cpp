/*
 * Runs the install tool as root against a network namespace of its own, a scratch folder that
 * holds the shipped INF and copies of /bin/true as the monitor and the helper, and a copy of /etc
 * without the capture group. The tests check the nftables table that an install leaves, the file
 * capabilities moved from the monitor to the helper, and the helper's owner and mode. They also
 * cover installing twice, removing twice, refusing symbolic links, finding the monitor in an
 * installed layout, and waiting for a held configuration lock.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/capability.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "ToolRunner.h"
#include "installer/ConfigLock.h"

namespace tw::installer::test {
namespace {

std::string Capabilities(const std::string& path) {
  // Gives the text form of a file's capabilities, or "" when the file has none or they cannot be
  // read.
  cap_t caps = cap_get_file(path.c_str());
  if (caps == nullptr) return "";
  char* text = cap_to_text(caps, nullptr);
  std::string result = text != nullptr ? text : "";
  cap_free(text);
  cap_free(caps);
  return result;
}

// The owner, group and mode of a file, as "uid:gid mode".
std::string Owner(const std::string& path) {
  // lstat reports a symbolic link itself, not its target. The mode is masked to its permission
  // bits and printed in octal, for example 750.
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return "missing";
  std::ostringstream text;
  text << st.st_uid << ':' << st.st_gid << ' ' << std::oct << (st.st_mode & 07777);
  return text.str();
}

class InstallToolRootTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root (nftables, file capabilities, /run); runs in CI";
    // The pid in the namespace name keeps runs that overlap from colliding. tw0 and tw1 are set up
    // while tw2 and tw3 stay down; the install test relies on this.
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
    std::filesystem::copy_file("/bin/true", dir_.Path() + "/tarnwatch-capture");
    // The tool makes the capture group where it is missing: in a copy of /etc, not this machine's.
    etc_ = dir_.Path() + "/etc";
    // The trailing `true` makes the command's status 0 even when sed finds no gshadow file.
    ASSERT_EQ(std::system(("cp -a /etc " + etc_ + " && sed -i '/^tarnwatch:/d' " + etc_ +
                           "/group " + etc_ + "/gshadow 2>/dev/null; true")
                              .c_str()),
              0);
    // Sets and clears a capability on a file in the scratch folder. If either step fails, the test
    // is skipped.
    cap_t probe = cap_from_text("cap_net_raw=ep");
    const bool capable = cap_set_file((dir_.Path() + "/tarnwatch").c_str(), probe) == 0 &&
                         cap_set_file((dir_.Path() + "/tarnwatch").c_str(), nullptr) == 0;
    cap_free(probe);
    if (!capable) GTEST_SKIP() << "the file system under /tmp cannot hold file capabilities";
  }
  void TearDown() override {
    // The namespace is deleted only if SetUp made it.
    if (made_) std::system(("ip netns del " + netns_).c_str());
  }

  ToolOutcome Run(const std::string& arg) {
    return RunInstallTool({{arg}, dir_.Path(), netns_, true, etc_});
  }

  // "0:GID 750", GID the capture group's in the tool's /etc; empty while there is none.
  std::string HelperOwner() {
    std::ifstream groups(etc_ + "/group");
    for (std::string line; std::getline(groups, line);) {
      if (!line.starts_with("tarnwatch:x:")) continue;
      // "tarnwatch:x:" is 12 characters, so the GID runs from index 12 to the next colon: a group
      // line with GID 998 gives "0:998 750".
      return "0:" + line.substr(12, line.find(':', 12) - 12) + " 750";
    }
    return {};
  }

  std::string Ruleset() {
    std::string text;
    // Lists the rules in the tool's namespace, with stderr merged in.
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
  std::string etc_;
};

TEST_F(InstallToolRootTest, InstallsAgainRemovesAndRemovesAgain) {
  const std::string program = dir_.Path() + "/tarnwatch";
  const std::string helper = dir_.Path() + "/tarnwatch-capture";
  // As an earlier install left the monitor.
  cap_t earlier = cap_from_text("cap_net_raw,cap_net_admin=ep");
  ASSERT_EQ(cap_set_file(program.c_str(), earlier), 0);
  cap_free(earlier);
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
  // The helper alone holds the rights, and only root and the capture group may run it.
  EXPECT_EQ(Capabilities(helper), "cap_net_admin,cap_net_raw=ep");
  ASSERT_FALSE(HelperOwner().empty()) << "the capture group was made";
  EXPECT_EQ(Owner(helper), HelperOwner());
  EXPECT_EQ(Capabilities(program), "") << "the monitor's from an earlier install are gone";

  got = Run("a");
  EXPECT_EQ(got.status, 0) << "installing twice is not an error";
  // A second install leaves the ruleset exactly as the first one did.
  EXPECT_EQ(Ruleset(), rules) << "an installed table is left as it is";

  got = Run("x");
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, kUninstalling);
  EXPECT_EQ(Ruleset().find("kv_nfilter"), std::string::npos);
  EXPECT_EQ(Capabilities(helper), "");
  EXPECT_EQ(Capabilities(program), "");

  // A second removal finds nothing to remove and fails with status 1.
  got = Run("x");
  EXPECT_EQ(got.status, 1) << "removing what is not installed";
  EXPECT_EQ(got.out, kUninstalling);
  EXPECT_EQ(got.err, "0x00000001\n");
}

TEST_F(InstallToolRootTest, InstallNeedsTheHelperFileAndLeavesNothingWhenItIsMissing) {
  const std::string helper = dir_.Path() + "/tarnwatch-capture";
  std::filesystem::remove(helper);
  // The helper becomes a link to /bin/true. The tool refuses it with ELOOP, 40, printed as
  // 0x80070028, and leaves the link's target with no capabilities and still owned by root.
  std::filesystem::create_symlink("/bin/true", helper);
  ToolOutcome got = Run("a");
  EXPECT_EQ(got.status, 40) << "a symbolic link is refused (ELOOP)";
  EXPECT_EQ(got.err, "0x80070028\n");
  EXPECT_EQ(Ruleset().find("kv_nfilter"), std::string::npos);
  EXPECT_EQ(Capabilities("/bin/true"), "");
  EXPECT_EQ(Owner("/bin/true").substr(0, 4), "0:0 ");

  std::filesystem::remove(helper);
  got = Run("a");
  EXPECT_EQ(got.status, 2) << "no helper (ENOENT)";
  EXPECT_EQ(got.err, "0x80070002\n");
  EXPECT_EQ(Ruleset().find("kv_nfilter"), std::string::npos);
}

// Installed, the tool, netsf.inf and the helper are in a private folder and the monitor is on
// the search path: an earlier install's capabilities are taken from the monitor there, or from
// one beside netsf.inf (a folder put together by hand), which comes first.
TEST_F(InstallToolRootTest, TakesAnEarlierInstallsRightsFromTheMonitorWhereverItIs) {
  // Builds an installed layout: the tool, netsf.inf and the helper in the helper folder, with the
  // monitor in the binary folder under the same prefix.
  const std::filesystem::path prefix = dir_.Path() + "/prefix";
  const std::filesystem::path helpers = prefix / TW_HELPERDIR;
  const std::filesystem::path monitor = prefix / TW_BINDIR / "tarnwatch";
  std::filesystem::create_directories(helpers);
  std::filesystem::create_directories(monitor.parent_path());
  std::filesystem::copy_file(TW_INSTALL_TOOL, helpers / "install");
  std::filesystem::copy_file(TW_SHIPPED_INF, helpers / "netsf.inf");
  std::filesystem::copy_file("/bin/true", helpers / "tarnwatch-capture");
  std::filesystem::copy_file("/bin/true", monitor);
  const std::string beside = helpers / "tarnwatch";
  auto run = [&](const char* arg) {
    return RunInstallTool({{arg}, helpers, netns_, true, etc_}, helpers / "install");
  };
  auto grantEarlier = [](const std::string& path) {
    cap_t caps = cap_from_text("cap_net_raw,cap_net_admin=ep");
    const bool ok = cap_set_file(path.c_str(), caps) == 0;
    cap_free(caps);
    return ok;
  };

  ASSERT_TRUE(grantEarlier(monitor));
  ToolOutcome got = run("a");
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(Capabilities(helpers / "tarnwatch-capture"), "cap_net_admin,cap_net_raw=ep");
  EXPECT_EQ(Capabilities(monitor), "");
  got = run("x");
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(Capabilities(helpers / "tarnwatch-capture"), "") << "removing takes them away";

  // With a monitor beside netsf.inf as well, only that one loses its capabilities, and the one in
  // the binary folder keeps them.
  std::filesystem::copy_file("/bin/true", beside);
  ASSERT_TRUE(grantEarlier(beside));
  ASSERT_TRUE(grantEarlier(monitor));
  got = run("a");
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(Capabilities(beside), "");
  EXPECT_EQ(Capabilities(monitor), "cap_net_admin,cap_net_raw=ep") << "only the one meant";
  got = run("x");
  std::filesystem::remove(beside);

  // No monitor at all is no failure now; a link in the monitor's place still is.
  std::filesystem::remove(monitor);
  got = run("a");
  EXPECT_EQ(got.status, 0) << got.err;
  got = run("x");
  std::filesystem::create_symlink("/bin/true", monitor);
  got = run("a");
  EXPECT_EQ(got.status, 40);
  EXPECT_EQ(Capabilities("/bin/true"), "");
  EXPECT_EQ(Ruleset().find("kv_nfilter"), std::string::npos);
}

TEST_F(InstallToolRootTest, WaitsFiveSecondsForAHeldLock) {
  // This process holds an exclusive flock on the tool's lock file. The tool gives up after about
  // five seconds, between 4.9 and 8.0 here, with status 0x24 and result 0x8004A024.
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
  // The INF has no Manufacturer section, so the tool fails with 61 within 2 seconds, without
  // waiting for the lock.
  broken.Write("netsf.inf", kInfHead + "[Models]\nd = x.ndi, kv_nfilter\n");
  got = RunInstallTool({{"a"}, broken.Path(), netns_, true, etc_});
  EXPECT_EQ(got.status, 61);
  EXPECT_LT(got.seconds, 2.0);

  flock(fd, LOCK_UN);
  close(fd);
  got = Run("a");
  EXPECT_EQ(got.status, 0) << "the lock is free again";
}

}  // namespace
}  // namespace tw::installer::test
