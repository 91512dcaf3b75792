/*
 * Manages a desktop-entry file named kAutoStartFileName in folder_. Test reads it to tell whether
 * autostart is on, off or unknown. Set writes a complete entry whose Exec line comes from
 * ExecArgument. Delete removes the file.
 */
#include "shell/AutoStart.h"

#include <fstream>
#include <system_error>

namespace tw {

namespace {

// Any of these characters, or an empty argument, makes ExecArgument quote.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

std::string ExecArgument(std::string_view argument) {
  std::string quoted;
  const bool needsQuotes =
      argument.empty() || argument.find_first_of(kReserved) != std::string_view::npos;
  if (needsQuotes) quoted += '"';
  for (char c : argument) {
    if (needsQuotes && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    quoted += c;
    if (c == '%') quoted += '%';
  }
  if (needsQuotes) quoted += '"';

  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value += c;
    }
  }
  return value;
}

AutoStart::State AutoStart::Test() const {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder_, ec)) return State::CannotOpen;
  const auto file = File();
  // A failed existence check counts as CannotOpen, not Off.
  if (!std::filesystem::exists(file, ec)) return ec ? State::CannotOpen : State::Off;
  std::ifstream in(file);
  if (!in) return State::CannotOpen;

  bool inEntry = false;
  bool hasExec = false;
  bool hidden = false;
  std::string line;
  while (std::getline(in, line)) {
    const std::string_view text = Trim(line);
    if (text.empty() || text.front() == '#') continue;
    if (text.front() == '[') {
      // Only keys inside the [Desktop Entry] group count, and a later key overrides an earlier
      // one.
      inEntry = text == "[Desktop Entry]";
      continue;
    }
    if (!inEntry) continue;
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = Trim(text.substr(0, eq));
    const std::string_view value = Trim(text.substr(eq + 1));
    if (key == "Exec") hasExec = !value.empty();
    if (key == "Hidden") hidden = value == "true";
  }
  if (in.bad()) return State::CannotOpen;
  // On needs a non-empty Exec and Hidden other than "true".
  return hasExec && !hidden ? State::On : State::Off;
}

bool AutoStart::Set(const std::filesystem::path& executable) const {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder_, ec)) return false;
  const auto file = File();
  // The entry is written beside the target and renamed over it, so a reader never sees a
  // half-written file.
  const auto temporary = folder_ / (std::string(kAutoStartFileName) + ".new");
  {
    std::ofstream out(temporary, std::ios::trunc);
    if (!out) return false;
    out << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=Tarnwatch\n"
        << "Exec=" << ExecArgument(executable.string()) << "\n";
    out.flush();
    if (!out) {
      std::filesystem::remove(temporary, ec);
      return false;
    }
  }
  std::filesystem::permissions(temporary, std::filesystem::perms(0644), ec);
  std::filesystem::rename(temporary, file, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return false;
  }
  return true;
}

bool AutoStart::Delete() const {
  std::error_code ec;
  // Removing a file that is already absent reports no error, so this returns true.
  std::filesystem::remove(File(), ec);
  return !ec;
}

}  // namespace tw
