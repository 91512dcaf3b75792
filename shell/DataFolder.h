#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tw {

// Reads an environment variable; a seam so tests choose the environment.
using EnvironmentReader = std::function<std::optional<std::string>(const char* name)>;

[[nodiscard]] EnvironmentReader ProcessEnvironment();

// The folder of the rule files, "Error.txt" and the default capture folder:
// $TARNWATCH_HOME when set and not empty, else $XDG_DATA_HOME/Calderwick/Tarnwatch, else
// $HOME/.local/share/Calderwick/Tarnwatch. Empty when none of them is set.
[[nodiscard]] std::filesystem::path DataFolderPath(const EnvironmentReader& env);

// The data folder, created (with its parents) on first use. Empty with `error` filled when it
// cannot be created.
[[nodiscard]] std::filesystem::path EnsureDataFolder(const EnvironmentReader& env,
                                                     std::string* error = nullptr);

}  // namespace tw
