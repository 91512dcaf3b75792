#pragma once

#include <chrono>
#include <string>

#include "installer/Result.h"

namespace tw::installer {

// The configuration lock: an exclusive flock on a file in /run (root-only, so no other user can
// hold it). Whoever holds it writes its description into the file, as the write lock's holder
// description. Released by the destructor.
class ConfigLock {
 public:
  static constexpr const char* kDefaultPath = "/run/tarnwatch-netcfg.lock";
  static constexpr std::chrono::milliseconds kTimeout{5000};

  ConfigLock() = default;
  ConfigLock(const ConfigLock&) = delete;
  ConfigLock& operator=(const ConfigLock&) = delete;
  ~ConfigLock();

  // kOk, kNoWriteLock when another holder kept it for the whole timeout, or the converted errno
  // when the file cannot be opened.
  [[nodiscard]] Result Acquire(const std::string& path, std::chrono::milliseconds timeout,
                               const std::string& description);
  void Release();

 private:
  int fd_ = -1;
};

}  // namespace tw::installer
