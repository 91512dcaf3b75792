#pragma once

#include <filesystem>

#include "shell/DataFolder.h"

namespace tw {

// Keeps a second copy of the program from running: an exclusive flock on a file named after
// the program's instance name. The lock lasts as long as this object.
class InstanceLock {
 public:
  static constexpr const char* kName = "{A88599E7-9DFF-4963-A5CF-F2E399D56163}";

  InstanceLock() = default;
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // $XDG_RUNTIME_DIR when set, else the data folder (created if need be); empty if neither.
  [[nodiscard]] static std::filesystem::path Folder(const EnvironmentReader& env);

  // False when another holder has the lock or the file cannot be opened: either way this copy
  // must not run.
  [[nodiscard]] bool Acquire(const std::filesystem::path& folder);
  [[nodiscard]] bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace tw
