#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "installer/Result.h"

namespace tw::installer {

// What "installing the filter" means on Linux: the netdev table named after the component id,
// with an empty ingress and egress base chain on every interface that is up (loopback aside),
// marked as installed by its comment; and the capture capabilities on the capture helper alone,
// which only root and the members of the capture group may run.
class FilterComponent {
 public:
  static constexpr const char* kComponentId = "kv_nfilter";
  static constexpr const char* kInstalledComment = "tarnwatch filter, installed";
  static constexpr const char* kProgramFile = "tarnwatch";
  static constexpr const char* kHelperFile = "tarnwatch-capture";
  static constexpr const char* kCaptureGroup = "tarnwatch";
  static constexpr const char* kCapabilities = "cap_net_raw,cap_net_admin=ep";

  // kOk when the table exists, kFalse when it does not, else the failure.
  [[nodiscard]] static Result Find();
  // Creates the table with its base chains, unless an installed one is there already.
  // `created` tells whether this call made it (so a later failure can take it back).
  [[nodiscard]] static Result InstallTable(bool& created);
  [[nodiscard]] static Result RemoveTable();

  // Grants or clears the capabilities of a regular file (never through a symbolic link).
  [[nodiscard]] static Result GrantCapabilities(const std::string& path);
  // The capture helper: owner root, group `group`, mode 0750, then the capabilities (a change
  // of owner would clear them). Never through a symbolic link.
  [[nodiscard]] static Result EquipHelper(const std::string& path, gid_t group);
  // The capture group's id, the group made (a system group, by the system's groupadd) when it
  // is missing.
  [[nodiscard]] static Result EnsureCaptureGroup(gid_t& group);
  // A missing file, or one without capabilities, is not a failure.
  [[nodiscard]] static Result ClearCapabilities(const std::string& path);

  // Interfaces that are up, loopback aside, whose names are safe to put into a command.
  [[nodiscard]] static std::vector<std::string> UpInterfaces();
  [[nodiscard]] static bool EgressHookAvailable();
};

}  // namespace tw::installer
