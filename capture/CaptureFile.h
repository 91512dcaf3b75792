#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/CaptureRecord.h"
#include "core/Clock.h"
#include "core/Notifier.h"
#include "core/SettingsStore.h"

namespace tw {

// libpcap capture files: microsecond time stamps, Ethernet link type, little-endian.
inline constexpr std::size_t kPcapFileHeadSize = 24;
inline constexpr std::size_t kPcapRecordHeadSize = 16;
inline constexpr std::uint32_t kPcapMagic = 0xA1B2C3D4;
inline constexpr std::uint32_t kPcapSnapLength = 65536;
inline constexpr std::uint32_t kPcapLinkEthernet = 1;

// An open capture file. Owns its descriptor; closing never throws.
class CaptureFile {
 public:
  CaptureFile() = default;
  ~CaptureFile();
  CaptureFile(CaptureFile&& other) noexcept;
  CaptureFile& operator=(CaptureFile&& other) noexcept;
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;

  enum class Creation {
    Replace,    // any file of that name is replaced, or made
    New,        // only a file that is not there yet, never through a symbolic link
    Overwrite,  // only a regular file that is there, never through a symbolic link
  };
  // Opens the file for reading and writing, empty. Nothing with errno in `error` on failure.
  [[nodiscard]] static std::optional<CaptureFile> Create(const std::filesystem::path& path,
                                                         int* error = nullptr,
                                                         Creation how = Creation::Replace);

  // Writes all of `bytes` at the end of what was written so far.
  [[nodiscard]] bool Write(std::span<const std::byte> bytes);
  [[nodiscard]] bool WriteHead();
  void Close();
  [[nodiscard]] bool IsOpen() const { return fd_ >= 0; }

 private:
  explicit CaptureFile(int fd) : fd_(fd) {}
  int fd_ = -1;
  // Where the next write goes: kept here rather than asked of the system before every write.
  off_t end_ = 0;
};

// The 24-byte file head.
[[nodiscard]] std::array<std::byte, kPcapFileHeadSize> PcapFileHead();

// Bytes available to an unprivileged user on the volume that holds `folder`; nothing when the
// system cannot say.
using FreeSpaceProbe = std::function<std::optional<std::uintmax_t>(const std::filesystem::path&)>;
[[nodiscard]] FreeSpaceProbe SystemFreeSpace();

enum class ArchiveStatus {
  Ok,
  NoSpace,      // too little room left in the recording folder; the buffer was dropped
  WriteFailed,  // the file refused a write; the buffer was dropped
};

// The message box that goes with a failed status.
[[nodiscard]] Message ArchiveFailureMessage(ArchiveStatus status);

inline constexpr const char* kArchiveBufferFailedText =
    "Insufficient memory available when allocating archiving thread buffer!";

// The archive thread's write buffer: selected records are gathered in memory and written in
// pieces of a little over ten full slots, with the free space checked before every 101st
// write. The thread calls Append per selected record and WriteRemainder on flush and stop.
class ArchiveWriter {
 public:
  static constexpr std::size_t kBufferSize = 310400;
  static constexpr std::size_t kWriteThreshold = 15520;  // write once the buffer holds more
  static constexpr std::uint32_t kWritesWithoutCheck = 100;
  static constexpr std::uintmax_t kMinFreeBytes = 2048000;

  // Null when the buffer cannot be had.
  [[nodiscard]] static std::unique_ptr<ArchiveWriter> Create(CaptureFile& file,
                                                             std::filesystem::path folder,
                                                             FreeSpaceProbe freeSpace);

  // Appends the 16-byte record head and the frame. A frame longer than a slot can hold is
  // stored cut to the slot, with its full length kept as the length on the wire.
  [[nodiscard]] ArchiveStatus Append(const CaptureRecord& record);
  // Writes whatever the buffer holds and empties it.
  [[nodiscard]] bool WriteRemainder();

  [[nodiscard]] std::size_t Buffered() const { return used_; }
  [[nodiscard]] std::uint32_t WritesSinceCheck() const { return writeCount_; }

 private:
  ArchiveWriter(CaptureFile& file, std::filesystem::path folder, FreeSpaceProbe freeSpace,
                std::unique_ptr<std::byte[]> buffer);

  CaptureFile& file_;
  std::filesystem::path folder_;
  FreeSpaceProbe freeSpace_;
  std::unique_ptr<std::byte[]> buffer_;
  std::size_t used_ = 0;
  std::uint32_t writeCount_ = 0;
};

// A recording's file, as the Record command opened it.
struct Recording {
  CaptureFile file;
  std::filesystem::path path;
  std::filesystem::path folder;  // where the free space is checked
};

// Local time formatted "%Y-%m-%d-%H-%M-%S.cap".
[[nodiscard]] std::string RecordingFileName(std::uint64_t nowSeconds);

// Creates the capture file of a new recording in the folder of "RecordedFilePath", or in
// `dataFolder` when that setting is empty, asks before overwriting and writes the head.
// Every failure has been shown through `notifier` when this returns nothing.
[[nodiscard]] std::optional<Recording> OpenRecording(SettingsStore& settings, Notifier& notifier,
                                                     Clock& clock,
                                                     const std::filesystem::path& dataFolder);

}  // namespace tw
