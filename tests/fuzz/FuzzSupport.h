#pragma once

#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/Notifier.h"

namespace tw::fuzz {

// Message boxes answer at once; a fuzz run has nobody to click.
class SilentNotifier final : public Notifier {
 public:
  MessageAnswer Show(const Message&) override {
    ++shown;
    return MessageAnswer::Ok;
  }
  int shown = 0;
};

// A property the target checks failed: stop here so the input is kept as a finding.
[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "fuzz property failed: %s\n", what);
  std::abort();
}
inline void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

// One private folder per process for the targets that read files, removed at exit.
inline const std::filesystem::path& ScratchFolder() {
  // Never destroyed: a static path would be gone before the removal at exit, which was
  // registered first and so runs last.
  static const std::filesystem::path* const folder = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tw-fuzz-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) Fail("cannot make a scratch folder");
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(ScratchFolder(), ec);
    });
    return new std::filesystem::path(tmpl);
  }();
  return *folder;
}

inline bool WriteWholeFile(const std::filesystem::path& path, const std::uint8_t* data,
                           std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A text's lines as the rule files are read: each ends at a line feed, a carriage return right
// before it dropped; the last one need not end in a line feed.
inline std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t feed = text.find('\n', start);
    const std::size_t end = feed == std::string_view::npos ? text.size() : feed;
    std::string_view line = text.substr(start, end - start);
    if (feed != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace tw::fuzz
