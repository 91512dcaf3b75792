/*
 * Installs and removes the netdev nftables table through libnftables, and prepares the capture
 * helper's program file and group. Each nft command runs in a fresh context with its output and
 * errors captured as text, and errors are mapped back to errno values by searching for strerror
 * texts. InstallTable builds one batch that replaces the table with a marked one. Its ingress
 * chain, plus an egress chain on kernels that have the hook, attaches to every up, non-loopback
 * interface. The file operations open the program with O_NOFOLLOW and act through the descriptor.
 */
#include "installer/FilterComponent.h"

#include <fcntl.h>
#include <grp.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <nftables/libnftables.h>
#include <spawn.h>
#include <sys/capability.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tw::installer {
namespace {

struct NftOutcome {
  bool ok = false;
  std::string output;
  std::string error;
};

NftOutcome RunNft(const std::string& commands) {
  NftOutcome outcome;
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  if (ctx == nullptr) {
    outcome.error = strerror(ENOMEM);
    return outcome;
  }
  // Buffering makes libnftables keep output and errors in the context for reading below, instead
  // of printing them.
  nft_ctx_buffer_output(ctx);
  nft_ctx_buffer_error(ctx);
  outcome.ok = nft_run_cmd_from_buffer(ctx, commands.c_str()) == 0;
  if (const char* out = nft_ctx_get_output_buffer(ctx)) outcome.output = out;
  if (const char* err = nft_ctx_get_error_buffer(ctx)) outcome.error = err;
  nft_ctx_free(ctx);
  return outcome;
}

// libnftables reports the kernel's answer only as text (strerror's); the usual ones are turned
// back into their errno so the exit code says what went wrong.
Result ResultFromNftError(const std::string& error) {
  static constexpr int kKnown[] = {EPERM,  ENOENT,     EACCES,          EBUSY,
                                   EEXIST, ENODEV,     EINVAL,          ENOSPC,
                                   ENOMEM, EOPNOTSUPP, EPROTONOSUPPORT, EAFNOSUPPORT};
  // The first listed errno whose text appears wins: an error containing strerror(ENOENT)'s text
  // gives the ENOENT result, and text that matches none gives kFail.
  for (const int e : kKnown) {
    if (error.find(strerror(e)) != std::string::npos) return ResultFromErrno(e);
  }
  return kFail;
}

bool SafeInterfaceName(const std::string& name) {
  // Names must fit IFNAMSIZ with the terminating zero byte. The allowed characters exclude quotes
  // and spaces, so a name cannot break out of the quoted device list in BaseChain.
  if (name.empty() || name.size() >= IFNAMSIZ) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
  });
}

// For name and hook "ingress" with devices eth0 and wlan0, this yields chain ingress with 'type
// filter hook ingress devices = { "eth0", "wlan0" } priority 0; policy accept;', a base chain that
// accepts everything.
std::string BaseChain(const char* name, const char* hook, const std::vector<std::string>& devs) {
  std::string text =
      std::string("\tchain ") + name + " {\n\t\ttype filter hook " + hook + " devices = { ";
  for (std::size_t i = 0; i < devs.size(); ++i) {
    if (i != 0) text += ", ";
    text += '"' + devs[i] + '"';
  }
  text += " } priority 0; policy accept;\n\t}\n";
  return text;
}

