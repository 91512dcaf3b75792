/*
 * Locates the running program and the folders it reads from: the executable's folder comes from
 * the /proc/self/exe link, and the helper and resource folders are joined to it through
 * build-configured relative paths, then lexically normalized so ".." steps fold away.
 */
#include "gui/ResourcePaths.h"

#include <system_error>

namespace tw {

std::filesystem::path ExecutableFolder() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  // Without a readable link the folder is empty, which InstalledHelperFolder passes on as empty.
  if (error) return {};
  return self.parent_path();
}

std::filesystem::path InstalledHelperFolder(const std::filesystem::path& programFolder) {
  if (programFolder.empty()) return {};
  return (programFolder / TW_HELPERS_FROM_MONITOR).lexically_normal();
}

ResourcePaths FindResourcePaths(const std::filesystem::path& programFolder) {
  std::error_code error;
  ResourcePaths paths{programFolder, programFolder};
  if (std::filesystem::is_directory(programFolder / "help", error)) return paths;
  const std::filesystem::path shared =
      (programFolder / TW_RESOURCES_FROM_MONITOR).lexically_normal();
  // A failed directory check only leaves the executable's folder in place as the fallback.
  if (std::filesystem::is_directory(shared / "help", error)) paths.resourceFolder = shared;
  return paths;
}

}  // namespace tw
