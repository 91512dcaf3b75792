#pragma once

#include <QString>
#include <QStringList>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "display/DisplayMode.h"
#include "display/ListControl.h"

namespace tw {

inline constexpr const char* kWhoisHelperName = "tarnwatch-whois";
inline constexpr int kMaxWhoisLookUps = 5;

// The remote ends of the first five selected lines, as the helper takes them ("10.1.2.3"): in
// session mode the remote address; in packet mode the source of an incoming line and the
// destination of an outgoing one. A line that names no remote end (a skipped-packets line)
// still takes one of the five places. Nothing in the error-log mode.
[[nodiscard]] std::vector<std::string> RemoteAddressesToLookUp(const ListControl& list,
                                                               DisplayMode mode);

// The helper beside the executable, else in the installed helpers' folder (<prefix>/libexec/
// tarnwatch when the executable is in <prefix>/bin); empty when neither holds it.
[[nodiscard]] std::filesystem::path FindWhoisHelper(const std::filesystem::path& programFolder);

// Starts the whois helper, detached, with an argument vector: no shell ever sees an address.
class WhoisLauncher {
 public:
  // Starts `program` with `arguments` and does not wait for it; false when it did not start.
  using Starter = std::function<bool(const QString& program, const QStringList& arguments)>;

  // An empty `helper` starts nothing. Without `start`, QProcess::startDetached.
  explicit WhoisLauncher(std::filesystem::path helper, Starter start = {});

  // One helper per address. The texts come from captured traffic, so a text that is not a
  // dotted IPv4 address starts nothing. Returns how many helpers started.
  int LookUp(const std::vector<std::string>& addresses) const;
  // The helper without an address, where the user types one.
  bool StartWithoutAddress() const;

 private:
  std::filesystem::path helper_;
  Starter start_;
};

}  // namespace tw
