#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/CaptureRecord.h"
#include "core/FrameLink.h"
#include "core/Notifier.h"

namespace tw {

class SessionTable;

inline constexpr std::string_view kDetailViewerTitle =
    "Calderwick Tarnwatch 2.0 Detail Viewer Dialog";
inline constexpr std::string_view kDetailViewerDescription =
    "    Display the content of each session (or packet) in the form of raw data.\nNote: Not all "
    "packets will be showed for the reason of low display speed.";
inline constexpr std::string_view kListButtonListing = "      Stop Listing";
inline constexpr std::string_view kListButtonStopped = "           List";
inline constexpr std::string_view kSaveButtonIdle = "           Save";
inline constexpr std::string_view kSaveButtonSaving = "      Stop Saving";
// The rich-edit box's default limit, and the room below which it is emptied.
inline constexpr std::size_t kDetailTextLimit = 32767;
inline constexpr std::size_t kDetailTextRoom = 2000;
inline constexpr int kDetailLinesInView = 16;
inline constexpr std::size_t kActionTextLimit = 66;

enum class DetailColour : std::uint32_t {
  Incoming = 0x0046D5,  // RGB(0, 70, 213)
  Outgoing = 0xFF0000,  // RGB(255, 0, 0)
  Payload = 0x000000,
};

// The viewer's text box as the model sees it.
class DetailTextBox {
 public:
  virtual ~DetailTextBox() = default;
  virtual void Append(std::string_view text, DetailColour colour) = 0;
  virtual void Clear() = 0;
  [[nodiscard]] virtual std::size_t Length() const = 0;
  [[nodiscard]] virtual std::string Text() const = 0;
};

// The seven texts beside the box.
struct DetailStrings {
  std::string localAddress;
  std::string remoteAddress;
  std::string localPort;
  std::string remotePort;
  std::string outgoingBytes;
  std::string incomingBytes;
  std::string action;
  bool operator==(const DetailStrings&) const = default;
};

// "hh:mm:ss Outgoing packet\n" or "... Incoming packet\n" in local time.
[[nodiscard]] std::string DetailHeaderText(const CaptureRecordHeader& header);
// The packet's data as shown: TCP and UDP data after their headers, anything else from the
// Ethernet header on; zero bytes shown as ".". Empty when the headers reach the end or the
// frame is too short to hold the header fields the cut needs.
[[nodiscard]] std::string DetailPayloadText(const CaptureRecord& record);
// "\nSkipped 7 packets\n\n", singular for 1.
[[nodiscard]] std::string SkippedNoticeText(std::uint32_t count);
// An update's information text: over 66 characters it is cut to 63 followed by "...".
[[nodiscard]] std::string UpdateActionText(std::string_view info);
// The strings of packet mode.
[[nodiscard]] DetailStrings PacketDetailStrings(const CaptureRecord& record);
// Lines to scroll down so that the last 16 lines are in view.
[[nodiscard]] int DetailScrollLines(int lineCount, int firstVisibleLine);

// The watched session as the viewer first shows it, copied out of the table so that the
// viewer never holds the session lock: its stored packets (ten at most) and its numbers.
struct WatchedSession {
  std::vector<std::vector<std::byte>> records;
  std::uint32_t localAddr = 0;  // network order, as in the session
  std::uint32_t remoteAddr = 0;
  std::uint16_t localPort = 0;
  std::uint16_t remotePort = 0;
  // An IPv6 session's ends.
  bool ipv6 = false;
  std::array<std::uint8_t, 16> localAddr6{};
  std::array<std::uint8_t, 16> remoteAddr6{};
  std::uint64_t bytesIn = 0;
  std::uint64_t bytesOut = 0;
  std::string info;
};

// Under the session lock: the session marked watched, or nothing when none is.
[[nodiscard]] std::optional<WatchedSession> CopyWatchedSession(SessionTable& sessions);

// The detail viewer without its window: what it inserts, listing and saving.
class DetailViewerModel {
 public:
  enum class Mode { Packet = 1, Session = 2 };

  DetailViewerModel(Mode mode, DetailTextBox& box, Notifier& notifier)
      : mode_(mode), box_(box), notifier_(notifier) {}
  ~DetailViewerModel();
  DetailViewerModel(const DetailViewerModel&) = delete;
  DetailViewerModel& operator=(const DetailViewerModel&) = delete;

  // Packet mode: the strings and the one packet.
  void ShowPacket(const CaptureRecord& record);
  // Session mode: the watched session's stored packets and strings.
  void ShowSession(const WatchedSession& session);

  // An update from the display thread (session mode).
  void OnUpdate(const DetailUpdate& update);
  void OnSkipped(std::uint32_t count);

  void ToggleListing() { listing_ = !listing_; }
  [[nodiscard]] bool Listing() const { return listing_; }
  [[nodiscard]] std::string_view ListButtonText() const {
    return listing_ ? kListButtonListing : kListButtonStopped;
  }

  // Save while not saving: writes the text to `path` (kept open in session mode). True when
  // the file was written.
  bool SaveTo(const std::filesystem::path& path);
  // Save while saving: closes the file.
  void StopSaving();
  [[nodiscard]] bool Saving() const { return file_ != nullptr && mode_ == Mode::Session; }
  [[nodiscard]] std::string_view SaveButtonText() const {
    return Saving() ? kSaveButtonSaving : kSaveButtonIdle;
  }

  void ClearText() { box_.Clear(); }
  void Close() { StopSaving(); }

  [[nodiscard]] const DetailStrings& Strings() const { return strings_; }
  [[nodiscard]] Mode GetMode() const { return mode_; }

 private:
  void InsertPacket(const CaptureRecord& record);
  void Insert(std::string_view text, DetailColour colour);

  Mode mode_;
  DetailTextBox& box_;
  Notifier& notifier_;
  DetailStrings strings_;
  bool listing_ = true;
  std::FILE* file_ = nullptr;
};

}  // namespace tw
