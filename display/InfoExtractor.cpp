#include "display/InfoExtractor.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "core/IpEnds.h"

namespace tw {

namespace {

constexpr std::size_t kIpOffset = 14;
constexpr std::uint8_t kTcpPush = 0x08;

// The frame's bytes as far as they are both claimed and present.
std::span<const std::uint8_t> FrameBytes(const CaptureRecord& record) {
  const std::size_t len = std::min<std::size_t>(record.header.payloadLen, record.payload.size());
  return {reinterpret_cast<const std::uint8_t*>(record.payload.data()), len};
}

// Start of the IP payload (the TCP or UDP header), or none when the IP header's first byte is
// missing. IPv6: past the extension headers; none in a later fragment or a cut chain.
std::optional<std::size_t> TransportOffset(std::span<const std::uint8_t> frame, bool ipv6) {
  if (frame.size() <= kIpOffset) return std::nullopt;
  if (ipv6) {
    const Ipv6Transport t = WalkIpv6(std::as_bytes(frame.subspan(kIpOffset)));
    if (!t.found || t.laterFragment) return std::nullopt;
    return kIpOffset + t.offset;
  }
  return kIpOffset + 4u * (frame[kIpOffset] & 0x0Fu);
}

// The TCP data of a segment that has data to push: PSH set and at least one data byte.
std::optional<std::span<const std::uint8_t>> PushedData(std::span<const std::uint8_t> frame,
                                                        bool ipv6) {
  const auto tcp = TransportOffset(frame, ipv6);
  if (!tcp || *tcp + 13 >= frame.size()) return std::nullopt;
  if ((frame[*tcp + 13] & kTcpPush) == 0) return std::nullopt;
  const std::size_t dataStart = *tcp + 4u * (frame[*tcp + 12] >> 4);
  if (dataStart >= frame.size()) return std::nullopt;
  return frame.subspan(dataStart);
}

void Clear(std::span<char> text) {
  std::fill(text.begin(), text.end(), '\0');
}

// Copies bytes to text from position at, keeping the last character of text for the
// terminator. Returns the new position.
std::size_t CopyCut(std::span<char> text, std::size_t at, std::string_view bytes) {
  if (text.empty() || at + 1 >= text.size()) return at;
  const std::size_t n = std::min(bytes.size(), text.size() - 1 - at);
  std::memcpy(text.data() + at, bytes.data(), n);
  return at + n;
}

std::string_view AsText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

const char* PrefixOf(InfoKind kind) {
  switch (kind) {
    case InfoKind::DnsQuery:
      return "Query ";
    case InfoKind::WhoisQuery:
      return "Look up ";
    case InfoKind::MailRecipient:
      return "Email to ";
    case InfoKind::HostName:
      return "Access ";
    case InfoKind::None:
      break;
  }
  return "";
}

// The question name of a DNS query, labels joined by dots. Compression pointers are not
// followed; label bytes are copied as they stand.
void CopyQueryName(std::span<const std::uint8_t> frame, bool ipv6, std::span<char> text,
                   std::size_t out) {
  const auto udp = TransportOffset(frame, ipv6);
  if (!udp) return;
  std::size_t offset = *udp + 8 + 12;
  const std::size_t last = text.empty() ? 0 : text.size() - 1;  // kept for the terminator
  while (offset < frame.size()) {
    const std::uint8_t n = frame[offset++];
    if (n == 0) {
      // Drops the dot after the last label, or the prefix's blank for the root name.
      if (out > 0) text[out - 1] = '\0';
      return;
    }
    for (std::uint8_t i = 0; i < n; ++i) {
      if (out >= last || offset >= frame.size()) return;
      text[out++] = static_cast<char>(frame[offset++]);
    }
    if (out >= last) return;
    text[out++] = '.';
  }
}

}  // namespace

void InfoExtractor::ChooseKind(const CaptureRecord& record) {
  const CaptureRecordHeader& h = record.header;
  const std::uint16_t port = NetToHost16(h.dstPort);
  if (h.etherType != kEtherIPv4 && h.etherType != kEtherIPv6)
    kind_ = InfoKind::None;
  else if (h.ipProtocol == kIpUdp && port == 53)
    kind_ = InfoKind::DnsQuery;
  else if (h.ipProtocol == kIpTcp && port == 43)
    kind_ = InfoKind::WhoisQuery;
  else if (h.ipProtocol == kIpTcp && port == 25)
    kind_ = InfoKind::MailRecipient;
  else if (h.ipProtocol == kIpTcp)
    kind_ = InfoKind::HostName;
  else
    kind_ = InfoKind::None;
}

bool InfoExtractor::Extract(const CaptureRecord& record, std::span<char> text,
                            const NameLookup* names) {
  if (kind_ == InfoKind::None) return true;
  const std::span<const std::uint8_t> frame = FrameBytes(record);
  const bool ipv6 = record.header.etherType == kEtherIPv6;
  Clear(text);
  const std::size_t prefixLen = CopyCut(text, 0, PrefixOf(kind_));

  switch (kind_) {
    case InfoKind::DnsQuery:
      CopyQueryName(frame, ipv6, text, prefixLen);
      return true;

    case InfoKind::WhoisQuery: {
      const auto data = PushedData(frame, ipv6);
      if (!data) {
        Clear(text);
        return false;
      }
      CopyCut(text, prefixLen, AsText(*data));
      return true;
    }

    case InfoKind::MailRecipient: {
      const auto data = PushedData(frame, ipv6);
      if (!data) {
        Clear(text);
        return false;
      }
      return ExtractMailRecipient(*data, text, prefixLen);
    }

    case InfoKind::HostName: {
      bool named = false;
      if (names != nullptr && prefixLen < text.size()) {
        char* out = text.data() + prefixLen;
        const std::size_t room = text.size() - prefixLen;
        if (!ipv6) {
          named = names->LookUpName(record.header.dstAddr, out, room);
        } else if (const IpEnds ends = FrameAddresses(record); ends.family == 6) {
          named = names->LookUpName6(ends.destination, out, room);
        }
      }
      if (!named) Clear(text);
      return true;
    }

    case InfoKind::None:
      break;
  }
  return true;
}

bool InfoExtractor::ExtractMailRecipient(std::span<const std::uint8_t> data, std::span<char> text,
                                         std::size_t prefixLen) {
  if (mailUsed_ + data.size() > kMailBufferSize) return true;  // gives up with the bare prefix
  std::memcpy(mailBuffer_ + mailUsed_, data.data(), data.size());
  mailUsed_ += static_cast<std::uint32_t>(data.size());

  // The collected text ends at its first zero byte or, when the buffer is full, at its end.
  const std::string_view collected(mailBuffer_, strnlen(mailBuffer_, mailUsed_));
  const std::size_t rcpt = collected.find("RCPT TO:");
  const std::size_t open = rcpt == std::string_view::npos ? rcpt : collected.find('<', rcpt);
  const std::size_t close = open == std::string_view::npos ? open : collected.find('>', open);
  if (close == std::string_view::npos) {
    Clear(text);
    return false;
  }
  CopyCut(text, prefixLen, collected.substr(open, close - open + 1));
  return true;
}

}  // namespace tw
