/*
 * Takes an exclusive flock on a lock file, polling until a deadline, and records the holder's
 * description in it; the lock lasts while fd_ stays open.
 */
#include "installer/ConfigLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace tw::installer {

ConfigLock::~ConfigLock() {
  Release();
}

Result ConfigLock::Acquire(const std::string& path, std::chrono::milliseconds timeout,
                           const std::string& description) {
  Release();
  // O_NOFOLLOW refuses a symbolic link at the path, and a newly created file is readable only by
  // its owner.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return ResultFromErrno(errno);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    const int e = errno;
    if (e == EINTR) continue;
    // With polling every 50 ms, the default 5000 ms timeout allows about a hundred tries before
    // kNoWriteLock is returned.
    if (e != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return e == EWOULDBLOCK ? kNoWriteLock : ResultFromErrno(e);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  fd_ = fd;
  const std::string text = description + '\n';
  // The description only informs whoever looks at the file; failing to write it is harmless.
  if (::ftruncate(fd_, 0) == 0) {
    [[maybe_unused]] const ssize_t n = ::pwrite(fd_, text.data(), text.size(), 0);
  }
  return kOk;
}

void ConfigLock::Release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace tw::installer
