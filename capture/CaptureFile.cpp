#include "capture/CaptureFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>
#include <utility>

namespace tw {

namespace {

void PutLe32(std::byte* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::byte>(value >> (8 * i));
}
void PutLe16(std::byte* at, std::uint16_t value) {
  at[0] = static_cast<std::byte>(value);
  at[1] = static_cast<std::byte>(value >> 8);
}

// The largest record that can be appended, with its head; the buffer always has room for one
// more below the write threshold.
static_assert(ArchiveWriter::kWriteThreshold + kPcapRecordHeadSize + kMaxPayloadInSlot <=
              ArchiveWriter::kBufferSize);

}  // namespace

CaptureFile::~CaptureFile() {
  Close();
}

CaptureFile::CaptureFile(CaptureFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), end_(std::exchange(other.end_, 0)) {}

CaptureFile& CaptureFile::operator=(CaptureFile&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    end_ = std::exchange(other.end_, 0);
  }
  return *this;
}

std::optional<CaptureFile> CaptureFile::Create(const std::filesystem::path& path, int* error,
                                               Creation how) {
  int flags = O_RDWR | O_CLOEXEC;
  switch (how) {
    case Creation::Replace:
      flags |= O_CREAT | O_TRUNC;
      break;
    case Creation::New:
      // O_EXCL fails on any link, a dangling one included.
      flags |= O_CREAT | O_EXCL | O_NOFOLLOW;
      break;
    case Creation::Overwrite:
      // Non-blocking, should a pipe have taken the file's place.
      flags |= O_NOFOLLOW | O_NONBLOCK;
      break;
  }
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd >= 0 && how == Creation::Overwrite) {
    struct stat st {};
    const int kept = ::fstat(fd, &st) == 0 ? (S_ISREG(st.st_mode) ? 0 : EINVAL) : errno;
    const int blocking = ::fcntl(fd, F_GETFL);
    if (kept != 0 || blocking < 0 || ::fcntl(fd, F_SETFL, blocking & ~O_NONBLOCK) != 0 ||
        ::ftruncate(fd, 0) != 0) {
      const int saved = kept != 0 ? kept : errno;
      ::close(fd);
      fd = -1;
      errno = saved;
    }
  }
  if (fd < 0) {
    if (error != nullptr) *error = errno;
    return std::nullopt;
  }
  // Only a hint: the file is written front to back.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return CaptureFile(fd);
}

bool CaptureFile::Write(std::span<const std::byte> bytes) {
  if (fd_ < 0) return false;
  // A write cut short (a full disk, a file size limit) must not leave part of a record at the
  // end of the file, where every reader would take it for damage: the file goes back to where
  // this write began.
  const off_t start = end_;
  const auto fail = [&] {
    if (::ftruncate(fd_, start) == 0 && ::lseek(fd_, start, SEEK_SET) == start) {
      end_ = start;
    } else {
      // The cut did not happen: go on from wherever the file now ends.
      const off_t now = ::lseek(fd_, 0, SEEK_CUR);
      if (now >= 0) end_ = now;
    }
    return false;
  };
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    if (n == 0) return fail();
    end_ += n;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

bool CaptureFile::WriteHead() {
  const auto head = PcapFileHead();
  return Write(head);
}

void CaptureFile::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
    end_ = 0;
  }
}

std::array<std::byte, kPcapFileHeadSize> PcapFileHead() {
  std::array<std::byte, kPcapFileHeadSize> head{};
  PutLe32(&head[0], kPcapMagic);
  PutLe16(&head[4], 2);
  PutLe16(&head[6], 4);
  PutLe32(&head[8], 0);
  PutLe32(&head[12], 0);
  PutLe32(&head[16], kPcapSnapLength);
  PutLe32(&head[20], kPcapLinkEthernet);
  return head;
}

FreeSpaceProbe SystemFreeSpace() {
  return [](const std::filesystem::path& folder) -> std::optional<std::uintmax_t> {
    struct statvfs vfs {};
    if (::statvfs(folder.c_str(), &vfs) != 0) return std::nullopt;
    return static_cast<std::uintmax_t>(vfs.f_bavail) * vfs.f_frsize;
  };
}

Message ArchiveFailureMessage(ArchiveStatus status) {
  switch (status) {
    case ArchiveStatus::NoSpace:
      return {"There is no available space in the recorded file folder!", "Information",
              MessageIcon::Warning, MessageButtons::Ok, true};
    case ArchiveStatus::WriteFailed:
    case ArchiveStatus::Ok:
      break;
  }
  return {"Can not write data to the captured file!", "Error", MessageIcon::Error,
          MessageButtons::Ok, true};
}

