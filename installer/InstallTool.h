#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "installer/Result.h"

namespace tw::installer {

inline constexpr std::string_view kInfFileName = "/netsf.inf";
inline constexpr std::size_t kMaxInstallPath = 259;
inline constexpr const char* kLockClient = "FilterInstaller";

struct ComponentIdResult {
  Result result = kOk;
  std::string id;
};

// The component id an INF installs: field 2 of the first line of the models section, which
// field 1 of the first line of "Manufacturer" names. A missing section, line or field gives
// ENODATA, a file that is not a Windows 4 style INF EINVAL, an unreadable file its errno.
[[nodiscard]] ComponentIdResult ReadComponentId(const std::string& infPath);

// The monitor's program file in the installed layout: TW_MONITOR_FROM_TOOL (fixed at build
// time) from the running tool's own folder; empty when that folder cannot be found.
[[nodiscard]] std::string InstalledMonitorPath();

// The program file that gets the capabilities: "tarnwatch" in `folder` (the folder of
// netsf.inf) when anything of that name is there, else `installedMonitor` when given.
[[nodiscard]] std::string MonitorPath(const std::string& folder,
                                      const std::string& installedMonitor);

// The capture helper that gets the capabilities: "tarnwatch-capture" in `folder` (the folder of
// netsf.inf; installed, the helper sits beside it).
[[nodiscard]] std::string HelperPath(const std::string& folder);

[[nodiscard]] Result Install(const std::string& infPath, const std::string& lockPath,
                             const std::string& installedMonitor = {});
[[nodiscard]] Result Uninstall(const std::string& componentId, const std::string& lockPath,
                               const std::string& installedMonitor = {});

// The whole tool: `args` without the program name; messages go to `out`.
[[nodiscard]] Result RunInstallTool(const std::vector<std::string_view>& args, std::FILE* out,
                                    const std::string& lockPath,
                                    const std::string& installedMonitor = {});

}  // namespace tw::installer
