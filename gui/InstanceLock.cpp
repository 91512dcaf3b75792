/*
 * Takes the single-instance lock: Folder chooses the directory, Acquire opens the lock file there
 * and tries a non-blocking exclusive flock, and the descriptor kept in fd_ holds the lock until
 * destruction.
 */
#include "gui/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace tw {

InstanceLock::~InstanceLock() {
  // Closing the descriptor releases the lock; the file stays for the next start.
  if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path InstanceLock::Folder(const EnvironmentReader& env) {
  if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) return *runtime;
  return EnsureDataFolder(env);
}

bool InstanceLock::Acquire(const std::filesystem::path& folder) {
  if (fd_ >= 0) return true;
  if (folder.empty()) return false;
  const std::filesystem::path file = folder / kName;
  int fd;
  do {
    fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  int result;
  do {
    // LOCK_NB makes a lock held elsewhere fail at once instead of waiting; only EINTR is retried,
    // and any other failure refuses this copy.
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

}  // namespace tw
