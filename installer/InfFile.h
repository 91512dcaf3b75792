#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::installer {

// One line of a section: the key (empty when the line has none) and the comma-separated values.
// Field 0 is the key; fields 1..n are the values, as the setup functions number them.
struct InfLine {
  std::string key;
  std::vector<std::string> values;
  int lineNumber = 0;
};

// A small reader for the INF files the install tool needs: sections, lines, comma-separated
// fields, double quotes ("" inside quotes is one quote), ";" comments, "\" line continuation and
// %name% substitution from [Strings]. Section and key names compare without regard to ASCII case.
class InfFile {
 public:
  // Why a text did not open as an INF; the file reader turns these into errno values.
  enum class ParseError {
    None,
    Syntax,      // a line before the first section, or a section header without "]"
    WrongStyle,  // no [Version] Signature of a Windows 4 style INF
  };

  struct Parsed;
  [[nodiscard]] static Parsed Parse(std::string_view text);

  // Reads and parses a file. `error` is 0 on success, else an errno value: the one the file
  // system gave, EINVAL when the text is not a Windows 4 style INF.
  struct Loaded;
  [[nodiscard]] static Loaded Load(const std::string& path);

  // The first line of a section, or nullptr when the section is missing or empty.
  [[nodiscard]] const InfLine* FirstLine(std::string_view section) const;
  // Field `index` of a line (0 = key), or nothing when the line has no such field.
  [[nodiscard]] static std::optional<std::string> Field(const InfLine& line, std::size_t index);

 private:
  struct Section {
    std::string name;
    std::vector<InfLine> lines;
  };
  [[nodiscard]] const Section* FindSection(std::string_view name) const;
  void SubstituteStrings();

  std::vector<Section> sections_;
};

struct InfFile::Parsed {
  std::optional<InfFile> file;
  ParseError error = ParseError::None;
  int errorLine = 0;
};

struct InfFile::Loaded {
  std::optional<InfFile> file;
  int error = 0;
};

}  // namespace tw::installer
