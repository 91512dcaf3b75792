/*
 * Writes the main list to a text file for the Export command. FormatListExport lays out a heading
 * and one fixed-width line per row. WriteListExport stores the result through a uniquely named
 * temporary file that is renamed over the target, and writes the target directly when that path
 * cannot be used. ExportCurrentList raises the listing-stopped flag around the file dialog and the
 * write, so list updates pause until the file is written.
 */
#include "display/ListExport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

namespace tw {

namespace {

constexpr const char* kSessionHeading =
    "No.  Occurrence time  Outgoing(bytes)  Incoming(bytes)  Local IP address       "
    "Remote IP address      Protocol  Information\n";
constexpr const char* kPacketHeading =
    "No.  Time      Direction  Action taken  Source IP address      Destination IP address  "
    "Protocol  Length\n";

// Field widths of columns 1 to 6; column 7 is written without one.
constexpr int kSessionWidths[6] = {15, 15, 15, 21, 21, 8};
// Indexed by column minus one; column 7 has no entry.
constexpr int kPacketWidths[6] = {8, 9, 12, 21, 22, 8};

// "%-Ns": pads on the right, never cuts.
void AppendField(std::string& out, const std::string& text, int width) {
  out += text;
  // A longer text is kept whole, pushing the rest of the line out of step with the heading.
  if (static_cast<int>(text.size()) < width)
    out.append(static_cast<std::size_t>(width) - text.size(), ' ');
}

std::string WithCrLf(const std::string& text) {
  std::string out;
  // Reserves room for one added CR per 16 characters as an estimate.
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write that moves no bytes is treated as failure rather than retried, so the loop cannot
    // spin forever.
    if (n == 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool WriteInPlace(const std::filesystem::path& path, std::string_view text) {
  // O_TRUNC empties an existing file first, so a failed write leaves it partial.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const bool written = WriteAll(fd, text);
  // A failed close also counts as failure, since buffered data may not have reached the file.
  return ::close(fd) == 0 && written;
}

}  // namespace

std::string FormatListExport(const ListControl& list, DisplayMode mode) {
  const bool sessions = mode == DisplayMode::Session;
  const int* widths = sessions ? kSessionWidths : kPacketWidths;
  std::string out = sessions ? kSessionHeading : kPacketHeading;
  // The row count is read again for each line.
  for (int row = 0; row < list.RowCount(); ++row) {
    char position[16];
    // Row 1 gives "1  "; numbers past 999 take more places and shift the line.
    std::snprintf(position, sizeof position, "%-3d", row + 1);
    out += position;
    for (int column = 1; column <= 7; ++column) {
      out += "  ";
      // Column 7 gets width 0, so it is written with no padding.
      AppendField(out, list.Text(row, column), column <= 6 ? widths[column - 1] : 0);
    }
    out += '\n';
  }
  return WithCrLf(out);
}

bool WriteListExport(const std::filesystem::path& path, std::string_view text) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link counts as not a plain file and is written
  // through in place rather than replaced by a new file.
  const bool exists = ::lstat(path.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) return WriteInPlace(path, text);

  static std::atomic<unsigned> counter{0};
  std::filesystem::path temp = path;
  // The process id and a process-wide counter keep temporary names apart between processes and
  // between calls; O_EXCL refuses a name that already exists.
  temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return WriteInPlace(path, text);
  // Gives the new file the permission bits of the one it replaces; a failure here is ignored.
  if (exists) (void)::fchmod(fd, st.st_mode & 07777);
  // fsync comes before the rename so the renamed file already holds the data.
  const bool written = WriteAll(fd, text) && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  // On any failure the temporary file is removed and the target keeps its old content.
  if (!written || !closed || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

void ExportCurrentList(Flag& listingStopped, const ListControl& list, DisplayMode mode,
                       const std::function<std::optional<std::filesystem::path>()>& chooseFile,
                       Notifier& notifier) {
  // The earlier state is kept so an export made while listing was already stopped does not restart
  // it.
  const bool wasStopped = listingStopped.load() != 0;
  if (!wasStopped) listingStopped.store(1);
  if (const auto path = chooseFile()) {
    if (!WriteListExport(*path, FormatListExport(list, mode)))
      notifier.Error(kExportCreateFailedText);
  }
  if (!wasStopped) listingStopped.store(0);
}

}  // namespace tw
