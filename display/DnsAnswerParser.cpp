#include "display/DnsAnswerParser.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/IpEnds.h"

namespace tw {

namespace {

constexpr std::uint8_t kPointerMark = 192;
constexpr std::uint16_t kDnsPort = 53;
constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeAaaa = 28;
constexpr std::uint32_t kEthernetHeader = 14;
constexpr std::uint32_t kUdpHeader = 8;

// Positions are 16-bit in the message, so nothing beyond 65535 bytes is looked at. Positions
// and sums are kept wider so a sum that would wrap past 65535 fails its bound check instead of
// jumping back into the message.
struct DnsView {
  const std::uint8_t* bytes;
  std::uint32_t len;
  std::uint32_t m;  // start of the DNS message

  [[nodiscard]] std::uint8_t At(std::uint32_t pos) const { return bytes[pos]; }
  [[nodiscard]] std::uint32_t Be16(std::uint32_t pos) const {
    return static_cast<std::uint32_t>(bytes[pos]) << 8 | bytes[pos + 1];
  }
  [[nodiscard]] std::uint32_t PointerTarget(std::uint32_t pos) const {
    return m + (static_cast<std::uint32_t>(At(pos) - kPointerMark) << 8) + At(pos + 1);
  }
};

// Reads the name at p into name[0..256). On success sets rest to where the answer continues
// and returns the name's length; returns -1 when the message must not be read further.
int ReadName(const DnsView& msg, std::uint32_t p, char (&name)[kCachedNameSize],
             std::uint32_t& rest) {
  std::memset(name, 0, sizeof name);
  std::uint32_t n = 0;
  std::uint32_t q = p;
  bool followed = false;
  if (msg.At(p) >= kPointerMark) {  // the caller made sure p + 1 exists
    rest = p + 2;
    q = msg.PointerTarget(p);
    followed = true;
  }
  for (;;) {
    if (q >= msg.len) return -1;
    const std::uint8_t c = msg.At(q++);
    if (c == 0) break;
    for (std::uint8_t i = 0; i < c; ++i) {
      if (n + 1 > kCachedNameSize || q >= msg.len) return -1;
      name[n++] = static_cast<char>(msg.At(q++));
    }
    if (n + 1 > kCachedNameSize) return -1;
    name[n++] = '.';
    if (q >= msg.len) return -1;
    if (msg.At(q) >= kPointerMark) {
      if (msg.len < q + 2) return -1;
      if (!followed) rest = q + 2;
      followed = true;
      q = msg.PointerTarget(q);
    }
  }
  if (!followed) rest = q;
  if (n > 0) name[--n] = '\0';
  return static_cast<int>(n);
}

}  // namespace

bool MayCarryDnsAnswer(const CaptureRecordHeader& h) {
  return h.direction == 0 && h.ipProtocol == kIpUdp && NetToHost16(h.srcPort) == kDnsPort;
}

int LearnNames(const CaptureRecord& record, NameSink& sink) {
  if (!MayCarryDnsAnswer(record.header)) return 0;
  return ParseDnsResponse(record, sink);
}

int ParseDnsResponse(const CaptureRecord& record, NameSink& sink) {
  const std::size_t present =
      std::min<std::size_t>(record.header.payloadLen, record.payload.size());
  if (present < 15) return 0;
  DnsView msg{reinterpret_cast<const std::uint8_t*>(record.payload.data()),
              static_cast<std::uint32_t>(std::min<std::size_t>(present, 0xFFFF)), 0};
  if (record.header.etherType == kEtherIPv6) {
    // The UDP header follows the extension headers; a later fragment has none.
    const Ipv6Transport transport =
        WalkIpv6(record.payload.subspan(kEthernetHeader, msg.len - kEthernetHeader));
    if (!transport.found || transport.protocol != kIpUdp || transport.laterFragment) return 0;
    if (transport.offset > msg.len) return 0;
    msg.m = kEthernetHeader + static_cast<std::uint32_t>(transport.offset) + kUdpHeader;
  } else {
    msg.m = kEthernetHeader + 4u * (msg.At(kEthernetHeader) & 0x0Fu) + kUdpHeader;
  }
  const std::uint32_t m = msg.m;

  if (msg.len < m + 13) return 0;
  if ((msg.At(m + 2) & 0x80) == 0) return 0;
  const std::uint32_t answers = msg.Be16(m + 6);
  if (answers == 0) return 0;

  // Exactly one question is skipped, whatever the question count says.
  std::uint32_t p = m + 12;
  while (msg.At(p) != 0) {
    if (++p >= msg.len) return 0;
  }
  p += 5;

  int remembered = 0;
  char name[kCachedNameSize];
  for (std::uint32_t i = 0; i < answers; ++i) {
    if (msg.len < p + 2) break;
    std::uint32_t r = 0;
    const int length = ReadName(msg, p, name, r);
    if (length < 0) break;
    if (msg.len < r + 10) break;
    const std::uint32_t type = msg.Be16(r);
    const std::uint32_t dataLen = msg.Be16(r + 8);
    if (msg.len < r + 10 + dataLen) break;
    if (type == kTypeA && dataLen == 4) {
      std::uint32_t address;
      std::memcpy(&address, msg.bytes + r + 10, sizeof address);
      sink.RememberName(address, std::string_view(name, static_cast<std::size_t>(length)));
      ++remembered;
    } else if (type == kTypeAaaa && dataLen == 16) {
      Ipv6Address address;
      std::memcpy(address.data(), msg.bytes + r + 10, address.size());
      sink.RememberName6(address, std::string_view(name, static_cast<std::size_t>(length)));
      ++remembered;
    }
    p = r + 10 + dataLen;
  }
  return remembered;
}

}  // namespace tw