std::unique_ptr<ArchiveWriter> ArchiveWriter::Create(CaptureFile& file,
                                                     std::filesystem::path folder,
                                                     FreeSpaceProbe freeSpace) {
  std::unique_ptr<std::byte[]> buffer(new (std::nothrow) std::byte[kBufferSize]);
  if (!buffer) return nullptr;
  return std::unique_ptr<ArchiveWriter>(
      new ArchiveWriter(file, std::move(folder), std::move(freeSpace), std::move(buffer)));
}

ArchiveWriter::ArchiveWriter(CaptureFile& file, std::filesystem::path folder,
                             FreeSpaceProbe freeSpace, std::unique_ptr<std::byte[]> buffer)
    : file_(file),
      folder_(std::move(folder)),
      freeSpace_(std::move(freeSpace)),
      buffer_(std::move(buffer)) {}

ArchiveStatus ArchiveWriter::Append(const CaptureRecord& record) {
  const std::size_t stored = std::min(record.payload.size(), kMaxPayloadInSlot);
  std::byte* at = buffer_.get() + used_;
  PutLe32(at, record.header.timeSec);
  PutLe32(at + 4, record.header.timeUsec);
  PutLe32(at + 8, static_cast<std::uint32_t>(stored));
  // The original length is the frame's length on the wire; the stored bytes stay cut, as a
  // snap length cuts them.
  PutLe32(at + 12,
          std::max<std::uint32_t>(FrameLength(record), static_cast<std::uint32_t>(stored)));
  if (stored != 0) std::memcpy(at + kPcapRecordHeadSize, record.payload.data(), stored);
  used_ += kPcapRecordHeadSize + stored;
  if (used_ <= kWriteThreshold) return ArchiveStatus::Ok;

  const std::uint32_t before = writeCount_++;
  if (before == kWritesWithoutCheck) {
    // A folder the system cannot measure is not taken for a full one; a write that then
    // fails says so itself.
    const auto available = freeSpace_ ? freeSpace_(folder_) : std::nullopt;
    if (available && *available < kMinFreeBytes) {
      used_ = 0;
      return ArchiveStatus::NoSpace;
    }
    writeCount_ = 0;
  }
  const bool written = file_.Write({buffer_.get(), used_});
  used_ = 0;
  return written ? ArchiveStatus::Ok : ArchiveStatus::WriteFailed;
}

bool ArchiveWriter::WriteRemainder() {
  if (used_ == 0) return true;
  const bool written = file_.Write({buffer_.get(), used_});
  used_ = 0;
  return written;
}

std::string RecordingFileName(std::uint64_t nowSeconds) {
  const std::time_t t = static_cast<std::time_t>(nowSeconds);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return "0000-00-00-00-00-00.cap";
  char name[64];
  const std::size_t n = std::strftime(name, sizeof name, "%Y-%m-%d-%H-%M-%S.cap", &local);
  return n == 0 ? std::string("0000-00-00-00-00-00.cap") : std::string(name, n);
}

std::optional<Recording> OpenRecording(SettingsStore& settings, Notifier& notifier, Clock& clock,
                                       const std::filesystem::path& dataFolder) {
  // The setting names a folder and nothing else: it is used as it stands, never expanded.
  const std::string configured = Read(settings, kRecordedFilePath);
  const std::filesystem::path folder =
      configured.empty() ? dataFolder : std::filesystem::path(configured);
  if (folder.empty()) {
    // Without a folder the name alone would land in whatever the working folder is.
    notifier.Error("Can not create the recorded file!");
    return std::nullopt;
  }
  const std::filesystem::path path = folder / RecordingFileName(clock.NowSeconds());

  // Made exclusively: in a shared folder a link of someone else's at the expected name must not
  // make this program write wherever it points. Only a regular file is offered for overwriting.
  std::error_code ec;
  const std::filesystem::file_status there = std::filesystem::symlink_status(path, ec);
  CaptureFile::Creation how = CaptureFile::Creation::New;
  if (std::filesystem::is_regular_file(there)) {
    const MessageAnswer answer =
        notifier.Show({"The recorded file exists! Do you want to overwrite it?", "Warning",
                       MessageIcon::Warning, MessageButtons::YesNo, true});
    if (answer != MessageAnswer::Yes) return std::nullopt;
    how = CaptureFile::Creation::Overwrite;
  }

  auto file = CaptureFile::Create(path, nullptr, how);
  if (!file) {
    notifier.Error("Can not create the recorded file!");
    return std::nullopt;
  }
  if (!file->WriteHead()) {
    notifier.Error("Can not write the head of the recorded file!");
    file->Close();
    return std::nullopt;
  }
  return Recording{std::move(*file), path, folder};
}

}  // namespace tw
