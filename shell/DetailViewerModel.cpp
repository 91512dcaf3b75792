/*
 * Turns captured packets and copies of the watched session into the detail viewer's text and side
 * strings, and handles listing and saving without any window code. Free functions build each piece
 * of text: the header line, the payload cut past the Ethernet, IP and transport headers, skip
 * notices and the action line. DetailViewerModel sends all text through Insert, which appends to
 * the box and also writes to the open file while a session-mode save runs. CopyWatchedSession
 * holds the session lock only while copying, so ShowSession renders afterwards without it.
 */
#include "shell/DetailViewerModel.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/IpEnds.h"
#include "display/LineTexts.h"
#include "display/SessionTable.h"

namespace tw {

namespace {

// An Ethernet II header is 6 destination bytes, 6 source bytes and a 2-byte type, so the IP header
// starts at offset 14.
constexpr std::size_t kEthernetHeader = 14;

// Writes as a text-mode file does: every line feed becomes CR LF.
bool WriteText(std::FILE* file, std::string_view text) {
  std::string out;
  // One extra eighth is reserved as room for the added CRs; more line feeds than that only make
  // the string grow.
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  // The write counts as good only when every byte goes out: a 10-byte text with 2 line feeds must
  // write 12.
  return std::fwrite(out.data(), 1, out.size(), file) == out.size();
}

std::string PortText(std::uint16_t netPort) {
  // Ports are held in network byte order and are converted to host order before printing.
  return std::to_string(NetToHost16(netPort));
}

}  // namespace

std::string DetailHeaderText(const CaptureRecordHeader& header) {
  // Any non-zero direction is treated as outgoing here.
  return LocalTimeText(header.timeSec) +
         (header.direction != 0 ? " Outgoing packet\n" : " Incoming packet\n");
}

std::string DetailPayloadText(const CaptureRecord& record) {
  // The frame is cut to the smaller of the bytes held and the recorded payload length, so reads
  // never go past either.
  const std::span<const std::byte> frame =
      record.payload.first(std::min<std::size_t>(record.payload.size(), record.header.payloadLen));
  std::size_t start = 0;
  std::uint8_t protocol = record.header.ipProtocol;
  if (protocol == kIpTcp || protocol == kIpUdp) {
    // A frame no longer than the Ethernet header has no IP header to parse.
    if (frame.size() <= kEthernetHeader) return {};
    if (record.header.etherType == kEtherIPv6) {
      // Past the extension headers; a later fragment has no transport header and is shown
      // whole, as any other frame.
      const Ipv6Transport t = WalkIpv6(frame.subspan(kEthernetHeader));
      if (!t.found) return {};
      // Setting protocol to 0 skips the transport step below, and start stays 0, so the fragment
      // is shown from its Ethernet header on.
      if (t.laterFragment)
        protocol = 0;
      else
        start = kEthernetHeader + t.offset;
    } else {
      // The low nibble of the first IPv4 byte is the header length in 32-bit words: 0x45 gives 5*4
      // = 20, so data starts at 14+20 = 34.
      const std::size_t ipHeader =
          (std::to_integer<std::size_t>(frame[kEthernetHeader]) & 0x0F) * 4;
      start = kEthernetHeader + ipHeader;
    }
  }
  if (protocol == kIpTcp || protocol == kIpUdp) {
    if (protocol == kIpTcp) {
      // The TCP data offset is the high nibble of byte 12, so that byte must lie inside the frame.
      // 0x50 gives 5*4 = 20 header bytes.
      if (start + 12 >= frame.size()) return {};
      start += (std::to_integer<std::size_t>(frame[start + 12]) >> 4) * 4;
    } else {
      // The UDP header is a fixed 8 bytes.
      start += 8;
    }
  }
  if (start >= frame.size()) return {};
  std::string text(reinterpret_cast<const char*>(frame.data()) + start, frame.size() - start);
  // Zero bytes are shown as '.', so the text holds no embedded NUL.
  std::replace(text.begin(), text.end(), '\0', '.');
  return text;
}

std::string SkippedNoticeText(std::uint32_t count) {
  return "\nSkipped " + std::to_string(count) + (count > 1 ? " packets\n\n" : " packet\n\n");
}

std::string UpdateActionText(std::string_view info) {
  // Text stops at the first NUL. find returns npos when there is none, and min turns that into the
  // whole view.
  std::string text(info.substr(0, std::min(info.find('\0'), info.size())));
  if (text.size() > kActionTextLimit) {
    text.resize(kActionTextLimit);
    // A 70-character info is cut to 66, and its last three characters become "...", leaving 63
    // plus the dots.
    text.replace(kActionTextLimit - 3, 3, "...");
  }
  return text;
}

DetailStrings PacketDetailStrings(const CaptureRecord& record) {
  DetailStrings s;
  // IPv6 addresses come from the frame itself; other families use the record's stored IPv4
  // addresses.
  if (const IpEnds ends = FrameAddresses(record); ends.family == 6) {
    s.localAddress = Ipv6Text(record.Outgoing() ? ends.source : ends.destination);
    s.remoteAddress = Ipv6Text(ends.Remote(record.Outgoing()));
  } else {
    s.localAddress = AddressText(record.LocalAddr());
    s.remoteAddress = AddressText(record.RemoteAddr());
  }
  s.localPort = PortText(record.LocalPort());
  s.remotePort = PortText(record.RemotePort());
  (record.header.direction == 1 ? s.outgoingBytes : s.incomingBytes) =
      CountText(FrameLength(record));
  return s;
}

int DetailScrollLines(int lineCount, int firstVisibleLine) {
  const int below = lineCount - firstVisibleLine;
  return below > kDetailLinesInView ? below - kDetailLinesInView : 0;
}

DetailViewerModel::~DetailViewerModel() {
  if (file_ != nullptr) std::fclose(file_);
}

void DetailViewerModel::Insert(std::string_view text, DetailColour colour) {
  box_.Append(text, colour);
  // A failed write of the running save is not reported: the text on screen is still whole.
  if (Saving()) (void)WriteText(file_, text);
}

void DetailViewerModel::InsertPacket(const CaptureRecord& record) {
  // Each packet is a header line in its direction's colour, the payload in black, then a blank
  // line.
  Insert(DetailHeaderText(record.header),
         record.header.direction != 0 ? DetailColour::Outgoing : DetailColour::Incoming);
  Insert(DetailPayloadText(record), DetailColour::Payload);
  Insert("\n", DetailColour::Payload);
}

void DetailViewerModel::ShowPacket(const CaptureRecord& record) {
  strings_ = PacketDetailStrings(record);
  InsertPacket(record);
}

std::optional<WatchedSession> CopyWatchedSession(SessionTable& sessions) {
  // The guard holds the lock for the whole walk and copy and releases it on every return,
  // including the nullopt one.
  std::lock_guard lock(sessions.SessionLock());
  SessionRecord* session = sessions.Head();
  while (session != nullptr && session->watched == 0) session = session->next;
  if (session == nullptr) return std::nullopt;
  WatchedSession copy;
  // At most ten stored records are copied, and the BeginRead here is matched by the EndRead below
  // on this path.
  const int count = std::min(sessions.BeginRead(*session), 10);
  for (int i = 0; i < count; ++i) {
    const std::span<const std::byte> record = sessions.NextRecord(*session);
    // Each record is copied into its own vector, so the copy stays usable after the lock is
    // released.
    copy.records.emplace_back(record.begin(), record.end());
  }
  sessions.EndRead(*session);
  copy.localAddr = session->localAddr;
  copy.remoteAddr = session->remoteAddr;
  copy.ipv6 = session->ipv6;
  copy.localAddr6 = session->localAddr6;
  copy.remoteAddr6 = session->remoteAddr6;
  copy.localPort = session->localPort;
  copy.remotePort = session->remotePort;
  copy.bytesIn = session->bytesReceived;
  copy.bytesOut = session->bytesSent;
  // strnlen keeps the read inside the array, so an info text with no NUL is taken whole.
  copy.info.assign(session->infoText, strnlen(session->infoText, sizeof session->infoText));
  return copy;
}

void DetailViewerModel::ShowSession(const WatchedSession& session) {
  for (const std::vector<std::byte>& bytes : session.records) {
    CaptureRecord record;
    // Records that CaptureRecord::View rejects are skipped without notice.
    if (CaptureRecord::View(bytes, record)) InsertPacket(record);
  }
  strings_.localAddress =
      session.ipv6 ? Ipv6Text(session.localAddr6) : AddressText(session.localAddr);
  strings_.remoteAddress =
      session.ipv6 ? Ipv6Text(session.remoteAddr6) : AddressText(session.remoteAddr);
  strings_.localPort = PortText(session.localPort);
  strings_.remotePort = PortText(session.remotePort);
  strings_.incomingBytes = CountText(session.bytesIn);
  strings_.outgoingBytes = CountText(session.bytesOut);
  strings_.action = session.info;
}

void DetailViewerModel::OnUpdate(const DetailUpdate& update) {
  // While listing is stopped, updates are dropped entirely, side strings included.
  if (!listing_) return;
  // When the room left under 32767 falls below 2000, the box is emptied first; min keeps the
  // subtraction from wrapping. Length 31000 leaves 1767, so the box clears.
  if (kDetailTextLimit - std::min(box_.Length(), kDetailTextLimit) < kDetailTextRoom) box_.Clear();
  strings_.outgoingBytes = CountText(update.bytesOut);
  strings_.incomingBytes = CountText(update.bytesIn);
  // info is a fixed array that is passed whole; UpdateActionText stops at its first NUL.
  strings_.action = UpdateActionText(std::string_view(update.info, sizeof update.info));
  CaptureRecord record;
  if (CaptureRecord::View(std::as_bytes(std::span(update.record)), record)) InsertPacket(record);
}

void DetailViewerModel::OnSkipped(std::uint32_t count) {
  if (!listing_) return;
  if (kDetailTextLimit - std::min(box_.Length(), kDetailTextLimit) < kDetailTextRoom) box_.Clear();
  Insert(SkippedNoticeText(count), DetailColour::Incoming);
}

bool DetailViewerModel::SaveTo(const std::filesystem::path& path) {
  // A save that is still open refuses a second one.
  if (file_ != nullptr) return false;
  // The file is opened in binary mode because WriteText adds the CR LF pairs itself.
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    notifier_.Error("Can not write to the file " + path.string() + " !");
    return false;
  }
  // The text now on screen is written first, so the file starts with what the user sees.
  const bool written = WriteText(file, box_.Text()) && std::fflush(file) == 0;
  // Packet mode closes after this one write, and a failed write closes in either mode. Session
  // mode keeps the file open so later Insert calls add to it.
  if (mode_ == Mode::Packet || !written) {
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
      notifier_.Error("Can not write to the file " + path.string() + " !");
      return false;
    }
    return true;
  }
  // file_ now owns the stream until StopSaving, Close or the destructor closes it.
  file_ = file;
  return true;
}

void DetailViewerModel::StopSaving() {
  if (file_ == nullptr) return;
  std::fclose(file_);
  file_ = nullptr;
}

}  // namespace tw
