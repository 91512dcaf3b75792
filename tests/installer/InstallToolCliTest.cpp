/*
 * Runs the install tool through RunInstallTool and checks its exit status, stdout and stderr when
 * the command line is wrong or the INF fails. The status is the errno value, and stderr shows it
 * as a result: INF files without a Manufacturer section give 61, printed as 0x8007003D, and those
 * naming another component give 22, printed as 0x80070016. Usage errors give status 1, printed as
 * 0x00000001.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ToolRunner.h"

namespace tw::installer::test {
namespace {

// Everything here fails before the configuration lock, so it runs without root; as root each
// run still gets a network namespace of its own.
TEST(InstallToolTest, CommandLineAndEarlyFailures) {
  TempDir empty;
  TempDir noManufacturer;
  noManufacturer.Write("netsf.inf", kInfHead + "[Models]\nd = x.ndi, kv_nfilter\n");
  TempDir otherId;
  otherId.Write("netsf.inf",
                kInfHead + "[Manufacturer]\nM = Models\n[Models]\nd = x.ndi, other_filter\n");
  TempDir notWin4;
  notWin4.Write("netsf.inf", "[Manufacturer]\nM = Models\n[Models]\nd = x.ndi, kv_nfilter\n");
  TempDir base;
  // Working folders of exactly 249 and 250 characters: the tool accepts the first and refuses the
  // second as a usage error.
  const std::string at249 = DirectoryOfLength(base.Path(), 249);
  const std::string at250 = DirectoryOfLength(base.Path() + "/x", 250);
  ASSERT_EQ(at249.size(), 249u);
  ASSERT_EQ(at250.size(), 250u);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string cwd;
    int status;
    std::string out;
    std::string err;
  };
  // Only a single argument starting with a lowercase a is accepted, "abc" included. An accepted
  // run prints kInstalling before it fails on the INF.
  const Case cases[] = {
      {"no argument", {}, empty.Path(), 1, "", "0x00000001\n"},
      {"two arguments", {"a", "x"}, empty.Path(), 1, "", "0x00000001\n"},
      {"capital A", {"A"}, empty.Path(), 1, "", "0x00000001\n"},
      {"dash a", {"-a"}, empty.Path(), 1, "", "0x00000001\n"},
      {"empty argument", {""}, empty.Path(), 1, "", "0x00000001\n"},
      {"missing INF", {"a"}, empty.Path(), 2, kInstalling, "0x80070002\n"},
      {"abc installs like a", {"abc"}, empty.Path(), 2, kInstalling, "0x80070002\n"},
      {"249-character directory is accepted", {"a"}, at249, 2, kInstalling, "0x80070002\n"},
      {"250-character directory is refused", {"a"}, at250, 1, "", "0x00000001\n"},
      {"INF without Manufacturer", {"a"}, noManufacturer.Path(), 61, kInstalling, "0x8007003D\n"},
      {"INF naming another component", {"a"}, otherId.Path(), 22, kInstalling, "0x80070016\n"},
      {"INF that is no Windows 4 INF", {"a"}, notWin4.Path(), 22, kInstalling, "0x80070016\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolOutcome got = RunInstallTool({c.args, c.cwd, "", true, {}});
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
  }

  // With the fourth option false, the run still fails with status 2, but nothing is written to
  // stderr.
  const ToolOutcome quiet = RunInstallTool({{"a"}, empty.Path(), "", false, {}});
  EXPECT_EQ(quiet.status, 2);
  EXPECT_EQ(quiet.err, "") << "the full result is printed only when asked for";
}

}  // namespace
}  // namespace tw::installer::test
