#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "installer/ConfigLock.h"
#include "installer/InstallTool.h"

int main(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const tw::installer::Result result = tw::installer::RunInstallTool(
      args, stdout, tw::installer::ConfigLock::kDefaultPath, tw::installer::InstalledMonitorPath());
  // An exit status keeps only 8 bits; the whole result is there for whoever asks for it.
  if (std::getenv("TARNWATCH_INSTALL_VERBOSE") != nullptr)
    std::fprintf(stderr, "0x%08X\n", static_cast<unsigned>(result));
  return static_cast<int>(result & 0xFFu);
}
