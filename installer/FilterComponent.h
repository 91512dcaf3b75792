#pragma once

#include <string>
#include <vector>

#include "installer/Result.h"

namespace tw::installer {

// What "installing the filter" means on Linux: the netdev table named after the component id,
// with an empty ingress and egress base chain on every interface that is up (loopback aside),
// marked as installed by its comment; and the capture capabilities on the monitor's program file.
// The monitor keeps the table's base when it stops blocking because of that mark.
class FilterComponent {
 public:
  static constexpr const char* kComponentId = "kv_nfilter";
  static constexpr const char* kInstalledComment = "tarnwatch filter, installed";
  static constexpr const char* kProgramFile = "tarnwatch";
  static constexpr const char* kCapabilities = "cap_net_raw,cap_net_admin=ep";

  // kOk when the table exists, kFalse when it does not, else the failure.
  [[nodiscard]] static Result Find();
  // Creates the table with its base chains, unless an installed one is there already.
  // `created` tells whether this call made it (so a later failure can take it back).
  [[nodiscard]] static Result InstallTable(bool& created);
  [[nodiscard]] static Result RemoveTable();

  // Grants or clears the capabilities of a regular file (never through a symbolic link).
  [[nodiscard]] static Result GrantCapabilities(const std::string& path);
  // A missing file, or one without capabilities, is not a failure.
  [[nodiscard]] static Result ClearCapabilities(const std::string& path);

  // Interfaces that are up, loopback aside, whose names are safe to put into a command.
  [[nodiscard]] static std::vector<std::string> UpInterfaces();
  [[nodiscard]] static bool EgressHookAvailable();
};

}  // namespace tw::installer
