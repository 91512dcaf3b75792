/*
 * Chooses which selected list lines to look up and starts the whois helper for them.
 * RemoteAddressesToLookUp picks a column per line from the display mode and the direction text;
 * FindWhoisHelper looks beside the executable, then in the installed folder; WhoisLauncher hands
 * each address to its Starter as a single argument.
 */
#include "gui/WhoisLauncher.h"

#include <unistd.h>
#include <QProcess>
#include <algorithm>
#include <cctype>
#include <system_error>

#include "gui/ResourcePaths.h"
#include "gui/whois/WhoisAddress.h"

namespace tw {
namespace {

constexpr int kDirectionColumn = 2;
constexpr int kSourceColumn = 4;
constexpr int kDestinationColumn = 5;
// Session mode's remote column has the same index as packet mode's destination column.
constexpr int kRemoteColumn = 5;

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // The four-iterator std::equal also compares lengths, so "In" does not match "Incoming".
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// The column that names the remote end of `row`; -1 when the line names none.
int RemoteColumn(const ListControl& list, DisplayMode mode, int row) {
  if (mode == DisplayMode::Session) return kRemoteColumn;
  if (mode != DisplayMode::Packet) return -1;
  const std::string direction = list.Text(row, kDirectionColumn);
  if (EqualsIgnoringCase(direction, "Incoming")) return kSourceColumn;
  if (EqualsIgnoringCase(direction, "Outgoing")) return kDestinationColumn;
  // Any other direction text, such as on a skipped-packets line, names no remote end.
  return -1;
}

bool IsExecutableFile(const std::filesystem::path& path) {
  std::error_code error;
  // access tests execute permission for the process's real user and group IDs.
  return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

QString ToQString(const std::filesystem::path& path) {
  // The path's native bytes are read in the local 8-bit encoding.
  return QString::fromLocal8Bit(path.native().c_str());
}

}  // namespace

std::vector<std::string> RemoteAddressesToLookUp(const ListControl& list, DisplayMode mode) {
  std::vector<int> rows = list.SelectedRows();
  // Cut before the column test: with six lines selected and the second naming none, at most four
  // addresses come back and the sixth is never read.
  if (rows.size() > static_cast<std::size_t>(kMaxWhoisLookUps)) rows.resize(kMaxWhoisLookUps);
  std::vector<std::string> addresses;
  for (const int row : rows) {
    const int column = RemoteColumn(list, mode, row);
    if (column < 0) continue;
    // Each address is kept in WhoisAddress's canonical form; unreadable text is skipped.
    if (auto address = WhoisAddress(list.Text(row, column))) addresses.push_back(*address);
  }
  return addresses;
}

std::filesystem::path FindWhoisHelper(const std::filesystem::path& programFolder) {
  if (programFolder.empty()) return {};
  const std::filesystem::path beside = programFolder / kWhoisHelperName;
  if (IsExecutableFile(beside)) return beside;
  const std::filesystem::path installed = InstalledHelperFolder(programFolder) / kWhoisHelperName;
  if (IsExecutableFile(installed)) return installed;
  return {};
}

WhoisLauncher::WhoisLauncher(std::filesystem::path helper, Starter start)
    : helper_(std::move(helper)), start_(std::move(start)) {
  // An empty Starter is replaced, so start_ is always callable.
  if (!start_) {
    start_ = [](const QString& program, const QStringList& arguments) {
      return QProcess::startDetached(program, arguments);
    };
  }
}

int WhoisLauncher::LookUp(const std::vector<std::string>& addresses) const {
  if (helper_.empty()) return 0;
  int started = 0;
  for (const std::string& text : addresses) {
    // Checked again, since callers may pass texts that did not come through
    // RemoteAddressesToLookUp.
    const std::optional<std::string> address = WhoisAddress(text);
    if (!address) continue;
    if (start_(ToQString(helper_), {QString::fromStdString(*address)})) ++started;
  }
  return started;
}

bool WhoisLauncher::StartWithoutAddress() const {
  // The empty argument list starts the helper without an address.
  return !helper_.empty() && start_(ToQString(helper_), {});
}

}  // namespace tw
