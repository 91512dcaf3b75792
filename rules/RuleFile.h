#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

// Reads a text file line by line: a line ends at a line feed, and a carriage return right
// before it is dropped. Only regular files are read, so a directory, a pipe or a device reads
// as a file that cannot be opened.
class TextLineReader {
 public:
  TextLineReader() = default;
  TextLineReader(const TextLineReader&) = delete;
  TextLineReader& operator=(const TextLineReader&) = delete;
  ~TextLineReader();

  [[nodiscard]] bool Open(const std::filesystem::path& path);
  // The next line without its line end; false at the end of the file or after a read error.
  [[nodiscard]] bool Next(std::string& line);
  // True when reading stopped on an error rather than at the end.
  [[nodiscard]] bool Failed() const { return failed_; }
  // Why the file could not be opened or read: empty when it was read, or when there is no such
  // file (the usual case of a rule file not written yet).
  [[nodiscard]] const std::string& Problem() const { return problem_; }

 private:
  bool Fill();

  int fd_ = -1;
  std::string problem_;
  bool failed_ = false;
  bool eof_ = false;
  std::array<char, 16384> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Every line of a text file as TextLineReader reads them; empty when the file cannot be opened
// or a read fails.
[[nodiscard]] std::optional<std::vector<std::string>> ReadTextFileLines(
    const std::filesystem::path& path);

// Writes the lines, each ending in CR LF, through a temporary file in the same folder that is
// renamed over the target, so a reader sees the old file or the whole new one.
// Writes every byte to the descriptor, going on after interrupted writes.
[[nodiscard]] bool WriteAll(int fd, const char* data, std::size_t size);

[[nodiscard]] bool WriteTextFileLines(const std::filesystem::path& path,
                                      const std::vector<std::string>& lines,
                                      std::string* error = nullptr);

inline constexpr std::string_view kRecordingRuleFile = "Record.rul";
inline constexpr std::string_view kFirewallRuleFile = "Block.rul";
inline constexpr std::string_view kDisplayingRuleFile = "Display.rul";

// What Reset writes to the displaying file.
inline constexpr std::array<std::string_view, 12> kDefaultDisplayingRules = {
    "EXCLUDED",
    "Protocol==ARP and Direction==Both",
    "Protocol==RARP and Direction==Both",
    "Protocol==IGMP and Direction==Both",
    "Protocol==OTHER and Direction==Incoming",
    "Protocol==UDP and Direction==Both and LocalPort==137",
    "Protocol==UDP and Direction==Both and LocalPort==138",
    "Protocol==TCP and Direction==Both and LocalPort==139",
    "Protocol==TCP and Direction==Both and RemotePort==139",
    "Protocol==UDP and Direction==Both and LocalPort==67",
    "Protocol==UDP and Direction==Both and LocalPort==68",
    "Protocol==UDP and Direction==Both and RemotePort==53",
};

// The Reset defaults in the given data folder: "Record.rul" and "Block.rul" removed (so both
// select every packet) and "Display.rul" written with the default lines. False, with `error`
// filled, when a file could not be removed or written.
[[nodiscard]] bool ResetRuleFiles(const std::filesystem::path& folder,
                                  std::string* error = nullptr);

}  // namespace tw