// Opens a program file for changing its capabilities: a regular file, not reached through a
// symbolic link, so that a link swapped in a writable folder cannot redirect the grant.
int OpenProgramFile(const std::string& path, int& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // When fstat fails, st stays zeroed, which does not read as a directory, so that case reports
    // EINVAL.
    error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Result FilterComponent::Find() {
  const NftOutcome outcome = RunNft(std::string("list table netdev ") + kComponentId);
  if (outcome.ok) return kOk;
  // A missing table gives kFalse rather than an error.
  if (outcome.error.find(strerror(ENOENT)) != std::string::npos) return kFalse;
  return ResultFromNftError(outcome.error);
}

Result FilterComponent::InstallTable(bool& created) {
  created = false;
  const NftOutcome listed = RunNft(std::string("list table netdev ") + kComponentId);
  const bool existed = listed.ok;
  // A table that already carries the installed comment is left as it is.
  if (existed &&
      listed.output.find(std::string("comment \"") + kInstalledComment + '"') != std::string::npos)
    return kOk;
  if (!listed.ok && listed.error.find(strerror(ENOENT)) == std::string::npos)
    return ResultFromNftError(listed.error);

  const std::string table = std::string("netdev ") + kComponentId;
  // Adding before deleting lets the delete succeed whether or not the table existed. Sent as one
  // batch, the old table is replaced by the new one in a single transaction.
  std::string batch = "add table " + table + "\ndelete table " + table + "\ntable " + table +
                      " {\n\tcomment \"" + kInstalledComment + "\"\n";
  const std::vector<std::string> devices = UpInterfaces();
  // With no up interface, the table is made without any chains.
  if (!devices.empty()) {
    batch += BaseChain("ingress", "ingress", devices);
    if (EgressHookAvailable()) batch += BaseChain("egress", "egress", devices);
  }
  batch += "}\n";
  const NftOutcome outcome = RunNft(batch);
  if (!outcome.ok) return ResultFromNftError(outcome.error);
  // True only when no table existed before; replacing an unmarked table does not count as created.
  created = !existed;
  return kOk;
}

Result FilterComponent::RemoveTable() {
  const NftOutcome outcome = RunNft(std::string("delete table netdev ") + kComponentId);
  return outcome.ok ? kOk : ResultFromNftError(outcome.error);
}

Result FilterComponent::GrantCapabilities(const std::string& path) {
  int error = 0;
  const int fd = OpenProgramFile(path, error);
  if (fd < 0) return ResultFromErrno(error);
  cap_t caps = cap_from_text(kCapabilities);
  // The result stays kOutOfMemory when cap_from_text returns null.
  Result result = kOutOfMemory;
  if (caps != nullptr) {
    result = cap_set_fd(fd, caps) == 0 ? kOk : ResultFromErrno(errno);
    cap_free(caps);
  }
  ::close(fd);
  return result;
}

Result FilterComponent::EquipHelper(const std::string& path, gid_t group) {
  int error = 0;
  const int fd = OpenProgramFile(path, error);
  if (fd < 0) return ResultFromErrno(error);
  Result result = kOk;
  // Sets owner root, the given group and mode 0750, so the group may run the program and others
  // may not. Ownership is changed before capabilities are granted, because the kernel clears file
  // capabilities when a file's owner changes.
  if (::fchown(fd, 0, group) != 0 || ::fchmod(fd, 0750) != 0) result = ResultFromErrno(errno);
  ::close(fd);
  return result == kOk ? GrantCapabilities(path) : result;
}

Result FilterComponent::EnsureCaptureGroup(gid_t& group) {
  if (const ::group* found = ::getgrnam(kCaptureGroup)) {
    group = found->gr_gid;
    return kOk;
  }
  // The system's own tool keeps the group files, their shadow and their locks consistent; it is
  // run by its fixed path with an argument vector and an empty environment, never a shell.
  const char* tool =
      ::access("/usr/sbin/groupadd", X_OK) == 0 ? "/usr/sbin/groupadd" : "/sbin/groupadd";
  char arg0[] = "groupadd";
  char system[] = "--system";
  std::string name = kCaptureGroup;
  char* argv[] = {arg0, system, name.data(), nullptr};
  char* envp[] = {nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The tool's standard output is discarded, while standard error is inherited.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, tool, &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return ResultFromErrno(spawned);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The exit status is not consulted: success is judged by whether the group now exists, which
  // also covers a group created meanwhile by someone else.
  const ::group* made = ::getgrnam(kCaptureGroup);
  if (made == nullptr) return ResultFromErrno(ENOENT);
  group = made->gr_gid;
  return kOk;
}

Result FilterComponent::ClearCapabilities(const std::string& path) {
  int error = 0;
  const int fd = OpenProgramFile(path, error);
  // A missing program file counts as already cleared.
  if (fd < 0) return error == ENOENT ? kOk : ResultFromErrno(error);
  Result result = kOk;
  // ENODATA means the file had no capabilities to remove, which is already the wanted state.
  if (cap_set_fd(fd, nullptr) != 0 && errno != ENODATA) result = ResultFromErrno(errno);
  ::close(fd);
  return result;
}

std::vector<std::string> FilterComponent::UpInterfaces() {
  std::vector<std::string> names;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return names;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // AF_PACKET entries appear once per link-layer interface, so each name is seen whatever its IP
    // addresses; the find below skips repeats.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) continue;
    if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    std::string name = a->ifa_name;
    if (SafeInterfaceName(name) && std::find(names.begin(), names.end(), name) == names.end())
      names.push_back(std::move(name));
  }
  ::freeifaddrs(list);
  return names;
}

bool FilterComponent::EgressHookAvailable() {
  utsname u{};
  if (::uname(&u) != 0) return false;
  int major = 0, minor = 0;
  // For a release such as "5.15.0" this parses 5 and 15 and gives false, while "6.1.0" gives true.
  if (std::sscanf(u.release, "%d.%d", &major, &minor) != 2) return false;
  return major > 5 || (major == 5 && minor >= 16);
}

}  // namespace tw::installer
