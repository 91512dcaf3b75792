#include "gui/ResourcePaths.h"

#include <system_error>

namespace tw {

std::filesystem::path ExecutableFolder() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return self.parent_path();
}

ResourcePaths FindResourcePaths(const std::filesystem::path& programFolder) {
  std::error_code error;
  ResourcePaths paths{programFolder, programFolder};
  if (std::filesystem::is_directory(programFolder / "help", error)) return paths;
  const std::filesystem::path shared = programFolder.parent_path() / "share" / "tarnwatch";
  if (std::filesystem::is_directory(shared / "help", error)) paths.resourceFolder = shared;
  return paths;
}

}  // namespace tw
