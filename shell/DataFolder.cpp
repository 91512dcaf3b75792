/*
 * Finds the per-user data folder from environment variables read through a reader that is passed
 * in, and creates that folder when asked. DataFolderPath tries each source in a fixed order and
 * returns an empty path when none applies. EnsureDataFolder uses that result, creates the folder
 * with its parents, and reports any failure through the optional error string.
 */
#include "shell/DataFolder.h"

#include <cstdlib>
#include <system_error>

namespace tw {

EnvironmentReader ProcessEnvironment() {
  // The lambda captures nothing, so each call reads the process environment as it is at that
  // moment; an unset variable becomes nullopt.
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::filesystem::path DataFolderPath(const EnvironmentReader& env) {
  // A variable that is set but empty counts as unset, so TARNWATCH_HOME="" falls through to the
  // next source.
  auto nonEmpty = [&](const char* name) -> std::optional<std::string> {
    auto value = env(name);
    if (value && !value->empty()) return value;
    return std::nullopt;
  };
  if (auto home = nonEmpty("TARNWATCH_HOME")) return std::filesystem::path(*home);
  // XDG asks that a relative XDG_DATA_HOME be ignored.
  if (auto xdg = nonEmpty("XDG_DATA_HOME"); xdg && std::filesystem::path(*xdg).is_absolute())
    return std::filesystem::path(*xdg) / "Calderwick" / "Tarnwatch";
  // HOME is used as given; unlike XDG_DATA_HOME it is not checked for being absolute.
  if (auto home = nonEmpty("HOME"))
    return std::filesystem::path(*home) / ".local" / "share" / "Calderwick" / "Tarnwatch";
  // The empty path is the signal that EnsureDataFolder turns into its error message.
  return {};
}

std::filesystem::path EnsureDataFolder(const EnvironmentReader& env, std::string* error) {
  std::filesystem::path folder = DataFolderPath(env);
  if (folder.empty()) {
    if (error) *error = "Neither TARNWATCH_HOME, XDG_DATA_HOME nor HOME is set";
    return {};
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // create_directories returns false without an error when the folder already exists, so success
  // is confirmed with is_directory instead of that return value.
  if (ec || !std::filesystem::is_directory(folder, ec)) {
    if (error) *error = "Can not create the data folder " + folder.string() + ": " + ec.message();
    return {};
  }
  return folder;
}

}  // namespace tw
