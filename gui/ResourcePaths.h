#pragma once

#include <filesystem>

namespace tw {

// Where the program finds its read-only files and its helper programs: the help pages, the
// wizard pictures and the whois helper sit beside the executable in a build tree; installed
// (executable in <prefix>/bin), the files are under <prefix>/share/tarnwatch and the helpers
// under <prefix>/libexec/tarnwatch (both as the build configured them).
struct ResourcePaths {
  std::filesystem::path programFolder;   // the executable's folder
  std::filesystem::path resourceFolder;  // holds help/ and images/

  [[nodiscard]] std::filesystem::path HelpPage(const char* page) const {
    return resourceFolder / "help" / page;
  }
};

// The folder of the running executable; empty if it cannot be found.
[[nodiscard]] std::filesystem::path ExecutableFolder();

// The installed helper programs' folder seen from the executable's folder (empty: none).
[[nodiscard]] std::filesystem::path InstalledHelperFolder(
    const std::filesystem::path& programFolder);

// Beside the executable when help/ is there, else the installed share/tarnwatch when that holds
// help/, else the executable's folder.
[[nodiscard]] ResourcePaths FindResourcePaths(const std::filesystem::path& programFolder);

}  // namespace tw
