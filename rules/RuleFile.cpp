/*
 * Reads rule files as lines and writes them back whole. TextLineReader opens only regular files
 * and serves lines from a fixed buffer that Fill refills one read at a time. Next must follow a
 * successful Open, and Failed and Problem tell a read error apart from the end of the file. Writes
 * go to a uniquely named temporary file, which is flushed to disk and then renamed over the
 * target. ResetRuleFiles removes two rule files and then writes the displaying defaults that way.
 */
#include "rules/RuleFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace tw {

namespace {

std::string ErrnoText(const std::string& what, const std::filesystem::path& path, int err) {
  return what + " " + path.string() + ": " + std::strerror(err);
}

}  // namespace

// A short write moves the pointer on and retries with the rest; any error other than EINTR returns
// false with an unknown part already written.
bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

TextLineReader::~TextLineReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool TextLineReader::Open(const std::filesystem::path& path) {
  // Non-blocking so that a pipe in the file's place cannot hang the open.
  problem_.clear();
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd_ < 0) {
    // A missing file leaves problem_ empty, so callers can tell an absent rule file from one that
    // failed to open.
    if (errno != ENOENT) problem_ = std::strerror(errno);
    return false;
  }
  struct stat info {};
  const bool statted = ::fstat(fd_, &info) == 0;
  if (!statted || !S_ISREG(info.st_mode)) {
    problem_ = !statted                 ? std::strerror(errno)
               : S_ISDIR(info.st_mode)  ? "it is a folder"
               : S_ISFIFO(info.st_mode) ? "it is a pipe"
                                        : "it is not a regular file";
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

bool TextLineReader::Fill() {
  // eof_ and failed_ latch, so after the end or an error every later call returns false without
  // reading again.
  if (fd_ < 0 || eof_ || failed_) return false;
  for (;;) {
    const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      problem_ = std::strerror(errno);
      failed_ = true;
      return false;
    }
    if (got == 0) {
      eof_ = true;
      return false;
    }
    begin_ = 0;
    end_ = static_cast<std::size_t>(got);
    return true;
  }
}

bool TextLineReader::Next(std::string& line) {
  line.clear();
  bool any = false;
  for (;;) {
    // any records that some byte was seen, so an unterminated last line still counts while a file
    // ending in a feed gives no extra empty line.
    if (begin_ == end_ && !Fill()) break;
    any = true;
    const char* start = buffer_.data() + begin_;
    const void* feed = std::memchr(start, '\n', end_ - begin_);
    if (feed != nullptr) {
      const std::size_t length = static_cast<std::size_t>(static_cast<const char*>(feed) - start);
      line.append(start, length);
      begin_ += length + 1;
      // The CR is stripped from the assembled line, so one split across two buffer fills is still
      // removed; a CR ending an unterminated last line stays.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    line.append(start, end_ - begin_);
    begin_ = end_;
  }
  // The last line of a file need not end in a line feed.
  return any && !failed_;
}

std::optional<std::vector<std::string>> ReadTextFileLines(const std::filesystem::path& path) {
  TextLineReader reader;
  if (!reader.Open(path)) return std::nullopt;
  std::vector<std::string> lines;
  std::string line;
  while (reader.Next(line)) lines.push_back(line);
  // A read error discards every line read so far, giving the same empty result as a file that
  // cannot be opened.
  if (reader.Failed()) return std::nullopt;
  return lines;
}

bool WriteTextFileLines(const std::filesystem::path& path, const std::vector<std::string>& lines,
                        std::string* error) {
  static std::atomic<unsigned> serial{0};
  std::filesystem::path temp = path;
  // The process id and a per-process counter make each temporary name unique, and O_EXCL refuses
  // an existing file of that name.
  temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1));

  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (error) *error = ErrnoText("Can not create", temp, errno);
    return false;
  }
  std::string text;
  for (const std::string& line : lines) {
    text += line;
    text += "\r\n";
  }
  bool ok = WriteAll(fd, text.data(), text.size()) && ::fsync(fd) == 0;
  // errno is captured at once because close may change it; err keeps the first failing step's
  // code.
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  // On any failure the temporary file is removed, so no partial file is left beside the target.
  if (!ok) {
    ::unlink(temp.c_str());
    if (error) *error = ErrnoText("Can not write", path, err);
  }
  return ok;
}

bool ResetRuleFiles(const std::filesystem::path& folder, std::string* error) {
  for (std::string_view name : {kRecordingRuleFile, kFirewallRuleFile}) {
    const std::filesystem::path path = folder / name;
    // ENOENT counts as success, so resetting an already reset folder works; the first other
    // failure stops before the displaying file is touched.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      if (error) *error = ErrnoText("Can not remove", path, errno);
      return false;
    }
  }
  std::vector<std::string> lines(kDefaultDisplayingRules.begin(), kDefaultDisplayingRules.end());
  return WriteTextFileLines(folder / kDisplayingRuleFile, lines, error);
}

}  // namespace tw
