#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tw {

inline constexpr const char* kAutoStartFolder = "/etc/xdg/autostart";
inline constexpr const char* kAutoStartFileName = "tarnwatch.desktop";

// The machine-wide auto-start entry: an XDG autostart desktop file whose Exec line holds the
// program's path. Writing the machine-wide folder needs root.
class AutoStart {
 public:
  enum class State {
    On,          // the file is there with a non-empty Exec
    Off,         // no file, an empty Exec, or an entry marked Hidden
    CannotOpen,  // the folder or the file cannot be read
  };

  explicit AutoStart(std::filesystem::path folder = kAutoStartFolder)
      : folder_(std::move(folder)) {}

  [[nodiscard]] State Test() const;
  // Writes the entry so that the session starts `executable`; replaces the file atomically.
  // False when the folder does not exist or cannot be written.
  [[nodiscard]] bool Set(const std::filesystem::path& executable) const;
  // Removes the entry; true when it is gone (also when it never existed).
  [[nodiscard]] bool Delete() const;

  [[nodiscard]] std::filesystem::path File() const { return folder_ / kAutoStartFileName; }

 private:
  std::filesystem::path folder_;
};

// One argument as an Exec value holds it: quoted when it has a reserved character, with
// the characters that stay special inside quotes escaped, '%' doubled, and then the desktop
// file's own string escapes applied.
[[nodiscard]] std::string ExecArgument(std::string_view argument);

}  // namespace tw
