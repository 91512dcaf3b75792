#pragma once

#include <filesystem>

namespace tw {

// Where the program finds its read-only files: the help pages, the wizard pictures and the
// whois helper sit beside the executable in a build tree, and under <prefix>/share/tarnwatch
// when installed (executable in <prefix>/bin).
struct ResourcePaths {
  std::filesystem::path programFolder;   // the executable's folder
  std::filesystem::path resourceFolder;  // holds help/ and images/

  [[nodiscard]] std::filesystem::path HelpPage(const char* page) const {
    return resourceFolder / "help" / page;
  }
};

// The folder of the running executable; empty if it cannot be found.
[[nodiscard]] std::filesystem::path ExecutableFolder();

// Beside the executable when help/ is there, else ../share/tarnwatch beside it when that holds
// help/, else the executable's folder.
[[nodiscard]] ResourcePaths FindResourcePaths(const std::filesystem::path& programFolder);

}  // namespace tw
