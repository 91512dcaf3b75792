#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tw::installer::test {

inline const std::string kInstalling = "installing filter driver...\n";
inline const std::string kUninstalling = "Uninstalling...\n";
inline const std::string kInfHead = "[Version]\nSignature=\"$Windows NT$\"\n";

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A directory under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/tw-inst-XXXXXX";
    if (mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::string& Path() const { return path_; }
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ + '/' + name, std::ios::binary) << text;
  }

 private:
  std::string path_;
};

struct ToolOutcome {
  int status = -1;  // exit status, or -1 when the tool did not exit normally
  std::string out;
  std::string err;
  double seconds = 0;
};

struct ToolRun {
  std::vector<std::string> args;
  std::string cwd;
  // The network namespace (a name under /run/netns) to run in; empty: a fresh one when root,
  // so that nothing the tool does can reach the host's nftables.
  std::string netns;
  bool verbose = true;
  // A copy of /etc that the tool sees as /etc (empty: the machine's own), so that the capture
  // group it makes lands in the copy.
  std::string etc;
};

// Runs `tool` (empty: the built install tool).
[[nodiscard]] ToolOutcome RunInstallTool(const ToolRun& run, const std::string& tool = {});

// A fresh directory under /tmp whose full path is exactly `length` characters long.
[[nodiscard]] std::string DirectoryOfLength(const std::string& base, std::size_t length);

}  // namespace tw::installer::test
