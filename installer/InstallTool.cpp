/*
 * Carries out the tool's one-letter command as an install or uninstall of the filter. Install
 * reads the component id from netsf.inf, accepts only FilterComponent::kComponentId and takes the
 * configuration lock. It then creates the table and moves the capabilities from the monitor
 * program to the capture helper, removing a table it just made when that move fails. Uninstall,
 * under the same lock, removes the table only when Find reports one, then clears the helper's and
 * the monitor's capabilities in the current folder. Failures come back as Result codes, with errno
 * values passed through ResultFromErrno.
 */
#include "installer/InstallTool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "installer/ConfigLock.h"
#include "installer/FilterComponent.h"
#include "installer/InfFile.h"

namespace tw::installer {
namespace {

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A path with no '/' is taken to lie in the current folder.
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

std::string InstalledMonitorPath() {
  char self[4096];
  // readlink writes no terminator, so the string is built from the n bytes it returns. A failure
  // gives an empty path, which MonitorPath treats as no installed monitor.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  return FolderOf(std::string(self, static_cast<std::size_t>(n))) + '/' + TW_MONITOR_FROM_TOOL;
}

std::string MonitorPath(const std::string& folder, const std::string& installedMonitor) {
  const std::string beside = folder + '/' + FilterComponent::kProgramFile;
  struct stat st {};
  // A link or anything else of that name is still the one meant: the grant refuses it.
  if (::lstat(beside.c_str(), &st) == 0 || installedMonitor.empty()) return beside;
  return installedMonitor;
}

std::string HelperPath(const std::string& folder) {
  return folder + '/' + FilterComponent::kHelperFile;
}

ComponentIdResult ReadComponentId(const std::string& infPath) {
  ComponentIdResult out;
  // An allocation failure anywhere in the load or lookup gives kOutOfMemory, and the id is cleared
  // so no partial value is returned.
  try {
    InfFile::Loaded loaded = InfFile::Load(infPath);
    if (!loaded.file) {
      out.result = ResultFromErrno(loaded.error);
      return out;
    }
    // For example, a first [Manufacturer] line `%Mfg% = Models` names section Models, and its
    // first line `desc = inst, kv_nfilter` has `kv_nfilter` as field 2.
    const InfLine* manufacturer = loaded.file->FirstLine("Manufacturer");
    const auto models = manufacturer ? InfFile::Field(*manufacturer, 1) : std::nullopt;
    const InfLine* model = models ? loaded.file->FirstLine(*models) : nullptr;
    auto id = model ? InfFile::Field(*model, 2) : std::nullopt;
    if (!id) {
      out.result = ResultFromErrno(ENODATA);
      return out;
    }
    out.id = std::move(*id);
  } catch (const std::bad_alloc&) {
    out.result = kOutOfMemory;
    out.id.clear();
  }
  return out;
}

Result Install(const std::string& infPath, const std::string& lockPath,
               const std::string& installedMonitor) {
  const ComponentIdResult component = ReadComponentId(infPath);
  if (component.result != kOk) return component.result;
  // The id becomes the table's name and is what the monitor looks for; no other is installable.
  if (!EqualNoCase(component.id, FilterComponent::kComponentId)) return ResultFromErrno(EINVAL);

  // The lock is taken before any change, so a failure here returns with nothing touched.
  ConfigLock lock;
  if (const Result r = lock.Acquire(lockPath, ConfigLock::kTimeout, kLockClient); r != kOk)
    return r;
  // Set only when this call made the table, so a failed grant never removes a table that was
  // already installed.
  bool created = false;
  if (const Result r = FilterComponent::InstallTable(created); r != kOk) return r;
  const std::string folder = FolderOf(infPath);
  gid_t group = 0;
  // An earlier install gave the monitor itself the capabilities: it needs none now.
  Result granted = FilterComponent::ClearCapabilities(MonitorPath(folder, installedMonitor));
  // Each step runs only when the one before it succeeded, and the group must exist before the
  // helper is given to it.
  if (granted == kOk) granted = FilterComponent::EnsureCaptureGroup(group);
  if (granted == kOk) granted = FilterComponent::EquipHelper(HelperPath(folder), group);
  if (granted != kOk && created) {
    // Leave the machine as it was; the grant's failure is what the caller needs to hear.
    [[maybe_unused]] const Result removed = FilterComponent::RemoveTable();
  }
  return granted;
}

Result Uninstall(const std::string& componentId, const std::string& lockPath,
                 const std::string& installedMonitor) {
  if (!EqualNoCase(componentId, FilterComponent::kComponentId)) return kFalse;
  ConfigLock lock;
  if (const Result r = lock.Acquire(lockPath, ConfigLock::kTimeout, kLockClient); r != kOk)
    return r;
  // When no table is found, the result (kFalse) comes back before anything changes.
  if (const Result r = FilterComponent::Find(); r != kOk) return r;
  if (const Result r = FilterComponent::RemoveTable(); r != kOk) return r;
  char cwd[4096];
  // Once the table is gone, a current folder that cannot be read ends with kOk and leaves all
  // capabilities as they are.
  if (::getcwd(cwd, sizeof cwd) == nullptr) return kOk;
  // The helper is cleared first, and a failure there leaves the monitor's capabilities untouched.
  if (const Result r = FilterComponent::ClearCapabilities(HelperPath(cwd)); r != kOk) return r;
  return FilterComponent::ClearCapabilities(MonitorPath(cwd, installedMonitor));
}

Result RunInstallTool(const std::vector<std::string_view>& args, std::FILE* out,
                      const std::string& lockPath, const std::string& installedMonitor) {
  // Exactly one non-empty argument is required, and only its first character is read, so "a..."
  // installs and "x..." uninstalls.
  if (args.size() != 1 || args[0].empty()) return kFalse;
  if (args[0][0] == 'a') {
    // A folder longer than kMaxInstallPath makes getcwd fail. Otherwise the folder plus the 10
    // characters of "/netsf.inf" must still fit: 250 + 10 = 260 > 259 is refused.
    char cwd[kMaxInstallPath + 1];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return kFalse;
    std::string path(cwd);
    if (path.size() + kInfFileName.size() > kMaxInstallPath) return kFalse;
    path += kInfFileName;
    std::fputs("installing filter driver...\n", out);
    std::fflush(out);
    return Install(path, lockPath, installedMonitor);
  }
  if (args[0][0] == 'x') {
    std::fputs("Uninstalling...\n", out);
    std::fflush(out);
    return Uninstall(FilterComponent::kComponentId, lockPath, installedMonitor);
  }
  return kFalse;
}

}  // namespace tw::installer
